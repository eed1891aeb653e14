/* The words of descriptor texts: extent type keywords and access words. */
#include <cstring>

#include "kestor/descriptor.h"
#include "public/verify.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

/* What the writer writes for each type. */
const char *const kExtentKeywords[EXTENT_TYPE_COUNT] = {
    "SPARSE",
    "FLAT",
    "ZERO",
    "ZRFS",
    "VPCSPARSE",
    "VHDX",
    "NBD",
    "VPCFLAT",
    "LEGACYZRFS",
    "ZRFSSPARSE",
    "EMPTY",
    "ZRFSRDM",
    "ZRFSRAW",
    "ZRFSFLATDELTA",
    "LEGACYZRFSSPARSE",
    "LEGACYZRFSRDM",
    "PARALLELSSPARSE",
    "THIRDPARTY",
    "PLUGIN",
    "SESPARSE",
    "DROVASPARSE",
};

struct AcceptedWord {
  const char *word;
  int32_t type;
};

/* What the parser accepts: the network, empty, flat-delta and plug-in extents exist only in
 * synthesised records, and other vendors' images go by their own words. */
const AcceptedWord kAcceptedKeywords[] = {
    {"SPARSE", EXTENT_TYPE_SPARSE},
    {"FLAT", EXTENT_TYPE_FLAT},
    {"ZERO", EXTENT_TYPE_ZERO},
    {"ZRFS", EXTENT_TYPE_ZRFS},
    {"VPCSPARSE", EXTENT_TYPE_VPCSPARSE},
    {"VHDX", EXTENT_TYPE_VHDX},
    {"VPCFLAT", EXTENT_TYPE_VPCFLAT},
    {"LEGACYZRFS", EXTENT_TYPE_LEGACYZRFS},
    {"ZRFSSPARSE", EXTENT_TYPE_ZRFSSPARSE},
    {"ZRFSRDM", EXTENT_TYPE_ZRFSRDM},
    {"ZRFSRAW", EXTENT_TYPE_ZRFSRAW},
    {"LEGACYZRFSSPARSE", EXTENT_TYPE_LEGACYZRFSSPARSE},
    {"LEGACYZRFSRDM", EXTENT_TYPE_LEGACYZRFSRDM},
    {"PARALLELSSPARSE", EXTENT_TYPE_PARALLELSSPARSE},
    {"V2I", EXTENT_TYPE_THIRDPARTY},
    {"TIB", EXTENT_TYPE_THIRDPARTY},
    {"SPF", EXTENT_TYPE_THIRDPARTY},
    {"SESPARSE", EXTENT_TYPE_SESPARSE},
    {"DROVASPARSE", EXTENT_TYPE_DROVASPARSE},
};

/* Indexed by access; 0 and 4 are never written for a valid record. */
const char *const kAccessWords[] = {"XXX", "RDONLY", "RW", "NOACCESS", "XXX"};

bool WordIs(const char *word, size_t length, const char *name) {
  return strlen(name) == length && WinCrt_strnicmp(word, name, length) == 0;
}

}  // namespace

const char *DescriptorExtentTypeKeyword(int32_t type) {
  VERIFY(type >= 0 && type < EXTENT_TYPE_COUNT);
  return kExtentKeywords[type];
}

int32_t DescriptorExtentTypeFromKeyword(const char *word, size_t length) {
  for (const AcceptedWord &accepted : kAcceptedKeywords) {
    if (WordIs(word, length, accepted.word)) {
      return accepted.type;
    }
  }
  return -1;
}

const char *DescriptorAccessWord(int32_t access) {
  return access >= DESCRIPTOR_ACCESS_RDONLY && access <= DESCRIPTOR_ACCESS_NOACCESS
             ? kAccessWords[access]
             : kAccessWords[0];
}

int32_t DescriptorAccessFromWord(const char *word, size_t length) {
  for (int32_t access = DESCRIPTOR_ACCESS_RDONLY; access <= DESCRIPTOR_ACCESS_NOACCESS; access++) {
    if (WordIs(word, length, kAccessWords[access])) {
      return access;
    }
  }
  return 0;
}

size_t DescriptorExtentTextLength(const char *text) {
  return text == nullptr ? 0 : strcspn(text, "\n");
}
