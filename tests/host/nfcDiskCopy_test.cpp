/*
 * The host's copy of a network disk: reading ticket tokens, and copies through the simulated
 * hypervisor host's daemon and NFC service with the host's thumbprint from the thumbprint table.
 */
#include "host/nfcDiskCopy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ssl/sslIdDb.h"
#include "support/stateDir.h"
#include "testbed/authDaemon.h"
#include "testbed/hypervisorHost.h"
#include "testbed/nfcService.h"

namespace {

using QelKestorHost::CopyNfcDisk;
using QelKestorHost::NfcDiskCopy;
using QelKestorHost::NfcDiskToken;
using QelKestorHost::ParseNfcDiskToken;

// The parser lower-cases the service name, drops the brackets of an IPv6 host and takes both flags
// from the service: haService is set for the ha- names, useTls for the names ending in ssl.
TEST(NfcDiskTokenText, TicketTokensGiveTheirParts) {
  struct Case {
    const char *token;
    const char *service;
    const char *path;
    const char *host;
    uint32_t port;
    const char *sessionId;
    bool haService;
    bool useTls;
  };
  // The fourth token shows three rules at once: ZELA-NFCSSL comes back as zela-nfcssl, 65535 is
  // the highest port accepted, and only the first '!' after the port separates, so the session id
  // is "s!1".
  const Case kCases[] = {
      {"ha-nfc://[ds1] alpha/alpha.sprx@127.0.0.1:902!52 3a-bc", "ha-nfc", "[ds1] alpha/alpha.sprx",
       "127.0.0.1", 902, "52 3a-bc", true, false},
      {"ha-nfcssl://[ds] vm/vm.sprx@[2001:db8::5]:902!s1", "ha-nfcssl", "[ds] vm/vm.sprx",
       "2001:db8::5", 902, "s1", true, true},
      {"zela-nfc://[ds] a.sprx@host1:9020!s1", "zela-nfc", "[ds] a.sprx", "host1", 9020, "s1",
       false, false},
      {"ZELA-NFCSSL://[ds] a.sprx@host1:65535!s!1", "zela-nfcssl", "[ds] a.sprx", "host1", 65535,
       "s!1", false, true},
      // The last '@' ends the path.
      {"ha-nfc://[ds] user@x/a.sprx@[::1]:1!id", "ha-nfc", "[ds] user@x/a.sprx", "::1", 1, "id",
       true, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.token);
    NfcDiskToken parts;
    std::string why;
    ASSERT_TRUE(ParseNfcDiskToken(c.token, &parts, &why)) << why;
    EXPECT_EQ(parts.service, c.service);
    EXPECT_EQ(parts.path, c.path);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.sessionId, c.sessionId);
    EXPECT_EQ(parts.haService, c.haService);
    EXPECT_EQ(parts.useTls, c.useTls);
  }
}

// Each refusal has a fixed reason, compared in full. None of these reasons quotes the token, which
// may carry a login or a session id.
TEST(NfcDiskTokenText, OtherTextsAreRefusedWithTheirReason) {
  struct Case {
    const char *token;
    const char *why;
  };
  // The separators are looked for before the port is judged: "h!s1" has no colon and so names no
  // port, "h:902?alice/secret" has a port but no '!' and so no session id, while "h:!s1" has both
  // separators and fails on its empty port. A port is plain decimal from 1 to 65535, so 0x386 is
  // refused although it equals 902, and so are 0, 65536 and a signed number.
  const Case kCases[] = {
      {"san://snapshot-1[ds1] a.sprx@127.0.0.1:443?alice/secret", "not an NFC ticket token"},
      {"ZLIB-ha-nfc://[ds] a.sprx@h:902!s1", "not an NFC ticket token"},
      {"ha-nfc:/[ds] a.sprx@h:902!s1", "not an NFC ticket token"},
      {"ha-nfc://[ds] a.sprx", "the token names no disk path and host"},
      {"ha-nfc://@h:902!s1", "the token names no disk path and host"},
      {"ha-nfc://[ds] a.sprx@", "the token names no disk path and host"},
      {"ha-nfc://[ds] a.sprx@h!s1", "the token names no port"},
      {"ha-nfc://[ds] a.sprx@[::1!s1", "the token's bracketed host is malformed"},
      {"ha-nfc://[ds] a.sprx@[::1]902!s1", "the token's bracketed host is malformed"},
      {"ha-nfc://[ds] a.sprx@h:902?alice/secret", "the token names no host or no session id"},
      {"ha-nfc://[ds] a.sprx@h:902!", "the token names no host or no session id"},
      {"ha-nfc://[ds] a.sprx@:902!s1", "the token names no host or no session id"},
      {"ha-nfc://[ds] a.sprx@h:0!s1", "the token's port is not a TCP port"},
      {"ha-nfc://[ds] a.sprx@h:65536!s1", "the token's port is not a TCP port"},
      {"ha-nfc://[ds] a.sprx@h:0x386!s1", "the token's port is not a TCP port"},
      {"ha-nfc://[ds] a.sprx@h:-902!s1", "the token's port is not a TCP port"},
      {"ha-nfc://[ds] a.sprx@h:!s1", "the token's port is not a TCP port"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.token);
    NfcDiskToken parts;
    // No token above carries 77, so a port stored before the refusal would show in the check
    // below.
    parts.port = 77;
    std::string why;
    EXPECT_FALSE(ParseNfcDiskToken(c.token, &parts, &why));
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(parts.port, 77u);  // untouched
  }
}

constexpr const char *kDisk = "[ds1] alpha/alpha.sprx";

/* The simulated host without a management server: session ids come from the test. */
class NfcDiskCopyTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    host_ = std::make_unique<Testbed::HypervisorHost>(nullptr, Scratch() + "/datastore");
    host_->Start();
    // The daemon has to know this id before a copy starts; Token() puts the same one into its
    // tokens.
    host_->GetDaemon().AddSessionId("session-1");
  }
  void TearDown() override {
    SSLIdDb_Release(SSLIdDb_GetMemoryDb(), "127.0.0.1", SSLID_TYPE_SHA1);
    // The host ends before the base class's TearDown because its datastore lies in the scratch
    // directory.
    host_->Stop();
    host_.reset();
    StateDirTest::TearDown();
  }

  // The port is known only once the host runs, so tokens are built per test. A parse failure is
  // reported with EXPECT, since ASSERT cannot be used in a function that returns a value.
  NfcDiskToken Token(const std::string &service, const std::string &path = kDisk) {
    NfcDiskToken parts;
    std::string why;
    EXPECT_TRUE(ParseNfcDiskToken(service + "://" + path + "@127.0.0.1:" +
                                      std::to_string(host_->GetDaemonPort()) + "!session-1",
                                  &parts, &why))
        << why;
    return parts;
  }

  std::unique_ptr<Testbed::HypervisorHost> host_;
};

TEST_F(NfcDiskCopyTest, EveryServiceCopiesTheWholeDiskPieceByPiece) {
  // Not a multiple of the piece size: the last piece is short.
  constexpr uint64_t kSize = 5 * 65536 + 512;
  const std::string sha256 = host_->CreateDisk(kDisk, kSize, 11);
  // One registration serves both copies: the loop does not register again, so a copy must leave
  // the entry in the table.
  ASSERT_TRUE(QelKestorHost::RegisterHostThumbprint("127.0.0.1", host_->GetThumbprint()));
  for (const char *service : {"ha-nfc", "ha-nfcssl"}) {
    SCOPED_TRACE(service);
    const std::string file = Scratch() + "/" + service + ".raw";
    std::vector<uint64_t> steps;
    NfcDiskCopy copy;
    std::string why;
    ASSERT_TRUE(CopyNfcDisk(
        Token(service), file, 65536,
        [&](uint64_t done, uint64_t total) {
          EXPECT_EQ(total, kSize);
          steps.push_back(done);
        },
        &copy, &why))
        << why;
    EXPECT_EQ(copy.capacity, kSize);
    EXPECT_EQ(copy.sha256, sha256);
    // Reads the written file back, so the digest in the result is not the only evidence of what
    // reached the disk.
    EXPECT_EQ(QelKestorHost::FileSha256(file), sha256);
    EXPECT_EQ(std::filesystem::file_size(file), kSize);
    // Progress is the running total after each piece: five full pieces reach 327680, and the last
    // 512 bytes bring it to 328192. There is no call with 0.
    EXPECT_EQ(steps, (std::vector<uint64_t>{65536, 131072, 196608, 262144, 327680, kSize}));
  }
  // One session for each copy.
  EXPECT_EQ(host_->GetNfcService().GetSessionCount(), 2);
}

TEST_F(NfcDiskCopyTest, NoCopyWithoutTheHostsThumbprintAVisibleSessionIdOrTheDisk) {
  host_->CreateDisk(kDisk, 4096, 5);
  struct Case {
    const char *what;
    std::string thumbprint;  // registered for 127.0.0.1; empty: none
    NfcDiskToken token;
    const char *why;  // the reason's beginning
  };
  // The cases fail at successive stages: before a session for lack of a thumbprint, while the
  // session is set up, and at the open once the session stands. The wrong thumbprint is tried with
  // ha-nfc to show that it is checked without useTls too.
  const Case kCases[] = {
      {"no thumbprint registered", "", Token("ha-nfcssl"),
       "no thumbprint is registered for host 127.0.0.1"},
      {"another host's thumbprint", "aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd",
       Token("ha-nfc"), "the NFC session to 127.0.0.1:"},
      {"no such disk", host_->GetThumbprint(), Token("ha-nfcssl", "[ds1] alpha/none.sprx"),
       "Opening the disk failed: "},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    // Drops the previous case's registration, so each case sees its own thumbprint or none.
    SSLIdDb_Release(SSLIdDb_GetMemoryDb(), "127.0.0.1", SSLID_TYPE_SHA1);
    if (!c.thumbprint.empty()) {
      ASSERT_TRUE(QelKestorHost::RegisterHostThumbprint("127.0.0.1", c.thumbprint));
    }
    NfcDiskCopy copy;
    std::string why;
    EXPECT_FALSE(CopyNfcDisk(c.token, Scratch() + "/copy.raw", 4096, nullptr, &copy, &why));
    EXPECT_TRUE(why.starts_with(c.why)) << why;
    EXPECT_EQ(why.find("session-1"), std::string::npos) << why;
    EXPECT_EQ(copy.capacity, 0u);
  }
  EXPECT_FALSE(QelKestorHost::RegisterHostThumbprint("127.0.0.1", "not a thumbprint"));
  NfcDiskCopy copy;
  std::string why;
  // The last case's correct thumbprint is still registered and the disk exists, which leaves the
  // piece size of 0 as the only reason to fail.
  EXPECT_FALSE(CopyNfcDisk(Token("ha-nfc"), Scratch() + "/copy.raw", 0, nullptr, &copy, &why));
  EXPECT_EQ(why, "no piece size");
}

}  // namespace
