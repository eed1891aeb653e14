/*
 * The encoding registry: IANA character sets with their aliases and the converter names under
 * which the same sets are commonly known, searched in row order, and the lookups over it.
 */
#include "unicode/unicode.h"

#include <atomic>
#include <cstring>

#include "log/log.h"
#include "misc/codeset.h"
#include "misc/hashTable.h"
#include "public/verify.h"
#include "win32/winCrtPoison.h"

namespace {

// Marks rows that no code page number leads to. LookupWindowsCodePage also uses it as the bound
// that stops its digit loop.
constexpr uint32_t kNoCodePage = 0xFFFFFFFF;
// The loops over names stop only at a NULL, so a row must never fill all 21 slots. The UTF-16BE
// row already has the full 20; a longer list needs a larger value here.
constexpr int kMaxNames = 21;  // at most 20 names, then NULL

// A row's index and its encoding number are different things. They agree for the first rows, but
// ASMO-708 is row 14 with encoding 13, after which ISO_8859-7 is row 15 with encoding 14.
// UnicodeIANALookup returns the index; everything that takes a UnicodeEncoding wants the number.
struct UnicodeIANARow {
  int32_t mib;  // -1 when the set has none
  // Not unique: 950 stands in the Big5 row and again in the ibm-1373 row. The search takes the
  // earlier row, so "windows-950" means Big5, and reordering rows can change such answers.
  uint32_t winCodePage;
  // Rows may share a number, as ISO_8859-6 and ASMO-708 share 13. Both names then lead to the same
  // encoding, while the way back from number to name ends at the earlier row.
  UnicodeEncoding encoding;
  // False keeps the names known but the encoding unusable: UnicodeIANALookup still returns the
  // row, while Unicode_LookupEncoding answers UNICODE_ENCODING_UNKNOWN.
  bool supported;
  // An index into `names`, which must point at a filled slot. The US-ASCII row has 4, counted from
  // 0, which gives "ASCII". Inserting a name ahead of the preferred one means raising this number.
  int32_t preferredName;
  // Slots without an initializer are NULL, and that NULL is the end mark for the loops.
  const char *names[kMaxNames];
};

/*
 * Where a name stands in several rows the first row wins; rows without a MIB number follow the
 * rows they relate to.
 */
const UnicodeIANARow kRegistry[] = {
    {106,
     65001,
     0,
     true,
     0,
     {"UTF-8", "ibm-1208", "ibm-1209", "ibm-5304", "ibm-5305", "ibm-13496", "ibm-13497",
      "ibm-17592", "ibm-17593", "cp1208"}},
    {1014,
     1200,
     1,
     true,
     0,
     {"UTF-16LE", "x-utf-16le", "ibm-1202", "ibm-1203", "ibm-13490", "ibm-13491", "ibm-17586",
      "ibm-17587", "ibm-21682", "ibm-21683", "ibm-25778", "ibm-25779", "ibm-29874", "ibm-29875",
      "UTF16_LittleEndian", "UnicodeLittleUnmarked"}},
    {1013, 1201, 2, true, 0, {"UTF-16BE",  "x-utf-16be", "ibm-1200",        "ibm-1201",
                              "ibm-13488", "ibm-13489",  "ibm-17584",       "ibm-17585",
                              "ibm-21680", "ibm-21681",  "ibm-25776",       "ibm-25777",
                              "ibm-29872", "ibm-29873",  "ibm-61955",       "ibm-61956",
                              "cp1200",    "cp1201",     "UTF16_BigEndian", "UnicodeBigUnmarked"}},
    {1015, kNoCodePage, 3, true, 0, {"UTF-16"}},
    {1019, 12000, 4, true, 0, {"UTF-32LE", "UTF32_LittleEndian", "ibm-1234", "ibm-1235"}},
    {1018, 12001, 5, true, 0, {"UTF-32BE", "UTF32_BigEndian", "ibm-1232", "ibm-1233", "ibm-9424"}},
    {1017, kNoCodePage, 6, true, 0, {"UTF-32"}},
    {3,
     20127,
     7,
     true,
     4,
     {"ANSI_X3.4-1968", "iso-ir-6", "ANSI_X3.4-1986", "ISO_646.irv:1991", "ASCII", "ISO646-US",
      "US-ASCII", "us", "IBM367", "cp367", "csASCII", "646", "ascii7"}},
    {4,
     28591,
     8,
     true,
     3,
     {"ISO_8859-1:1987", "iso-ir-100", "ISO_8859-1", "ISO-8859-1", "latin1", "l1", "IBM819",
      "CP819", "csISOLatin1", "8859_1", "819"}},
    {5,
     28592,
     9,
     true,
     3,
     {"ISO_8859-2:1987", "iso-ir-101", "ISO_8859-2", "ISO-8859-2", "latin2", "l2", "csISOLatin2",
      "ibm-912_P100-1995", "ibm-912", "8859_2", "cp912", "912"}},
    {6,
     28593,
     10,
     true,
     3,
     {"ISO_8859-3:1988", "iso-ir-109", "ISO_8859-3", "ISO-8859-3", "latin3", "l3", "csISOLatin3",
      "ibm-913_P100-2000", "ibm-913", "8859_3", "cp913", "913"}},
    {7,
     28594,
     11,
     true,
     3,
     {"ISO_8859-4:1988", "iso-ir-110", "ISO_8859-4", "ISO-8859-4", "latin4", "l4", "csISOLatin4",
      "ibm-914_P100-1995", "ibm-914", "8859_4", "cp914", "914"}},
    {8,
     28595,
     12,
     true,
     3,
     {"ISO_8859-5:1988", "iso-ir-144", "ISO_8859-5", "ISO-8859-5", "cyrillic", "csISOLatinCyrillic",
      "ibm-915_P100-1995", "ibm-915", "8859_5", "cp915", "915"}},
    {9,
     28596,
     13,
     true,
     3,
     {"ISO_8859-6:1987", "iso-ir-127", "ISO_8859-6", "ISO-8859-6", "ECMA-114", "arabic",
      "csISOLatinArabic", "ibm-1089_P100-1995", "ibm-1089", "8859_6", "cp1089", "1089"}},
    {-1, 708, 13, true, 0, {"ASMO-708"}},
    {10,
     28597,
     14,
     true,
     3,
     {"ISO_8859-7:1987", "iso-ir-126", "ISO_8859-7", "ISO-8859-7", "ELOT_928", "ECMA-118", "greek",
      "greek8", "csISOLatinGreek", "ibm-9005_X110-2007", "ibm-9005", "sun_eu_greek"}},
    {11,
     28598,
     15,
     true,
     3,
     {"ISO_8859-8:1988", "iso-ir-138", "ISO_8859-8", "ISO-8859-8", "hebrew", "csISOLatinHebrew",
      "ibm-5012_P100-1999", "ibm-5012", "8859_8", "hebrew8"}},
    {12,
     28599,
     16,
     true,
     3,
     {"ISO_8859-9:1989", "iso-ir-148", "ISO_8859-9", "ISO-8859-9", "latin5", "l5", "csISOLatin5",
      "ibm-920_P100-1995", "ibm-920", "8859_9", "cp920", "920", "ECMA-128", "turkish", "turkish8"}},
    {13,
     kNoCodePage,
     17,
     true,
     0,
     {"ISO-8859-10", "iso-ir-157", "l6", "ISO_8859-10:1992", "csISOLatin6", "latin6",
      "iso-8859_10-1998"}},
    {109,
     28603,
     18,
     true,
     0,
     {"ISO-8859-13", "ibm-921_P100-1995", "ibm-921", "8859_13", "cp921", "921"}},
    {110,
     kNoCodePage,
     19,
     true,
     0,
     {"ISO-8859-14", "iso-ir-199", "ISO_8859-14:1998", "ISO_8859-14", "latin8", "iso-celtic", "l8",
      "iso-8859_14-1998"}},
    {111,
     28605,
     20,
     true,
     0,
     {"ISO-8859-15", "ISO_8859-15", "Latin-9", "ibm-923_P100-1998", "ibm-923", "l9", "8859_15",
      "latin0", "csisolatin0", "csisolatin9", "iso8859_15_fdis", "cp923", "923"}},
    {112,
     kNoCodePage,
     21,
     false,
     0,
     {"ISO-8859-16", "iso-ir-226", "ISO_8859-16:2001", "ISO_8859-16", "latin10", "l10"}},
    {2026, 950, 22, true, 0, {"Big5", "csBig5", "windows-950-2000", "x-big5"}},
    {2101,
     kNoCodePage,
     23,
     false,
     0,
     {"Big5-HKSCS", "ibm-1375_P100-2008", "ibm-1375", "big5hk", "HKSCS-BIG5"}},
    {113, 936, 24, true, 0, {"GBK", "CP936", "MS936", "windows-936-2000"}},
    {2025,
     kNoCodePage,
     25,
     false,
     0,
     {"GB2312", "csGB2312", "ibm-1383_P110-1999", "ibm-1383", "cp1383", "1383", "ibm-eucCN",
      "hp15CN"}},
    {114, 54936, 26, false, 0, {"GB18030", "ibm-1392", "gb18030"}},
    {17,
     932,
     27,
     true,
     0,
     {"Shift_JIS", "MS_Kanji", "csShiftJIS", "ibm-943_P15A-2003", "ibm-943", "x-sjis", "x-ms-cp932",
      "cp932", "cp943c", "IBM-943C", "ms932", "pck", "sjis", "ibm-943_VSUB_VPUA"}},
    {18,
     51932,
     28,
     false,
     2,
     {"Extended_UNIX_Code_Packed_Format_for_Japanese", "csEUCPkdFmtJapanese", "EUC-JP",
      "ibm-954_P101-2007", "ibm-954", "X-EUC-JP", "eucjis", "ujis"}},
    {39, 50220, 29, true, 0, {"ISO-2022-JP", "csISO2022JP"}},
    {38,
     kNoCodePage,
     30,
     false,
     0,
     {"EUC-KR", "csEUCKR", "ibm-970_P110_P110-2006_U2", "ibm-970", "ibm-eucKR", "cp970", "970"}},
    {37, 50225, 31, false, 0, {"ISO-2022-KR", "csISO2022KR"}},
    {2084,
     20866,
     32,
     false,
     0,
     {"KOI8-R", "csKOI8R", "ibm-878_P100-1996", "ibm-878", "koi8", "cp878"}},
    {2250, 1250, 33, true, 0, {"windows-1250", "ibm-5346_P100-1998", "ibm-5346", "cp1250"}},
    {2251, 1251, 34, true, 0, {"windows-1251", "ibm-5347_P100-1998", "ibm-5347", "cp1251"}},
    {2252, 1252, 35, true, 0, {"windows-1252", "ibm-5348_P100-1997", "ibm-5348", "cp1252"}},
    {2253, 1253, 36, true, 0, {"windows-1253", "ibm-5349_P100-1998", "ibm-5349", "cp1253"}},
    {2254, 1254, 37, true, 0, {"windows-1254", "ibm-5350_P100-1998", "ibm-5350", "cp1254"}},
    {2255, 1255, 38, true, 0, {"windows-1255", "ibm-9447_P100-2002", "ibm-9447", "cp1255"}},
    {2256, 1256, 39, true, 0, {"windows-1256", "ibm-9448_X100-2005", "ibm-9448", "cp1256"}},
    {2257, 1257, 40, true, 0, {"windows-1257", "ibm-9449_P100-2002", "ibm-9449", "cp1257"}},
    {2258, 1258, 41, true, 0, {"windows-1258", "ibm-5354_P100-1998", "ibm-5354", "cp1258"}},
    {30, kNoCodePage, 56, true, 0, {"ISO_646.irv:1983", "iso-ir-2", "irv", "csISO2IntlRefVersion"}},
    {36,
     51949,
     62,
     true,
     0,
     {"KS_C_5601-1987", "iso-ir-149", "KS_C_5601-1989", "KSC_5601", "korean", "csKSC56011987"}},
    {81, kNoCodePage, 103, true, 2, {"ISO_8859-6-E", "csISO88596E", "ISO-8859-6-E"}},
    {82, kNoCodePage, 104, true, 2, {"ISO_8859-6-I", "csISO88596I", "ISO-8859-6-I"}},
    {84, kNoCodePage, 106, true, 2, {"ISO_8859-8-E", "csISO88598E", "ISO-8859-8-E"}},
    {85, kNoCodePage, 107, true, 2, {"ISO_8859-8-I", "csISO88598I", "ISO-8859-8-I"}},
    {1000,
     kNoCodePage,
     133,
     true,
     0,
     {"ISO-10646-UCS-2", "csUnicode", "ibm-1204", "ibm-1205", "unicode", "ucs-2"}},
    {1001,
     kNoCodePage,
     134,
     true,
     0,
     {"ISO-10646-UCS-4", "csUCS4", "ibm-1236", "ibm-1237", "ucs-4"}},
    {1011, kNoCodePage, 144, true, 0, {"SCSU", "ibm-1212", "ibm-1213"}},
    {1012, 65000, 145, true, 0, {"UTF-7"}},
    {1016, kNoCodePage, 146, true, 0, {"CESU-8", "ibm-9400"}},
    {1020, kNoCodePage, 147, true, 0, {"BOCU-1", "csBOCU-1", "ibm-1214", "ibm-1215"}},
    {2009,
     850,
     157,
     true,
     0,
     {"IBM850", "cp850", "850", "csPC850Multilingual", "ibm-850_P100-1995", "ibm-850"}},
    {2013,
     862,
     159,
     true,
     0,
     {"IBM862", "cp862", "862", "csPC862LatinHebrew", "ibm-862_P100-1995", "ibm-862", "DOS-862"}},
    {2024, kNoCodePage, 170, true, 0, {"Windows-31J", "csWindows31J"}},
    {2011,
     437,
     188,
     true,
     0,
     {"IBM437", "cp437", "437", "csPC8CodePage437", "ibm-437_P100-1995", "ibm-437"}},
    {2010,
     852,
     191,
     true,
     0,
     {"IBM852", "cp852", "852", "csPCp852", "ibm-852_P100-1995", "ibm-852"}},
    {2047,
     857,
     193,
     true,
     0,
     {"IBM857", "cp857", "857", "csIBM857", "ibm-857_P100-1995", "ibm-857"}},
    {2085, 52936, 231, true, 0, {"HZ-GB-2312", "HZ"}},
    {2086,
     866,
     232,
     true,
     0,
     {"IBM866", "cp866", "866", "csIBM866", "ibm-866_P100-1995", "ibm-866"}},
    {2087, 775, 233, true, 0, {"IBM775", "cp775", "csPC775Baltic", "ibm-775_P100-1996", "ibm-775"}},
    {2089,
     858,
     235,
     true,
     0,
     {"IBM00858", "CCSID00858", "CP00858", "PC-Multilingual-850+euro", "ibm-858_P100-1997",
      "ibm-858", "cp858"}},
    {-1,
     874,
     323,
     true,
     0,
     {"ibm-874", "ibm-874_P100-1995", "ibm-9066", "cp874", "TIS-620", "tis620.2533", "eucTH"}},
    {2259, kNoCodePage, 253, true, 0, {"TIS-620"}},
    {-1, 720, 256, true, 0, {"Windows-720"}},
    {-1, 737, 257, true, 0, {"Windows-737"}},
    {-1, 50221, 293, true, 0, {"csISO2022JP"}},
    {-1, 57002, 305, true, 0, {"Windows-57002"}},
    {-1, 57003, 306, true, 0, {"Windows-57003"}},
    {-1, 57004, 307, true, 0, {"Windows-57004"}},
    {-1, 57005, 308, true, 0, {"Windows-57005"}},
    {-1, 57006, 309, true, 0, {"Windows-57006"}},
    {-1, 57007, 310, true, 0, {"Windows-57007"}},
    {-1, 57008, 311, true, 0, {"Windows-57008"}},
    {-1, 57009, 312, true, 0, {"Windows-57009"}},
    {-1, 57010, 313, true, 0, {"Windows-57010"}},
    {-1, 57011, 314, true, 0, {"Windows-57011"}},
    {-1, kNoCodePage, 316, true, 0, {"ibm-943_P130-1999"}},
    {-1, 949, 318, true, 0, {"windows-949-2000", "ms949"}},
    {-1, kNoCodePage, 319, true, 0, {"ibm-1363_P11B-1998", "ibm-1363", "cp1363"}},
    {-1, kNoCodePage, 320, true, 1, {"ibm-1386_P100-2001", "ibm-1386", "cp1386"}},
    {-1, 950, 321, true, 0, {"ibm-1373_P100-2002", "ibm-1373"}},
};

// Computed from the table, so rows can be added without keeping a count in step. It is signed to
// match the row numbers, for which -1 means no match.
constexpr int32_t kRegistryRows = sizeof kRegistry / sizeof kRegistry[0];

/* The name's letters and digits, lower-cased, into `out` of `size` bytes; false when too long. */
bool ReduceName(const char *name, char *out, size_t size) {
  size_t n = 0;
  for (; *name != '\0'; name++) {
    char c = *name;
    // Plain ASCII ranges keep the result independent of the C locale. Punctuation and spaces
    // vanish, so "ISO_8859-1" and "iso 8859 1" both become "iso88591".
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      continue;
    }
    // Keeps one byte for the terminator: a 128-byte buffer takes 127 letters and digits. Skipped
    // characters do not count. When this returns false, `out` has no terminator and must not be
    // read.
    if (n + 1 >= size) {
      return false;
    }
    out[n++] = c;
  }
  out[n] = '\0';
  return true;
}

/* The row of "windows-N" / "Windows-N" with N all digits (none gives 0), or -1. */
int32_t LookupWindowsCodePage(const char *name) {
  // Only these two spellings of the prefix are taken. "WINDOWS-1252" is turned away here and found
  // later through its reduced name.
  if (strncmp(name, "windows-", 8) != 0 && strncmp(name, "Windows-", 8) != 0) {
    return -1;
  }
  uint64_t number = 0;
  for (const char *p = name + 8; *p != '\0'; p++) {
    // The bound is tested before the multiplication, so the number stays below about 43 thousand
    // million and cannot overflow 64 bits, however many digits follow. Any other character ends
    // the attempt: "windows-950-2000" fails at its second hyphen and is then found as a listed
    // name.
    if (*p < '0' || *p > '9' || number > kNoCodePage) {
      return -1;
    }
    number = number * 10 + static_cast<uint64_t>(*p - '0');
  }
  // Matching by number accepts names that no row lists: "windows-932" leads to the Shift_JIS row
  // through its code page. A bare "windows-" gives 0, which no row has, so it ends in -1.
  for (int32_t row = 0; row < kRegistryRows; row++) {
    if (kRegistry[row].winCodePage == number) {
      return row;
    }
  }
  return -1;
}

// Compares case-sensitively and takes the earliest row. "TIS-620" stands both in the ibm-874 row
// and in a later row of its own, so it gives the ibm-874 row, whose encoding is 323.
int32_t LookupExactName(const char *name) {
  for (int32_t row = 0; row < kRegistryRows; row++) {
    for (const char *const *n = kRegistry[row].names; *n != nullptr; n++) {
      if (strcmp(*n, name) == 0) {
        return row;
      }
    }
  }
  return -1;
}

int32_t LookupReducedName(const char *name) {
  char wanted[128];
  char candidate[128];
  // A name with more than 127 letters and digits is treated as unknown. One with none reduces to
  // an empty text, which equals no reduced registry name.
  if (!ReduceName(name, wanted, sizeof wanted)) {
    return -1;
  }
  for (int32_t row = 0; row < kRegistryRows; row++) {
    for (const char *const *n = kRegistry[row].names; *n != nullptr; n++) {
      // The registry names are reduced afresh on every call, which makes this the costliest of the
      // three searches. The && matters, since `candidate` is terminated only when ReduceName
      // succeeds.
      if (ReduceName(*n, candidate, sizeof candidate) && strcmp(candidate, wanted) == 0) {
        return row;
      }
    }
  }
  return -1;
}

/* Looked-up spellings (ignoring case) to their row; lock-free, never emptied. */
std::atomic<HashTable *> nameCache;

}  // namespace

// Tries the cache, then the code page number, the exact name and the reduced name, from strictest
// to loosest. The order matters: an exact name in a late row must win over an earlier row that
// matches only after reduction. The result is a row index, not an encoding number.
int32_t UnicodeIANALookup(const char *name) {
  // The table is created at first use. COPYKEY asks it to keep its own copy of the key, since the
  // caller's `name` may not outlive this call.
  HashTable *cache = HashTable_LazyAlloc(
      &nameCache, 128, HASH_ISTRING_KEY | HASH_FLAG_ATOMIC | HASH_FLAG_COPYKEY, nullptr);
  void *cached;
  // A hit must be judged by the return value, not by `cached`: the row number is stored directly
  // in the pointer, so row 0, UTF-8, looks like a null pointer.
  if (HashTable_Find(cache, name, &cached)) {
    return static_cast<int32_t>(reinterpret_cast<intptr_t>(cached));
  }
  int32_t row = LookupWindowsCodePage(name);
  if (row < 0) {
    row = LookupExactName(name);
  }
  if (row < 0) {
    row = LookupReducedName(name);
  }
  // Only hits are stored. An unknown name goes through all three searches and logs its message
  // every time, but arbitrary bad names cannot make the cache grow.
  if (row >= 0) {
    // Two threads adding the same spelling store the same row.
    HashTable_Add(cache, name, reinterpret_cast<void *>(static_cast<intptr_t>(row)));
  } else {
    LogInfo("%s: Did not find an IANA match for encoding \"%s\"\n", "UnicodeIANALookup", name);
  }
  return row;
}

UnicodeEncoding Unicode_LookupEncoding(const char *name) {
  int32_t row = UnicodeIANALookup(name);
  // The sign is tested first, so -1 never indexes the table. "GB18030" shows the second case: its
  // row is found, but it is marked not supported, so the caller gets UNICODE_ENCODING_UNKNOWN just
  // as for a name that is not listed.
  return row < 0 || !kRegistry[row].supported ? UNICODE_ENCODING_UNKNOWN : kRegistry[row].encoding;
}

UnicodeEncoding Unicode_LocalEncoding() {
  // Filled idempotently: a race only repeats the lookup, and a failed one is retried next time.
  static std::atomic<UnicodeEncoding> cached{UNICODE_ENCODING_UNKNOWN};
  // Relaxed order is enough because the number is the whole message; no other data has to become
  // visible with it.
  UnicodeEncoding encoding = cached.load(std::memory_order_relaxed);
  // UNICODE_ENCODING_UNKNOWN serves both as "not filled yet" and as "lookup failed", which is what
  // makes a failure retry. Once a real number is stored it is kept for the life of the process.
  if (encoding == UNICODE_ENCODING_UNKNOWN) {
    encoding = Unicode_LookupEncoding(Codeset_CurrentCodeSetName());
    cached.store(encoding, std::memory_order_relaxed);
  }
  return encoding;
}

UnicodeEncoding Unicode_ResolveEncoding(UnicodeEncoding encoding) {
  // Only UNICODE_ENCODING_DEFAULT is replaced. The result can still be UNICODE_ENCODING_UNKNOWN,
  // either passed in or because the current code page has no supported row. Resolving a resolved
  // number changes nothing, so callers may do it repeatedly.
  return encoding == UNICODE_ENCODING_DEFAULT ? Unicode_LocalEncoding() : encoding;
}

bool Unicode_EncodingInRange(UnicodeEncoding encoding) {
  // The cast turns the negative special values into very large numbers, so one comparison refuses
  // both. The limit is one above the registry's highest number, 323, and must rise with it.
  // Passing does not prove that a row exists: 42 is in range but belongs to none.
  return static_cast<uint32_t>(encoding) < 324;
}

// The returned name belongs to the constant registry and must not be freed, unlike the texts most
// functions of this layer return.
const char *Unicode_EncodingEnumToName(UnicodeEncoding encoding) {
  encoding = Unicode_ResolveEncoding(encoding);
  for (const UnicodeIANARow &row : kRegistry) {
    // The first row with the number decides, so 13 gives "ISO-8859-6" and never "ASMO-708". The
    // `supported` flag is not consulted: a number from an unsupported row still has a name.
    if (row.encoding == encoding) {
      return row.names[row.preferredName];
    }
  }
  // Logs the resolved number. When UNICODE_ENCODING_DEFAULT was passed and the current code page
  // is unknown, the message therefore shows -2, not -1.
  LogInfo("%s: Unknown encoding %d.\n", "Unicode_EncodingEnumToName", encoding);
  NOT_REACHED();
}
