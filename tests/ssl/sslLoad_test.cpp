/* Loading the OpenSSL pair: where it is taken from, what is refused, and the guarded entries. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "misc/win32u.h"
#include "ssl/sslInt.h"
#include "support/logLines.h"
#include "support/stateDir.h"

namespace {

// What Lay puts into a directory: nothing, both real libraries, the crypto library alone, or one
// fake file under both names.
enum Pair { kNone, kReal, kCryptoOnly, kTooOld };

class SslLoadTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    LogLines_Attach();
  }
  /* Lays a pair into scratch/<dir> and gives the Windows path of a module file there. */
  std::string Lay(const std::string &dir, Pair pair) {
    // The directory is made even for kNone, so the path handed to the loader exists but holds no
    // library. module.dll itself is not created; its directory is what matters.
    std::filesystem::create_directories(Scratch() + "/" + dir);
    auto copy = [&](const char *from, const char *to) {
      // copy_file throws when the target exists, so a directory has to be removed before it is
      // laid again.
      std::filesystem::copy_file(from, Scratch() + "/" + dir + "/" + to);
    };
    if (pair == kReal || pair == kCryptoOnly) {
      copy(OPENSSL_CRYPTO_FILE, "libcrypto.so.3");
    }
    if (pair == kReal) {
      copy(OPENSSL_SSL_FILE, "libssl.so.3");
    }
    if (pair == kTooOld) {
      copy(FAKE_OLD_FILE, "libcrypto.so.3");
      copy(FAKE_OLD_FILE, "libssl.so.3");
    }
    return WinScratch() + "\\" + dir + "\\module.dll";
  }
  /* The directory of a loaded module, in Windows form. */
  static std::string DirOf(HMODULE module) {
    char *path = Win32U_GetModuleFileName(module);
    std::string text = path != nullptr ? path : "";
    free(path);
    // When the module has no path the text is empty, rfind finds nothing and the result is an
    // empty string, which equals neither directory.
    return text.substr(0, text.rfind('\\'));
  }
};

TEST_F(SslLoadTest, PairIsTakenFromTheFirstPlaceThatHoldsAUsablePair) {
  struct Case {
    const char *name;
    Pair besideModule;
    Pair besideExecutable;
    const char *expected;  // "module", "exe" or "search"
  };
  const Case kCases[] = {
      {"both places", kReal, kReal, "module"},
      {"crypto only beside the module", kCryptoOnly, kReal, "exe"},
      {"too old beside the module", kTooOld, kReal, "exe"},
      {"neither place", kNone, kNone, "search"},
      {"too old everywhere near", kTooOld, kTooOld, "search"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case loads in a child process, so libraries loaded for one row cannot satisfy the next.
    // The child exits with 0 only if the crypto library came from the expected place and the TLS
    // library from the same directory; a pair mixed from two places fails.
    EXPECT_EXIT(
        {
          std::string module = Lay("m", c.besideModule);
          std::string exe = Lay("e", c.besideExecutable);
          SSLLoadSharedLibrariesFrom(module.c_str(), exe.c_str());
          std::string where = DirOf(SSLCryptoModule());
          std::string tls = DirOf(SSLTlsModule());
          std::string place = where == WinScratch() + "\\m"   ? "module"
                              : where == WinScratch() + "\\e" ? "exe"
                                                              : "search";
          std::exit(place == c.expected && tls == where ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The files laid by the child outlive it, and the next row reuses the names m and e.
    std::filesystem::remove_all(Scratch() + "/m");
    std::filesystem::remove_all(Scratch() + "/e");
  }
}

TEST_F(SslLoadTest, ModulePathThatIsNotFullIsPassedOver) {
  std::string exe = Lay("e", kReal);
  // A bare file name gives no directory to search, so the loader moves on to the executable's
  // directory instead of failing.
  SSLLoadSharedLibrariesFrom("module.dll", exe.c_str());
  EXPECT_EQ(DirOf(SSLCryptoModule()), WinScratch() + "\\e");
}

TEST_F(SslLoadTest, PathWithoutDirectoryIsRefusedWithAWarning) {
  // Asked directly, with no second place to try, the same bare name is a plain failure with a
  // warning.
  EXPECT_FALSE(SSLOpenLibrariesDerived("module.dll", "libeay32.dll", "ssleay32.dll"));
  EXPECT_EQ(LogLines_Count("SSLOpenLibrariesDerived: Valid path not specified (module.dll).\n"), 1);
}

TEST_F(SslLoadTest, TooOldPairIsUnloaded) {
  std::string module = Lay("m", kTooOld);
  EXPECT_FALSE(SSLOpenLibrariesDerived(module.c_str(), "libeay32.dll", "ssleay32.dll"));
  // Both handles must be gone: a rejected pair left loaded could be picked up by name in a later
  // attempt.
  EXPECT_EQ(Win32U_GetModuleHandle("libeay32.dll"), nullptr);
  EXPECT_EQ(Win32U_GetModuleHandle("ssleay32.dll"), nullptr);
}

TEST_F(SslLoadTest, MissingPairStopsTheProcess) {
  ASSERT_TRUE(StandIn_WriteState("dlls.off", "libeay32.dll\n"));
  EXPECT_DEATH(SSLLoadSharedLibraries(),
               "SSLLoadSharedLibraries: Failed to load OpenSSL libraries. libdir is \\(null\\)");
}

TEST_F(SslLoadTest, PairWithoutAFunctionOfTheTableStopsTheProcess) {
  std::filesystem::create_directories(Scratch() + "/m");
  // This fake gets past the version check that stops the old one, and fails later, when the
  // function table is filled. A gap in the table ends the process rather than trying another
  // place.
  std::filesystem::copy_file(FAKE_NEW_FILE, Scratch() + "/m/libcrypto.so.3");
  std::filesystem::copy_file(FAKE_NEW_FILE, Scratch() + "/m/libssl.so.3");
  std::string module = WinScratch() + "\\m\\module.dll";
  EXPECT_DEATH(SSLLoadSharedLibrariesFrom(module.c_str(), nullptr),
               "GetProcAddress: Failed to resolve OPENSSL_init_ssl: 127");
}

TEST_F(SslLoadTest, EveryGuardedEntryIsResolvedFromTheRealPair) {
  SSLLoadSharedLibraries();
  // A lower bound, so the table may grow without a change here.
  EXPECT_GT(SSLFunctionCount(), 150u);
  // A call through the table reaches the library.
  EXPECT_EQ(Ssl_ERR_get_error(), 0u);
  EXPECT_NE(Ssl_EVP_sha256(), nullptr);
}

TEST_F(SslLoadTest, EntryCalledBeforeLoadingStopsTheProcess) {
  // No load runs first in this test, as the entries must still be unresolved. Each death happens
  // in a child process, which lets the second entry be tried after the first has stopped its
  // process.
  EXPECT_DEATH(Ssl_SSL_read(nullptr, nullptr, 0),
               "SSL wrapper: invoked uninitialized function SSL_read!");
  EXPECT_DEATH(Ssl_SSL_library_init(),
               "SSL wrapper: invoked uninitialized function SSL_library_init!");
}

}  // namespace
