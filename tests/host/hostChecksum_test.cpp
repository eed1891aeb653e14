/* The host's checksum of its copies: known digests, across its read buffer, and no file. */
#include "host/hostChecksum.h"

#include <gtest/gtest.h>

#include <string>

#include "support/stateDir.h"

namespace {

class HostChecksumTest : public StateDirTest {};

TEST_F(HostChecksumTest, TheDigestIsTheFilesWholeContent) {
  struct Case {
    const char *what;
    std::string bytes;
    const char *sha256;
  };
  const Case kCases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Longer than one read of 1 MiB.
      {"a million and more 'a'", std::string(1000000, 'a') + std::string(100000, 'a'),
       "6aafaf4ef7899e48a5590041668ae9a810e9156a9924ea484e3594072192fbd4"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    WriteScratch("file", c.bytes);
    EXPECT_EQ(QelKestorHost::FileSha256(Scratch() + "/file"), c.sha256);
  }
  EXPECT_EQ(QelKestorHost::FileSha256(Scratch() + "/none"), "");
}

}  // namespace
