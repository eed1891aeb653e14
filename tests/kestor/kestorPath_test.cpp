#include "kestor/kestorPath.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(KestorPath, CredentialBearingPathsLoseTheirQueryAndSessionId) {
  struct Case {
    const char *path;
    const char *printed;
  };
  const Case kCases[] = {
      {"zela-nfc://[ds1] vm/vm.sprx@esx.example:902!52 9a 1b",
       "zela-nfc://[ds1] vm/vm.sprx@esx.example:902"},
      {"ZELA-NFCSSL://d@h:902?ticket=abc!sid", "ZELA-NFCSSL://d@h:902"},
      {"authd://u@h:902!x?y", "authd://u@h:902"},
      {"ha-nfc://a@b:1?q", "ha-nfc://a@b:1"},
      {"ha-nfcssl://a@b:1!", "ha-nfcssl://a@b:1"},
      /* The cut starts only after the ':' that follows the first at sign. */
      {"zela-nfc://x!y@h:902!sid", "zela-nfc://x!y@h:902"},
      /* Unchanged: no at sign, no ':' after it, another scheme. */
      {"zela-nfc://disk!sid", "zela-nfc://disk!sid"},
      {"zela-nfc://disk@host!sid", "zela-nfc://disk@host!sid"},
      {"nbd://d@h:1!sid", "nbd://d@h:1!sid"},
      {"C:\\vms\\disk@1:2!3.sprx", "C:\\vms\\disk@1:2!3.sprx"},
      {"", ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.path);
    char *printable = KestorPrintablePath(c.path);
    EXPECT_STREQ(c.printed, printable);
    free(printable);
    std::string inPlace = c.path;
    KestorScrubPath(inPlace.data());
    EXPECT_STREQ(c.printed, inPlace.c_str());
  }
  KestorScrubPath(nullptr);
}

}  // namespace
