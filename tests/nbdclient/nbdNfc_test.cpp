/*
 * The NFC kinds of the NBD client against the testbed's authentication daemon and NFC service:
 * both modes, every compression type, plain and TLS, the disk database, the disk library's error
 * in the out-value, the local kind, and the service's faults.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "featureState/featureState.h"
#include "nbdTestHost.h"
#include "nbdclient/nbdClientInt.h"
#include "nfclib/nfcCompress.h"
#include "nfclib/nfcGreeting.h"
#include "nfclib/nfcMessage.h"
#include "ssl/sslBinding.h"
#include "support/pinnedThumbprint.h"
#include "testbed/authDaemon.h"

namespace {

using Testbed::NfcServiceFault;

constexpr char kSessionId[] = "52-Sess-4417-secret";
constexpr char kUser[] = "backup";
constexpr char kPassword[] = "Pw-4417-secret";
constexpr uint32_t kDiskSize = 512 * 1024;
constexpr uint32_t kOpenReadOnly = 0x4;

const bool kOn = true;
const bool kOff = false;

/* The codes completion routines got, from any thread. */
struct Completions {
  std::mutex lock;
  std::vector<int32_t> codes;
  static void Done(int32_t code, void *data) {
    auto *self = static_cast<Completions *>(data);
    std::lock_guard<std::mutex> hold(self->lock);
    self->codes.push_back(code);
  }
  std::vector<int32_t> Take() {
    std::lock_guard<std::mutex> hold(lock);
    return codes;
  }
};

class NbdNfcTest : public NbdHostTest {
 protected:
  /* As the host does before it opens a network disk. */
  static void SetUpTestSuite() { SSL_InitLibrary(nullptr, nullptr, false); }
  void SetUp() override {
    NbdHostTest::SetUp();
    previousAio_ = FeatureStateLib_NBD_AIO.load();
    previousNfcLevel_ = NfcSetLogLevel(4);
    host_->GetDaemon().AddSessionId(kSessionId);
    host_->GetDaemon().AddUser(kUser, kPassword);
    MakeDisk(kDiskSize);
  }
  void TearDown() override {
    FeatureStateLib_NBD_AIO.store(previousAio_);
    NfcSetLogLevel(previousNfcLevel_);
    EXPECT_FALSE(LogLines_Mention("4417-secret"));
    EXPECT_FALSE(LogLines_Mention("Memory leak detected"));
    NbdHostTest::TearDown();
  }

  void SetAio(bool on) { FeatureStateLib_NBD_AIO.store(on ? &kOn : &kOff); }
  std::string Token(const std::string &scheme, const std::string &prefix = "",
                    const std::string &login = std::string("!") + kSessionId) {
    return prefix + scheme + kDisk + "@127.0.0.1:" + std::to_string(host_->GetDaemonPort()) +
           login;
  }
  /* Opens with the host's thumbprint registered, as the front end registers it for each disk. */
  NbdErr Open(const std::string &token, NBD_Context **context, uint32_t openFlags = 0,
              KestorError *error = nullptr) {
    EXPECT_TRUE(PinLoopbackThumbprint(host_->GetThumbprint()));
    NBD_DiskInfo info{};
    NbdErr result = NBD_ClientOpen(token.c_str(), 0, openFlags, context, &info, error);
    UnpinLoopbackThumbprint();
    if (result == NBD_ERR_SUCCESS) {
      EXPECT_EQ(info.capacity, kDiskSize);
      EXPECT_EQ(info.sectorSize, 512u);
      EXPECT_EQ(info.capacitySectors, kDiskSize / 512);
    }
    return result;
  }
  NBD_Context *Open(const std::string &token) {
    NBD_Context *context = nullptr;
    EXPECT_EQ(Open(token, &context), NBD_ERR_SUCCESS);
    return context;
  }

  const bool *previousAio_ = nullptr;
  int32_t previousNfcLevel_ = 0;
};

const char *const kPrefixes[] = {"", "ZLIB-", "FASTLZ-", "SKIPZ-"};

TEST_F(NbdNfcTest, EveryModeAndCompressionReadsAndWritesTheSameBytes) {
  constexpr uint32_t kPiece = 48 * 1024;  // two entries each, not all pieces full
  Bytes written = DiskBytes();
  uint32_t round = 0;
  for (const char *scheme : {"ha-nfc://", "ha-nfcssl://"}) {
    for (bool aio : {false, true}) {
      for (const char *prefix : kPrefixes) {
        SCOPED_TRACE(std::string(prefix) + scheme + (aio ? " async" : " sync"));
        SetAio(aio);
        NBD_Context *context = Open(Token(scheme, prefix));
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(context->ops->isAsync(context), aio);
        // Many reads outstanding at once, each scattered into two entries.
        Bytes got(kDiskSize, 0xEE);
        Completions completions;
        std::vector<IOVecEntry> entries;
        uint32_t count = 0;
        for (uint32_t at = 0; at < kDiskSize; at += kPiece, count++) {
          uint32_t length = std::min(kPiece, kDiskSize - at);
          IOVecEntry pair[] = {{got.data() + at, 512}, {got.data() + at + 512, length - 512}};
          size_t before = completions.Take().size();
          ASSERT_EQ(NBD_ClientReadvAsync(context, at / 512, 2, pair, nullptr,
                                         Completions::Done, &completions),
                    NBD_ERR_ASYNC);
          if (!aio) {
            EXPECT_EQ(completions.Take().size(), before + 1);  // called before the return
          }
        }
        EXPECT_EQ(NBD_ClientWait(context, nullptr), NBD_ERR_SUCCESS);
        EXPECT_EQ(completions.Take(), std::vector<int32_t>(count, NBD_ERR_SUCCESS));
        EXPECT_TRUE(got == written);
        // Writes of two entries at a place of their own per round, then sync and read back.
        Bytes data(3 * 16384);
        for (size_t i = 0; i < data.size(); i++) {
          data[i] = static_cast<uint8_t>((i % 251 == 0 ? 0 : i * 7) + round);
        }
        uint64_t sector = (round % 8) * (data.size() / 512);
        IOVecEntry halves[] = {{data.data(), 16384}, {data.data() + 16384, 2 * 16384}};
        KestorError error = 1;
        EXPECT_EQ(NBD_ClientWritev(context, sector, 2, halves, &error), NBD_ERR_SUCCESS);
        EXPECT_EQ(error, KESTOR_SUCCESS);
        EXPECT_EQ(NBD_ClientSync(context, &error, nullptr, nullptr), NBD_ERR_SUCCESS);
        std::copy(data.begin(), data.end(), written.begin() + static_cast<ptrdiff_t>(sector * 512));
        EXPECT_TRUE(Read(context, sector, data.size(), NBD_ERR_SUCCESS) == data);
        EXPECT_EQ(NBD_ClientClose(context, &error), NBD_ERR_SUCCESS);
        EXPECT_TRUE(DiskBytes() == written);
        round++;
      }
    }
  }
}

TEST_F(NbdNfcTest, AsynchronousModeNeedsTheSwitchAndAServerNfcVersion) {
  struct Case {
    const char *what;
    bool aio;
    uint32_t version;
    std::string token;
    bool async;
  };
  const Case kCases[] = {
      {"switch off", false, 3, Token("zela-nfcssl://"), false},
      {"switch on", true, 3, Token("zela-nfcssl://"), true},
      {"no server version", true, 0, Token("zela-nfcssl://"), false},
      {"user login", true, 3, Token("zela-nfc://", "", std::string("?") + kUser + "/" + kPassword),
       true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    SetAio(c.aio);
    host_->GetNfcService().SetVersion(c.version);
    NBD_Context *context = Open(c.token);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->ops->isAsync(context), c.async);
    EXPECT_TRUE(Read(context, 8, 4096, NBD_ERR_SUCCESS) == Slice(4096, 4096));
    EXPECT_EQ(NBD_ClientClose(context, nullptr), NBD_ERR_SUCCESS);
  }
}

TEST_F(NbdNfcTest, DiskDatabaseInBothModes) {
  for (bool aio : {false, true}) {
    SCOPED_TRACE(aio ? "async" : "sync");
    SetAio(aio);
    MakeDisk(content_.size());  // the last round's entries live in the descriptor
    NBD_Context *context = Open(Token("ha-nfc://"));
    ASSERT_NE(context, nullptr);
    char **keys = reinterpret_cast<char **>(context);
    EXPECT_EQ(NBD_ClientDDBEnum(context, &keys), NBD_ERR_KESTOR);
    EXPECT_EQ(keys, nullptr);
    EXPECT_EQ(NBD_ClientDDBSet(context, "ddb.uuid", "60 00 c2"), NBD_ERR_SUCCESS);
    EXPECT_EQ(NBD_ClientDDBSet(context, "ddb.adapterType", "lsilogic"), NBD_ERR_SUCCESS);
    char *value = nullptr;
    EXPECT_EQ(NBD_ClientDDBGet(context, "ddb.uuid", &value), NBD_ERR_SUCCESS);
    EXPECT_STREQ(value, "60 00 c2");
    free(value);
    EXPECT_EQ(NBD_ClientDDBGet(context, "ddb.none", &value), NBD_ERR_SUCCESS);
    EXPECT_EQ(value, nullptr);
    ASSERT_EQ(NBD_ClientDDBEnum(context, &keys), NBD_ERR_SUCCESS);
    ASSERT_NE(keys, nullptr);
    EXPECT_STREQ(keys[0], "ddb.adapterType") << "in the order of the keys";
    EXPECT_STREQ(keys[1], "ddb.uuid");
    EXPECT_EQ(keys[2], nullptr);
    for (char **key = keys; *key != nullptr; key++) {
      free(*key);
    }
    free(keys);
    EXPECT_EQ(NBD_ClientClose(context, nullptr), NBD_ERR_SUCCESS);
  }
}

TEST_F(NbdNfcTest, TheDiskLibrarysErrorReachesTheOutValue) {
  for (bool aio : {false, true}) {
    SCOPED_TRACE(aio ? "async" : "sync");
    SetAio(aio);
    NBD_Context *context = nullptr;
    ASSERT_EQ(Open(Token("ha-nfcssl://"), &context, kOpenReadOnly), NBD_ERR_SUCCESS);
    Bytes data(4096);
    IOVecEntry entry = {data.data(), data.size()};
    KestorError error = 0;
    EXPECT_EQ(NBD_ClientWritev(context, 0, 1, &entry, &error), NBD_ERR_KESTOR);
    EXPECT_EQ(error, 6u);  // RDONLY
    error = 0;
    EXPECT_EQ(NBD_ClientReadv(context, kDiskSize / 512 - 1, 1, &entry, &error), NBD_ERR_KESTOR);
    EXPECT_EQ(error, 17u);  // OUTOFRANGE
    Completions completions;
    error = 0;
    EXPECT_EQ(NBD_ClientReadvAsync(context, kDiskSize / 512 - 1, 1, &entry, &error,
                                   Completions::Done, &completions),
              NBD_ERR_ASYNC);
    EXPECT_EQ(NBD_ClientWait(context, nullptr), NBD_ERR_SUCCESS);
    EXPECT_EQ(completions.Take(), std::vector<int32_t>{NBD_ERR_KESTOR});
    EXPECT_EQ(error, 17u);
    EXPECT_EQ(NBD_ClientClose(context, nullptr), NBD_ERR_SUCCESS);
  }
}

TEST_F(NbdNfcTest, FailedConnectsAndOpensLeaveNothingOpen) {
  struct Case {
    const char *what;
    std::string token;
    NbdErr result;
    const char *logLine;
  };
  const Case kCases[] = {
      {"unknown session id", Token("ha-nfc://", "", "!52-other-4417-secret"),
       NBD_ERR_NETWORK_CONNECT, "NBD_ClientOpen: Couldn't connect to 127.0.0.1:"},
      {"wrong password", Token("ha-nfcssl://", "", "?backup/x-4417-secret"),
       NBD_ERR_NETWORK_CONNECT, "NBD_ClientOpen: Couldn't connect to 127.0.0.1:"},
      {"no such disk", "ha-nfc://[ds1] vm/none.sprx@127.0.0.1:" +
                           std::to_string(host_->GetDaemonPort()) + "!" + kSessionId,
       NBD_ERR_GENERIC, "Opening file [ds1] vm/none.sprx (ha-nfc://[ds1] vm/none.sprx@127.0.0.1:"},
  };
  for (bool aio : {false, true}) {
    for (const Case &c : kCases) {
      SCOPED_TRACE(std::string(c.what) + (aio ? " async" : " sync"));
      SetAio(aio);
      NBD_Context *context = nullptr;
      EXPECT_EQ(Open(c.token, &context), c.result);
      EXPECT_EQ(context, nullptr);
      EXPECT_TRUE(LogLines_Mention(c.logLine));
    }
  }
}

TEST_F(NbdNfcTest, InjectedFaultsGiveErrorsInBothModes) {
  struct Case {
    const char *name;
    NfcServiceFault fault;
    bool aio;
    NbdErr result;
  };
  const Case kCases[] = {
      // A lost connection is a network error, a broken protocol a generic failure.
      {"drop mid-message", NfcServiceFault::DropMidMessage, false, NBD_ERR_NETWORK_CONNECT},
      {"short write", NfcServiceFault::ShortWrite, false, NBD_ERR_NETWORK_CONNECT},
      {"unknown error kind", NfcServiceFault::UnknownErrorKind, false, NBD_ERR_GENERIC},
      {"drop mid-stream", NfcServiceFault::DropMidMessage, true, NBD_ERR_NETWORK_CONNECT},
      {"bad magic", NfcServiceFault::BadMagic, true, NBD_ERR_GENERIC},
      {"unknown operation id", NfcServiceFault::UnknownOpId, true, NBD_ERR_GENERIC},
      {"a reply of type 17", NfcServiceFault::ReplyType17, true, NBD_ERR_GENERIC},
      {"a piece beyond its request", NfcServiceFault::PieceBeyondRequest, true, NBD_ERR_GENERIC},
      {"an error status", NfcServiceFault::ErrorStatus, true, NBD_ERR_GENERIC},
      {"a reply longer than asked", NfcServiceFault::LongerReply, true, NBD_ERR_GENERIC},
      {"a read reply without data", NfcServiceFault::ReadWithoutData, true, NBD_ERR_GENERIC},
  };
  for (const Case &c : kCases) {
    for (const char *prefix : {"", "ZLIB-"}) {
      SCOPED_TRACE(std::string(c.name) + " " + prefix);
      SetAio(c.aio);
      NBD_Context *context = Open(Token("ha-nfcssl://", prefix));
      ASSERT_NE(context, nullptr);
      ASSERT_EQ(context->ops->isAsync(context), c.aio);
      host_->GetNfcService().InjectFault(c.fault);
      Bytes got(65536);
      IOVecEntry entry = {got.data(), got.size()};
      EXPECT_EQ(NBD_ClientReadv(context, 0, 1, &entry, nullptr), c.result);
      NBD_ClientClose(context, nullptr);  // whatever it says, nothing is left behind
    }
  }
}

TEST_F(NbdNfcTest, LocalKindGreetsTheDirectEndpointAndStaysSynchronous) {
  SetAio(true);
  NbdConnection parsed{};
  parsed.kind = NBD_KIND_LOCAL_NFC;
  parsed.compression = NFC_COMPRESSION_FASTLZ;
  parsed.path = kDisk;
  parsed.host = "localhost";
  parsed.port = host_->GetDirectPort();
  NBD_Context *context = nullptr;
  NBD_DiskInfo info{};
  ASSERT_EQ(NbdClientOpenParsed(&parsed, "local", 0, 0, &context, &info, nullptr),
            NBD_ERR_SUCCESS);
  EXPECT_EQ(info.capacity, kDiskSize);
  EXPECT_FALSE(context->ops->isAsync(context));
  EXPECT_TRUE(Read(context, 0, kDiskSize, NBD_ERR_SUCCESS) == content_);
  EXPECT_EQ(NBD_ClientClose(context, nullptr), NBD_ERR_SUCCESS);
  // Greeting texts the server does not know: no session.
  Nfc_SetLocalGreetings("another-client", nullptr);
  LogLines_Clear();
  EXPECT_EQ(NbdClientOpenParsed(&parsed, "local", 0, 0, &context, &info, nullptr),
            NBD_ERR_NETWORK_CONNECT);
  Nfc_SetLocalGreetings(kNfcDefaultClientGreeting, nullptr);
  EXPECT_TRUE(LogLines_Mention("Failed to connect: 1\n"));
  EXPECT_TRUE(LogLines_Mention("NBD_ClientOpen: Couldn't connect to "));
}

}  // namespace
