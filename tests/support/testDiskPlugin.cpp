/* The test disk plug-in: host files as disks under "tfile", with answers the test sets. */
#include "support/testDiskPlugin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "support/testPluginExports.h"

namespace {

/* One open disk: the information the host reads first, then the plug-in's own state. */
struct TestDisk {
  // Must stay the first member: TestOpen hands out its address, and the other operations cast that
  // address back to the TestDisk.
  KestorPluginDiskInfo info;
  int fd;
  std::map<std::string, std::string> metadata;
};

// Zero-initialized as a static object, which already means no errors, no callbacks and normal
// answers; Defaults fills in the rest.
TestDiskPluginSettings settings;

/*
 * Hands `text` back in the caller's buffer as `answer` says: the size needed without a buffer
 * (24), else the bytes that fit.
 */
QelError Answer(const std::string &text, TestDiskAnswer answer, char *buffer, uint64_t size,
                uint64_t *needed) {
  // For "abcd" the full size is 5 with the NUL: a normal answer announces 5, an unterminated one 4
  // and an oversized one 5 / 2 = 2.
  uint64_t full = text.size() + 1;
  uint64_t announced = answer == TEST_DISK_ANSWER_UNTERMINATED ? text.size()
                       : answer == TEST_DISK_ANSWER_OVERSIZED  ? full / 2
                                                               : full;
  if (needed != nullptr) {
    *needed = announced;
  }
  // A size query ends here too, so its caller gets QEL_E_BUFFER_TOOSMALL together with the size in
  // `needed`.
  if (buffer == nullptr || size < announced) {
    return QEL_E_BUFFER_TOOSMALL;
  }
  // An empty text takes this branch whatever the answer, since the loop below would divide by its
  // length. The minimum matters then: an unterminated empty text announces 0, so even a buffer of
  // size 0 gets this far.
  if (answer == TEST_DISK_ANSWER_NORMAL || answer == TEST_DISK_ANSWER_EMPTY || text.empty()) {
    memcpy(buffer, text.c_str(), std::min(full, size));
  } else {
    /* Fills what it was given, and no NUL. */
    for (uint64_t i = 0; i < size; i++) {
      // The text repeats to the end of the buffer: "abcd" in 6 bytes becomes "abcdab".
      buffer[i] = text[i % text.size()];
    }
  }
  return QEL_OK;
}

QelError TestInit(KestorPluginLogFunc, KestorPluginLogFunc, KestorPluginLogFunc) {
  // Counted before the callback and before a set error is returned, so refused calls count as
  // well.
  settings.initCalls++;
  if (settings.onInit != nullptr) {
    settings.onInit();
  }
  return settings.initError;
}

void TestExit() {
  settings.exitCalls++;
  if (settings.onExit != nullptr) {
    settings.onExit();
  }
}

QelError TestOpen(const char *rest, uint32_t mode, KestorPluginDiskInfo **info) {
  settings.lastOpenMode = mode;
  // A set error leaves the file unopened, `*info` untouched and the count of open disks as it was.
  if (settings.openError != 0) {
    return settings.openError;
  }
  // Without the 0x4 bit the host file must be writable, or the open fails as file not found.
  int fd = ::open(rest, (mode & 0x4) != 0 ? O_RDONLY : O_RDWR);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    return QEL_E_FILE_NOT_FOUND;
  }
  // The geometry is copied, so a later change of the settings reaches only disks opened after it.
  auto *disk = new TestDisk{settings.geometry, fd, {{"tfile.origin", "test"}}};
  // Counts whole sectors only: a file of 1300 bytes has 2, and its last 276 bytes are out of
  // reach.
  disk->info.capacitySectors = static_cast<uint64_t>(st.st_size) / 512;
  settings.openDisks++;
  *info = &disk->info;
  return QEL_OK;
}

QelError TestClose(KestorPluginDiskInfo *info) {
  auto *disk = reinterpret_cast<TestDisk *>(info);
  close(disk->fd);
  delete disk;
  settings.openDisks--;
  // The disk is gone even when an error is set, so the caller must not close it again.
  return settings.closeError;
}

QelError TestReadWrite(KestorPluginDiskInfo *info, bool read, uint64_t startSector,
                       uint64_t numSectors, uint8_t *buffer, KestorPluginCompletion, void *) {
  if (settings.readWriteError != 0) {
    return settings.readWriteError;
  }
  auto *disk = reinterpret_cast<TestDisk *>(info);
  // The end may equal the capacity: with 8 sectors, one sector at 7 passes and two are refused.
  if (startSector + numSectors > disk->info.capacitySectors) {
    return QEL_E_DISK_OUTOFRANGE;
  }
  size_t bytes = numSectors * 512;
  off_t offset = static_cast<off_t>(startSector * 512);
  ssize_t done =
      read ? pread(disk->fd, buffer, bytes, offset) : pwrite(disk->fd, buffer, bytes, offset);
  // A short transfer counts as an error, not as a partial success.
  return done == static_cast<ssize_t>(bytes) ? QEL_OK : QEL_E_FILE_ACCESS_ERROR;
}

QelError TestPrintablePath(const char *rest, char *buffer, uint64_t size, uint64_t *needed) {
  if (buffer == nullptr && settings.printableSizeError != 0) {
    return settings.printableSizeError;
  }
  // Only the part after the last slash is shown: "/tmp/a.img" gives "[test] a.img".
  const char *base = strrchr(rest, '/');
  std::string text = std::string("[test] ") + (base != nullptr ? base + 1 : rest);
  QelError result = Answer(text, settings.printableAnswer, buffer, size, needed);
  // The set error replaces only a success, so the buffer has been filled by the time the caller
  // sees the failure.
  return result == QEL_OK && settings.printableError != 0 ? settings.printableError : result;
}

// TestReadWrite finishes its transfer before it returns and never calls the completion, so there
// is nothing to wait for.
QelError TestWait(KestorPluginDiskInfo *) {
  return QEL_OK;
}

QelError TestGetMetadataKeys(KestorPluginDiskInfo *info, char *buffer, uint64_t size,
                             uint64_t *needed) {
  auto *disk = reinterpret_cast<TestDisk *>(info);
  /* Each key with its NUL; Answer adds the NUL of the empty end key. */
  std::string text;
  if (settings.keysAnswer != TEST_DISK_ANSWER_EMPTY) {
    // The map yields the keys sorted. With "tfile.origin" alone the text is 12 + 1 bytes, and a
    // normal answer announces 14.
    for (const auto &entry : disk->metadata) {
      text += entry.first;
      text += '\0';
    }
  }
  if (settings.keysAnswer == TEST_DISK_ANSWER_UNTERMINATED && !text.empty()) {
    text.pop_back();  // the last key's NUL too: the list ends only with the announced size
  }
  return Answer(text, settings.keysAnswer, buffer, size, needed);
}

QelError TestReadMetadata(KestorPluginDiskInfo *info, const char *key, char *buffer, uint64_t size,
                          uint64_t *needed) {
  auto *disk = reinterpret_cast<TestDisk *>(info);
  auto found = disk->metadata.find(key);
  if (found == disk->metadata.end()) {
    return QEL_E_DISK_KEY_NOTFOUND;
  }
  return Answer(found->second, settings.metadataAnswer, buffer, size, needed);
}

QelError TestWriteMetadata(KestorPluginDiskInfo *info, const char *key, const char *value) {
  // Adds or replaces the value in memory only; the host file stays as it is and the value is lost
  // at the close.
  reinterpret_cast<TestDisk *>(info)->metadata[key] = value;
  return QEL_OK;
}

QelError TestSetGeometry(KestorPluginDiskInfo *, uint32_t adapterType,
                         const KestorPluginGeometry *geometry,
                         const KestorPluginGeometry *biosGeometry) {
  // The arguments are recorded even when an error is set, so a test can check what a refused call
  // carried.
  settings.lastAdapterType = adapterType;
  settings.lastGeometry = *geometry;
  settings.lastBiosGeometry = *biosGeometry;
  return settings.setGeometryError;
}

const KestorPluginDescriptor kFullDescriptor = {
    .version = 1,
    .active = 0,
    .type = 2,
    .name = "tfile",
    .init = TestInit,
    .exit = TestExit,
    .open = TestOpen,
    .close = TestClose,
    .readWrite = TestReadWrite,
    .printablePath = TestPrintablePath,
    .wait = TestWait,
    .getMetadataKeys = TestGetMetadataKeys,
    .readMetadata = TestReadMetadata,
    .writeMetadata = TestWriteMetadata,
    .setGeometry = TestSetGeometry,
};

/* The defaults: the full descriptor listed, every answer 0 and normal. */
struct Defaults {
  // Runs when the shared object is loaded, before a test can reach the settings. The list points
  // at the slot itself, so a change to slot 0 shows through the list.
  Defaults() {
    settings.slots[0] = kFullDescriptor;
    settings.list[0] = &settings.slots[0];
    settings.geometry.adapterType = 3;
  }
} defaults;

}  // namespace

TEST_PLUGIN_EXPORTS(TestDiskPluginSettings, TestDiskPlugin_Settings, settings);
