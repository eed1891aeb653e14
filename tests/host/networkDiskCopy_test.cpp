/*
 * The host's backup of a network disk through its own disk library: whole copies through the
 * simulated hypervisor host in every mode, the ring keeping the network busy while a piece is
 * written, a connection lost in the middle of a copy, and the opens that must fail.
 */
#include "host/networkDiskCopy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../nbdclient/nbdTestHost.h"
#include "featureState/featureState.h"
#include "host/hostChecksum.h"
#include "host/hostThumbprint.h"
#include "kestor/kestorOpenFlags.h"
#include "ssl/sslBinding.h"
#include "ssl/sslIdDb.h"
#include "testbed/authDaemon.h"

namespace {

using QelKestorHost::CopyNetworkDisk;
using QelKestorHost::NetworkDiskCopy;

constexpr char kSessionId[] = "copy-secret-4471";
constexpr uint64_t kPiece = QelKestorHost::kRingPieceSectors * 512;
// Not a multiple of the piece: the last piece is short.
constexpr uint64_t kDiskSize = 5 * kPiece + 512;
const bool kOn = true;
const bool kOff = false;

/* The NFC service's read requests (plain and extended) received so far. */
size_t ReadsReceived(Testbed::NfcService &service) {
  std::vector<uint32_t> types = service.GetReceivedTypes();
  return static_cast<size_t>(
      std::count_if(types.begin(), types.end(), [](uint32_t t) { return t == 23 || t == 46; }));
}

class NetworkDiskCopyTest : public NbdHostTest {
 protected:
  static void SetUpTestSuite() { SSL_InitLibrary(nullptr, nullptr, false); }
  void SetUp() override {
    NbdHostTest::SetUp();
    previousAio_ = FeatureStateLib_NBD_AIO.load();
    host_->GetDaemon().AddSessionId(kSessionId);
    MakeDisk(kDiskSize);
    sha256_ = host_->GetDiskSha256(kDisk);
  }
  void TearDown() override {
    FeatureStateLib_NBD_AIO.store(previousAio_);
    // Whatever an open left of the registrations.
    for (SSLId *id;
         (id = SSLIdDb_Lookup(SSLIdDb_GetMemoryDb(), "127.0.0.1", SSLID_TYPE_SHA1)) != nullptr;) {
      SSLId_Free(id);
      SSLIdDb_Release(SSLIdDb_GetMemoryDb(), "127.0.0.1", SSLID_TYPE_SHA1);
    }
    EXPECT_FALSE(LogLines_Mention("secret-4471"));
    NbdHostTest::TearDown();
  }
  std::string NfcToken(const char *scheme, const std::string &disk = kDisk) {
    return std::string(scheme) + disk + "@127.0.0.1:" + std::to_string(host_->GetDaemonPort()) +
           "!" + kSessionId;
  }
  std::string RawToken() {
    return std::string(kDisk) + "@127.0.0.1:" + std::to_string(host_->GetNbdPort());
  }

  const bool *previousAio_ = nullptr;
  std::string sha256_;
};

TEST_F(NetworkDiskCopyTest, EveryModeCopiesTheWholeDiskInPiecesInOrder) {
  struct Mode {
    const char *name;
    const char *scheme;  // NULL: the raw NBD server
    bool aio;
  };
  const Mode kModes[] = {
      {"raw", nullptr, false},
      {"nfc synchronous", "ha-nfc://", false},
      {"nfcssl synchronous", "ha-nfcssl://", false},
      {"nfc asynchronous", "ha-nfc://", true},
      {"nfcssl asynchronous", "ha-nfcssl://", true},
  };
  std::vector<uint64_t> pieces;
  for (uint64_t done = kPiece; done < kDiskSize; done += kPiece) {
    pieces.push_back(done);
  }
  pieces.push_back(kDiskSize);
  for (const Mode &mode : kModes) {
    SCOPED_TRACE(mode.name);
    FeatureStateLib_NBD_AIO.store(mode.aio ? &kOn : &kOff);
    ASSERT_TRUE(QelKestorHost::RegisterHostThumbprint("127.0.0.1", host_->GetThumbprint()));
    const std::string file = Scratch() + "/copy.raw";
    std::vector<uint64_t> steps;
    NetworkDiskCopy copy;
    std::string why;
    ASSERT_TRUE(CopyNetworkDisk(
        mode.scheme != nullptr ? NfcToken(mode.scheme) : RawToken(), file,
        [&](uint64_t done, uint64_t total) {
          EXPECT_EQ(total, kDiskSize);
          steps.push_back(done);
        },
        &copy, &why))
        << why;
    EXPECT_EQ(copy.capacity, kDiskSize);
    EXPECT_EQ(copy.sha256, sha256_);
    EXPECT_EQ(QelKestorHost::FileSha256(file), sha256_);
    EXPECT_EQ(std::filesystem::file_size(file), kDiskSize);
    EXPECT_EQ(steps, pieces);
  }
  EXPECT_EQ(host_->GetNfcService().GetSessionCount(), 4);
}

/* While the first piece is being written, the next piece's read already reaches the host. */
TEST_F(NetworkDiskCopyTest, TheNextPieceIsReadWhileAPieceIsWritten) {
  FeatureStateLib_NBD_AIO.store(&kOff);
  ASSERT_TRUE(QelKestorHost::RegisterHostThumbprint("127.0.0.1", host_->GetThumbprint()));
  Testbed::NfcService &service = host_->GetNfcService();
  service.ClearReceivedTypes();
  bool overlapped = false;
  NetworkDiskCopy copy;
  std::string why;
  ASSERT_TRUE(CopyNetworkDisk(
      NfcToken("ha-nfc://"), Scratch() + "/copy.raw",
      [&](uint64_t done, uint64_t) {
        if (done != kPiece) {
          return;
        }
        // A copy that waits for each write before it reads on never gets here.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!overlapped && std::chrono::steady_clock::now() < deadline) {
          overlapped = ReadsReceived(service) >= 2;
          std::this_thread::yield();
        }
      },
      &copy, &why))
      << why;
  EXPECT_TRUE(overlapped);
  EXPECT_EQ(copy.sha256, sha256_);
}

TEST_F(NetworkDiskCopyTest, AConnectionLostInTheMiddleFailsTheCopyInEitherMode) {
  for (bool aio : {false, true}) {
    SCOPED_TRACE(aio ? "asynchronous" : "synchronous");
    FeatureStateLib_NBD_AIO.store(aio ? &kOn : &kOff);
    ASSERT_TRUE(QelKestorHost::RegisterHostThumbprint("127.0.0.1", host_->GetThumbprint()));
    NetworkDiskCopy copy;
    std::string why;
    EXPECT_FALSE(CopyNetworkDisk(
        NfcToken("ha-nfcssl://"), Scratch() + "/copy.raw",
        [&](uint64_t done, uint64_t) {
          if (done == kPiece) {
            host_->GetNfcService().InjectFault(Testbed::NfcServiceFault::DropMidMessage);
          }
        },
        &copy, &why));
    // With many reads in flight the last pieces may all be answered before the drop, which
    // the close then reports.
    EXPECT_TRUE(why.starts_with("Reading the disk failed: ") ||
                why.starts_with("Closing the disk failed: "))
        << why;
    EXPECT_EQ(copy.capacity, 0u);
  }
}

TEST_F(NetworkDiskCopyTest, NoCopyWithoutTheHostsThumbprintTheDiskOrTheLocalFile) {
  struct Case {
    const char *what;
    std::string thumbprint;  // registered for 127.0.0.1; empty: none
    std::string token;
    std::string file;
    const char *why;  // the reason's beginning
  };
  const Case kCases[] = {
      {"no thumbprint registered", "", NfcToken("ha-nfcssl://"), Scratch() + "/copy.raw",
       "Opening the disk failed: "},
      {"another host's thumbprint", "aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd",
       NfcToken("ha-nfc://"), Scratch() + "/copy.raw", "Opening the disk failed: "},
      {"no such disk", host_->GetThumbprint(), NfcToken("ha-nfcssl://", "[ds1] vm/none.sprx"),
       Scratch() + "/copy.raw", "Opening the disk failed: "},
      {"no directory for the copy", host_->GetThumbprint(), NfcToken("ha-nfc://"),
       Scratch() + "/none/copy.raw", "cannot create "},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    if (!c.thumbprint.empty()) {
      ASSERT_TRUE(QelKestorHost::RegisterHostThumbprint("127.0.0.1", c.thumbprint));
    }
    NetworkDiskCopy copy;
    std::string why;
    EXPECT_FALSE(CopyNetworkDisk(c.token, c.file, nullptr, &copy, &why));
    EXPECT_TRUE(why.starts_with(c.why)) << why;
    EXPECT_EQ(why.find(kSessionId), std::string::npos) << why;
    EXPECT_EQ(copy.capacity, 0u);
  }
}

/* A sink that stops early leaves no read behind: the disk closes and the library stops. */
TEST_F(NetworkDiskCopyTest, ASinkThatStopsEndsTheReadWithNoneOutstanding) {
  FeatureStateLib_NBD_AIO.store(&kOn);
  ASSERT_TRUE(QelKestorHost::RegisterHostThumbprint("127.0.0.1", host_->GetThumbprint()));
  ASSERT_TRUE(Kestor_InitLibrary());
  KestorHandle *handle = nullptr;
  ASSERT_EQ(Kestor_OpenByPath(NfcToken("ha-nfc://").c_str(), OPEN_RDONLY | OPEN_LOCK, 0, &handle),
            KESTOR_SUCCESS);
  std::vector<uint64_t> sectors;
  bool stopped = false;
  EXPECT_EQ(QelKestorHost::ReadDiskThroughRing(
                handle, kDiskSize / 512,
                [&](uint64_t sector, const uint8_t *data, size_t length) {
                  EXPECT_TRUE(std::equal(data, data + length, content_.begin() + sector * 512));
                  sectors.push_back(sector);
                  return sectors.size() < 2;
                },
                &stopped),
            KESTOR_SUCCESS);
  EXPECT_TRUE(stopped);
  EXPECT_EQ(sectors, (std::vector<uint64_t>{0, QelKestorHost::kRingPieceSectors}));
  EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
  Kestor_Exit();
}

}  // namespace
