/* The test image library: host files as images of the three kinds, with settings the test sets. */
#include "support/testImageLibrary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

namespace {

TestImageLibrarySettings settings;
// Set anew by each ReadSectors and read by GetLastResult, so it speaks of the latest read on any
// image.
bool lastFailureAsksReopen = false;

/* One open image: its host file. */
struct TestImage {
  int fd;
  uint64_t bytes;
};

// Cuts a long text to kTestImageTextUnits - 1 units, so the NUL always has room.
void Store(char16_t *to, const std::u16string &text) {
  size_t n = std::min<size_t>(text.size(), kTestImageTextUnits - 1);
  std::copy(text.begin(), text.begin() + static_cast<ptrdiff_t>(n), to);
  to[n] = 0;
}

/* "C:\a\b" as "/a/b" (ASCII names only). */
std::string HostPath(const std::u16string &windows) {
  std::string out;
  // Skips the drive when the second unit is a colon; a name without a drive is converted from its
  // first unit.
  for (size_t i = windows.size() >= 2 && windows[1] == u':' ? 2 : 0; i < windows.size(); i++) {
    out += windows[i] == u'\\' ? '/' : static_cast<char>(windows[i]);
  }
  return out;
}

bool PasswordAccepted(const char16_t *password) {
  std::u16string given = password != nullptr ? password : u"";
  // NULL counts as the empty password. An empty setting accepts whatever is given.
  return settings.password[0] == 0 || given == settings.password;
}

TestImage *OpenFile(const std::u16string &name, const char16_t *password,
                    const std::u16string &shown) {
  // Recorded before the password and the file are checked, so a test also sees what a failed open
  // was given. `shown` is the name as the caller passed it, which can differ from the file opened.
  Store(settings.lastName, shown);
  Store(settings.lastPassword, password != nullptr ? password : u"");
  if (!PasswordAccepted(password)) {
    return nullptr;
  }
  int fd = ::open(HostPath(name).c_str(), O_RDONLY);
  struct stat st = {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return nullptr;
  }
  // Only successful opens count, so `opens` equals `closes` once each image has been closed.
  settings.opens++;
  return new TestImage{fd, static_cast<uint64_t>(st.st_size)};
}

// Takes a handle from OpenFile, once: the image is deleted here.
void CloseFile(void *handle) {
  auto *image = static_cast<TestImage *>(handle);
  ::close(image->fd);
  delete image;
  settings.closes++;
}

bool ReadFile(void *handle, void *buffer, uint64_t offset, uint64_t bytes) {
  auto *image = static_cast<TestImage *>(handle);
  // The whole range must lie within the size taken at the open: 1024 bytes at offset 512 of a
  // 1024-byte file fail, with nothing read.
  return offset + bytes <= image->bytes &&
         pread(image->fd, buffer, bytes, static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes);
}

std::u16string FirstOfList(const char16_t *list) {
  std::u16string text = list;
  // "a|b" gives "a"; without a separator find returns npos and substr keeps the whole text.
  return text.substr(0, text.find(u'|'));
}

// Answers for the entry points that exist by name only; they touch neither the settings nor an
// image.
int32_t Unused() {
  return -1;
}

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))
/* The V2I entry points' names carry their "V2iKestor::" prefix: declared with that symbol name,
 * then defined. */
#define V2I_ENTRY(type, name, params)                               \
  EXPORT type V2i##name params __asm__("\"V2iKestor::" #name "\""); \
  EXPORT type V2i##name params

// The extern in EXPORT matters here: a const at namespace scope would otherwise be local to this
// file, and the loader could not find it.
EXPORT TestImageLibrarySettings *const TestImageLibrary_Settings = &settings;

/* ---- ShadowProtect */
EXPORT int32_t SBImageFilesOpen(const char16_t *files, const char16_t *password, uint32_t,
                                void **handle) {
  *handle = OpenFile(FirstOfList(files), password, files);
  return *handle != nullptr ? 0 : 5;
}
EXPORT int32_t SBImageFilesClose(void *handle, uint32_t, uint32_t, uint32_t) {
  CloseFile(handle);
  return 0;
}
EXPORT int32_t SBImageFilesRead(void *handle, uint64_t offset, void *buffer, uint32_t bytes,
                                uint32_t *bytesRead) {
  // All or nothing: the count is either the full request or 0, with 7 as the error.
  bool ok = ReadFile(handle, buffer, offset, bytes);
  *bytesRead = ok ? bytes : 0;
  return ok ? 0 : 7;
}
EXPORT int32_t SBImageFileGetInfo(const char16_t *file, uint8_t *record) {
  struct stat st = {};
  if (stat(HostPath(file).c_str(), &st) != 0) {
    return 2;
  }
  uint32_t sectorSize = 512;
  auto total = static_cast<uint64_t>(st.st_size);
  // The record holds the sector size in bytes 0 to 3 and the file's size in bytes, not sectors, in
  // 4 to 11. memcpy is used because offset 4 need not be aligned for a 64-bit value.
  std::memcpy(record, &sectorSize, sizeof sectorSize);
  std::memcpy(record + 4, &total, sizeof total);
  return 0;
}
EXPORT int32_t SBImageFilesWrite() {
  return Unused();
}
EXPORT int32_t SBImageFileTestPassword() {
  return Unused();
}
EXPORT int32_t SBSparseFileOpen() {
  return Unused();
}
EXPORT int32_t SBSparseFileClose() {
  return Unused();
}
EXPORT int32_t SBSparseFileRead() {
  return Unused();
}
EXPORT int32_t SBSparseFileWrite() {
  return Unused();
}
EXPORT int32_t SBSparseFileGetNumDataBytes() {
  return Unused();
}
EXPORT int32_t SBRunTests() {
  return Unused();
}
EXPORT int32_t SBConvertSparseToIncremental() {
  return Unused();
}

/* ---- V2I */
V2I_ENTRY(void *, OpenImage, (const char16_t *name, const char16_t *password)) {
  return OpenFile(name, password, name);
}
V2I_ENTRY(uint32_t, CloseImage, (void *handle)) {
  CloseFile(handle);
  return 0;
}
V2I_ENTRY(bool, GetImageProperties, (void *handle, V2iImageProperties *properties)) {
  // In sectors: an image of 1,048,576 bytes has a capacity of 2048, of which half, 1024, is
  // reported as in use.
  properties->capacity = static_cast<TestImage *>(handle)->bytes / 512;
  properties->sectorsInUse = properties->capacity / 2;
  return true;
}
V2I_ENTRY(bool, ReadSectors, (void *handle, void *buffer, uint64_t first, uint64_t end)) {
  // Each failure asked for uses up one count: with reopenFailures at 2, two reads fail and the
  // third reads the file, whether or not the image was opened again.
  lastFailureAsksReopen = settings.reopenFailures > 0;
  if (lastFailureAsksReopen) {
    settings.reopenFailures--;
    return false;
  }
  // `end` is exclusive: first 4 and end 6 read 1024 bytes at offset 2048. The order is checked
  // first because end - first would wrap around for a reversed range.
  return first <= end && ReadFile(handle, buffer, first * 512, (end - first) * 512);
}
V2I_ENTRY(uint32_t, GetLastResult, (char16_t *message, uint32_t units)) {
  const std::u16string text = u"image must be opened again";
  // `units` includes the NUL and must be at least 1: with 6 the message is "image".
  std::u16string shown = text.substr(0, units - 1);
  std::copy(shown.begin(), shown.end(), message);
  message[shown.size()] = 0;
  // Without a reopen request the result is 1, even after a read that succeeded.
  return lastFailureAsksReopen ? V2I_RESULT_REOPEN : 1;
}
V2I_ENTRY(int32_t, GetActiveStateList, ()) {
  return Unused();
}
V2I_ENTRY(int32_t, ReadMbr, ()) {
  return Unused();
}

/* ---- TIB */
EXPORT int32_t KARVOGetBackupSystemInfo(const char16_t *, const char16_t *password,
                                        const KarvoBackupInfo **info, uint32_t) {
  // A missing record and a wrong password give the same error, and `*info` is then left unset.
  if (!PasswordAccepted(password) || settings.tibInfo == nullptr) {
    return 3;
  }
  *info = settings.tibInfo;
  return 0;
}
EXPORT void KARVOFreeBackupSystemInfo(const KarvoBackupInfo *) {
  // Only counted, because the record handed out is the test's own and not a copy.
  settings.infoFrees++;
}
EXPORT int32_t KARVOOpenImage(const char16_t *dir, const char16_t *volume, const char16_t *password,
                              uint32_t, void **handle) {
  // Directory "C:\b" and volume "v" open the host file "/b/v", while the name recorded is
  // "C:\b|v", so a test can tell the two arguments apart.
  std::u16string file = std::u16string(dir) + u"\\" + volume;
  *handle = OpenFile(file, password, std::u16string(dir) + u"|" + volume);
  return *handle != nullptr ? 0 : 4;
}
EXPORT int32_t KARVOCloseImage(void *handle) {
  CloseFile(handle);
  return 0;
}
EXPORT int32_t KARVOGetVolumeSize(void *handle, uint64_t *bytes, int64_t *inUse) {
  *bytes = static_cast<TestImage *>(handle)->bytes;
  *inUse = -1;
  return 0;
}
EXPORT int32_t KARVOReadImage(void *handle, void *buffer, uint64_t first, uint64_t count) {
  // Takes a count where the V2I read takes an end: first 4 and count 2 read 1024 bytes at offset
  // 2048.
  return ReadFile(handle, buffer, first * 512, count * 512) ? 0 : 6;
}
// With C linkage the symbol carries no parameter types, so this entry point and those below are
// found by name although they declare no parameters.
EXPORT int32_t KARVOIsFormatSupported() {
  return Unused();
}
EXPORT int32_t KARVOWriteImage() {
  return Unused();
}
EXPORT int32_t KARVOReadWriteIOV() {
  return Unused();
}
EXPORT int32_t KARVOError2String() {
  return Unused();
}
EXPORT int32_t KARVOFreeResultStr() {
  return Unused();
}
EXPORT int32_t KARVOGetSupportedFormats() {
  return Unused();
}
EXPORT int32_t KARVOFreeSupportedFormats() {
  return Unused();
}
EXPORT int32_t KARVOGetAPIVersion() {
  return Unused();
}
EXPORT int32_t KARVOGetLibraryVersion() {
  return Unused();
}
EXPORT int32_t KARVOGetLibraryCapabilities() {
  return Unused();
}
