/*
 * Drives a testbed NFC service with raw protocol messages over a socket pair and checks the
 * replies, the error codes and the bytes that end up in the disk files. The fixture writes a 256
 * KiB flat disk with known content into a scratch directory, and each session runs the service's
 * serve loop on a thread of its own while the test plays the client. Replies are read in the order
 * of the requests, so each test has to drain the bulk data of one reply before it looks for the
 * next message. A refusal takes one of two forms: either a probe afterwards still gets its answer,
 * or the stream is at its end. Checks of the extent file show whether a write took effect.
 */
#include "testbed/nfcService.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nfcPeer.h"
#include "nfclib/nfcCompress.h"
#include "nfclib/nfcGreeting.h"
#include "support/stateDir.h"
#include "testbed/hostStream.h"
#include "testbed/hostedDisk.h"

namespace {

namespace fs = std::filesystem;
using NfcPeer::ErrorReply;
using NfcPeer::Msg;
using NfcPeer::ReceiveError;
using NfcPeer::WithNul;
using Testbed::NfcServeOptions;
using Testbed::NfcService;
using Testbed::NfcServiceFault;

constexpr char kDiskPath[] = "[ds1] vm/disk.sprx";
constexpr size_t kRegion = 64 * 1024;
/* The disk's regions: zeros, a repeated pattern, random bytes, random sectors between zeros. */
constexpr uint64_t kZeros = 0;
constexpr uint64_t kPattern = kRegion;
constexpr uint64_t kRandom = 2 * kRegion;
constexpr uint64_t kMixed = 3 * kRegion;
// Four regions make 262144 bytes, which is 512 sectors of 512 bytes.
constexpr uint64_t kDiskSize = 4 * kRegion;

/* One session served on a thread over a socket pair; the client end is the test's. */
class Session {
 public:
  // The service is captured by reference and must outlive the session. The options are captured by
  // value because callers such as Greeted() pass a local that is gone while the thread still runs.
  Session(NfcService &service, const NfcServeOptions &options) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    client_ = std::make_unique<NfcPeer::Stream>(fds[0]);
    server_ = std::thread([&service, fd = fds[1], options] {
      Testbed::HostStream stream(fd, nullptr);
      service.Serve(stream, options);
    });
  }
  ~Session() {
    // The client end goes first, so that a Serve still waiting for a message can see the end of
    // the stream. Joining first could wait forever.
    client_.reset();
    // The join is required: destroying a std::thread that is still joinable terminates the
    // program.
    server_.join();
  }
  NfcPeer::Stream &operator*() { return *client_; }
  NfcPeer::Stream *operator->() { return client_.get(); }

 private:
  std::unique_ptr<NfcPeer::Stream> client_;
  std::thread server_;
};

// Pads the text with NULs to the 128 bytes of the handshake field. The text must fit: a longer one
// would lengthen the field instead of being cut.
std::string Greeting(const std::string &text) {
  std::string field(128, '\0');
  field.replace(0, text.size(), text);
  return field;
}

std::string Compress(uint32_t type, const std::string &data) {
  std::string out;
  EXPECT_TRUE(NfcPeer::Compress(type, data, &out));
  return out;
}

// `length` is the expanded size that the caller expects. The buffer holds exactly that many bytes,
// and a payload that expands to fewer fails the size check.
std::string Decompress(uint32_t type, const std::string &payload, uint32_t length) {
  std::string out(length, '\0');
  uint32_t size = 0;
  EXPECT_TRUE(NfcFssrvrDecompress(type, payload.data(), static_cast<uint32_t>(payload.size()),
                                  out.data(), length, &size));
  EXPECT_EQ(size, length);
  return out;
}

class NfcServiceTest : public StateDirTest {
 protected:
  void SetUp() override {
    // The base class has to be set up before Scratch() is asked for the directory.
    StateDirTest::SetUp();
    dir_ = Scratch();
    // The fixed seed gives the same bytes in each run, so whether a given read shrinks under
    // compression does not vary between runs.
    std::mt19937 random(7);
    content_.assign(kDiskSize, '\0');
    // The pattern repeats every 7 bytes and so never lines up with sectors. The mixed region
    // alternates 4096 random bytes with 4096 zeros: i = 5000 gives 5000 / 4096 = 1, which is odd,
    // so a zero. A 16384-byte read from its start is therefore half zeros.
    for (size_t i = 0; i < kRegion; i++) {
      content_[kPattern + i] = "kestor-"[i % 7];
      content_[kRandom + i] = static_cast<char>(random());
      content_[kMixed + i] = (i / 4096) % 2 == 0 ? static_cast<char>(random()) : '\0';
    }
    fs::create_directories(dir_ + "/ds1/vm");
    /* A "monolithicFlat" disk: its descriptor and, beside it, the extent with the content. */
    diskFile_ = dir_ + "/ds1/vm/disk.sprx";
    extentFile_ = Testbed::FlatExtentFile(diskFile_);
    WriteFile(extentFile_, content_);
    // The extent's size is given in sectors, 262144 / 512 = 512. The last argument is empty, so
    // the disk starts without disk database entries.
    WriteFile(diskFile_, Testbed::ComposeDescriptor(
                             "monolithicFlat", 1, {{kDiskSize / 512, "FLAT", "disk-flat.sprx"}}, {}));
    // The scratch directory is the parent of the datastores: "[ds1] vm/disk.sprx" stands for
    // ds1/vm/disk.sprx below it.
    service_ = std::make_unique<NfcService>(dir_);
    // Replies held back by the SlowReply fault wait 5 ms here, which keeps those tests quick.
    service_->SetSlowReplyMs(5);
  }
  void TearDown() override {
    // The sessions are locals of the test body, so their threads have been joined by now and none
    // still uses the service.
    service_.reset();
    StateDirTest::TearDown();
  }

  static void WriteFile(const std::string &file, const std::string &content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // A file that cannot be opened reads as an empty string, not as an error.
  static std::string ReadFile(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // `greeted` keeps its default here, so the session starts past the handshake; the direct-session
  // tests set it to false. With an empty token the session serves requests without any
  // credentials.
  std::unique_ptr<Session> Greeted(const std::string &token = "") {
    NfcServeOptions options;
    options.thumbprintToken = token;
    return std::make_unique<Session>(*service_, options);
  }
  /* A greeted session with the disk open (flags as given); the open reply through `geometry`. */
  std::unique_ptr<Session> WithDisk(uint32_t flags = 0, Msg *geometry = nullptr) {
    auto session = Greeted();
    (*session)->Send(NfcPeer::Open(kDiskPath, flags), WithNul(kDiskPath));
    // Waiting for the reply means the open is complete when this returns. A fault injected
    // afterwards can then no longer hit the open reply.
    Msg reply;
    EXPECT_TRUE((*session)->ReceiveMessage(&reply));
    EXPECT_EQ(reply.Type(), 22u);
    if (geometry != nullptr) {
      *geometry = reply;
    }
    return session;
  }
  /* The session still answers: a capability probe gets its reply. */
  static void ExpectServing(NfcPeer::Stream &stream) {
    // The probe needs no open disk. It also shows that the stream is still in step: a stray reply,
    // or bulk bytes the service had left unread, would put something other than type 33 here.
    stream.Send(Msg(33));
    Msg reply;
    ASSERT_TRUE(stream.ReceiveMessage(&reply));
    EXPECT_EQ(reply.Type(), 33u);
  }
  // A plain read: the reply message is followed by exactly `length` raw bytes, which are taken off
  // the stream here so that the next reply can be read.
  static std::string ReadIo(NfcPeer::Stream &stream, uint64_t offset, uint32_t length) {
    stream.Send(NfcPeer::Io(false, offset, length));
    Msg reply;
    EXPECT_TRUE(stream.ReceiveMessage(&reply));
    EXPECT_EQ(reply.Type(), 23u);
    return stream.Receive(length);
  }
  /* An extended read: the read header's compression type and the data as it travelled. */
  static std::string ReadIoEx(NfcPeer::Stream &stream, uint32_t compression, uint64_t offset,
                              uint32_t length, uint32_t *sentType) {
    // For a read, the length is the number of disk bytes wanted and the last argument is 0. For a
    // write they are the payload's size and its size once expanded.
    stream.Send(NfcPeer::IoEx(false, compression, offset, length, 0));
    Msg reply;
    EXPECT_TRUE(stream.ReceiveMessage(&reply));
    EXPECT_EQ(reply.Type(), 46u);
    // A 24-byte header stands between the reply message and the data, with the compression type at
    // offset 4 and the size as sent at offset 16. The type can be 0 although another was asked
    // for.
    std::string header = stream.Receive(24);
    EXPECT_EQ(header.size(), 24u);
    *sentType = NfcPeer::Le32(header, 4);
    uint32_t size = NfcPeer::Le32(header, 16);
    EXPECT_LE(size, length);
    return stream.Receive(size);
  }
  void WaitForNoOpenSessions() {
    // The client can see the end of the stream before the server thread has lowered the count, so
    // the count is polled, 5000 times with 1 ms between, before it is checked.
    for (int i = 0; i < 5000 && service_->GetOpenSessions() != 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(service_->GetOpenSessions(), 0);
  }

  std::string dir_;
  std::string diskFile_;
  std::string extentFile_;
  // The disk's initial content. Tests that write change a copy of their own and compare the extent
  // file with that.
  std::string content_;
  std::unique_ptr<NfcService> service_;
};

/* ---- Greeting ---- */

TEST_F(NfcServiceTest, DirectSessionAcceptsOnlyTheWholeClientGreeting) {
  struct Case {
    const char *name;
    std::string field;
    bool accepted;
  };
  // Byte 40 alone differs from the accepted field, so a comparison of just the first 13 bytes
  // would wrongly let it pass.
  std::string longer = Greeting(kNfcDefaultClientGreeting);
  longer[40] = 'x';
  const Case kCases[] = {
      {"the client text", Greeting(kNfcDefaultClientGreeting), true},
      {"the server's own text", Greeting(kNfcDefaultServerGreeting), false},
      {"same 13 bytes, more after them", longer, false},
      {"empty", Greeting(""), false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    NfcServeOptions options;
    // With `greeted` false the handshake is part of the served session, and message type 0 has to
    // come first.
    options.greeted = false;
    Session session(*service_, options);
    session->Send(Msg(0).SetText(4, c.field));
    if (c.accepted) {
      Msg reply;
      ASSERT_TRUE(session->ReceiveMessage(&reply));
      EXPECT_EQ(reply.Type(), 0u);
      // All 128 bytes are compared, including the NULs that pad the text.
      EXPECT_EQ(std::string(reply.bytes + 4, reply.bytes + 132),
                Greeting(kNfcDefaultServerGreeting));
      ExpectServing(*session);
    } else {
      ErrorReply error = ReceiveError(*session);
      EXPECT_EQ(error.type, 20u);
      EXPECT_EQ(error.kind, 1u);
      EXPECT_EQ(error.code, 1u);  // NFC_HANDSHAKE_FAILED
      EXPECT_TRUE(session->AtEnd());
    }
  }
}

TEST_F(NfcServiceTest, DirectSessionNeedsTheHandshakeFirstAndUsesTheTextsSet) {
  NfcServeOptions options;
  options.greeted = false;
  {
    // This session ends with its block, so its thread is joined before the greetings are changed
    // below.
    Session session(*service_, options);
    session->Send(Msg(33));
    // A request sent before the handshake gets the same code as a wrong greeting, and it ends the
    // session too.
    EXPECT_EQ(ReceiveError(*session).code, 1u);
    EXPECT_TRUE(session->AtEnd());
  }
  service_->SetGreetings("other-client", "other-server");
  Session session(*service_, options);
  session->Send(Msg(0).SetText(4, Greeting("other-client")));
  Msg reply;
  ASSERT_TRUE(session->ReceiveMessage(&reply));
  EXPECT_EQ(std::string(reply.bytes + 4, reply.bytes + 132), Greeting("other-server"));
}

TEST_F(NfcServiceTest, DaemonSessionChecksTheThumbprintToken) {
  struct Case {
    const char *name;
    std::string expected;
    // Separate from `sent`, because leaving the credentials message out is a different case from
    // sending one with a wrong or empty token.
    bool sendCredentials;
    std::string sent;
    bool accepted;
  };
  const Case kCases[] = {
      {"token repeated", "3f2a9c", true, "3f2a9c", true},
      {"token differs", "3f2a9c", true, "3f2a9d", false},
      {"token left out", "3f2a9c", false, "", false},
      {"no token, none sent", "", false, "", true},
      {"no token, one sent anyway", "", true, "3f2a9c", false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    auto session = Greeted(c.expected);
    if (c.sendCredentials) {
      (*session)->Send(Msg(43).SetText(4, c.sent));
    }
    if (c.accepted) {
      // Accepted credentials get no reply of their own: the first message to come back is already
      // the probe's.
      ExpectServing(**session);
    } else {
      // Without credentials the service has nothing to judge yet, so a request is sent in their
      // place and draws the refusal.
      if (!c.sendCredentials) {
        (*session)->Send(Msg(33));
      }
      ErrorReply error = ReceiveError(**session);
      EXPECT_EQ(error.type, 20u);
      EXPECT_EQ(error.code, 11u);  // NFC_NO_PERMISSION
      EXPECT_TRUE((*session)->AtEnd());
    }
  }
}

TEST_F(NfcServiceTest, CapabilityAndVersionFollowTheServerVersion) {
  struct Case {
    uint32_t version;
    uint8_t capability;
  };
  // The capability byte is a flag and not the version itself: version 7 gives 1, just as version 3
  // does, and version 0 gives 0.
  const Case kCases[] = {{3, 1}, {7, 1}, {0, 0}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.version);
    service_->SetVersion(c.version);
    auto session = Greeted();
    (*session)->Send(Msg(33));
    Msg reply;
    ASSERT_TRUE((*session)->ReceiveMessage(&reply));
    EXPECT_EQ(reply.Get8(16), c.capability);
    (*session)->Send(Msg(51).Set32(4, 1));
    if (c.version != 0) {
      ASSERT_TRUE((*session)->ReceiveMessage(&reply));
      EXPECT_EQ(reply.Type(), 51u);
      EXPECT_EQ(reply.Get32(4), c.version);
    } else {
      // At version 0 the version request is refused, but the session goes on, unlike after a
      // failed handshake.
      EXPECT_EQ(ReceiveError(**session).code, 20u);  // NFC_NOT_SUPPORTED
      ExpectServing(**session);
    }
  }
}

/* ---- Disks ---- */

TEST_F(NfcServiceTest, OpenGivesTheGeometryAndIoRoundTrips) {
  Msg geometry;
  auto session = WithDisk(0, &geometry);
  NfcPeer::Stream &stream = **session;
  // The open reply carries the capacity in bytes at offset 4, the sector size at 12, and
  // cylinders, heads and sectors at 16, 20 and 24.
  EXPECT_EQ(geometry.Get64(4), kDiskSize);
  EXPECT_EQ(geometry.Get32(12), 512u);
  // Held in 64 bits so that the product below cannot wrap at 32.
  uint64_t cylinders = geometry.Get32(16), heads = geometry.Get32(20), sectors = geometry.Get32(24);
  EXPECT_GE(cylinders, 1u);
  EXPECT_GE(heads, 1u);
  EXPECT_GE(sectors, 1u);
  // The geometry may cover less than the disk but must not reach beyond it.
  EXPECT_LE(cylinders * heads * sectors * 512, kDiskSize);

  EXPECT_EQ(ReadIo(stream, 0, 512), content_.substr(0, 512));
  // Neither the offset nor the length is a multiple of 512, so reads need not be aligned to
  // sectors. The next read ends exactly at the last byte of the disk.
  EXPECT_EQ(ReadIo(stream, kRandom + 100, 5000), content_.substr(kRandom + 100, 5000));
  EXPECT_EQ(ReadIo(stream, kDiskSize - 512, 512), content_.substr(kDiskSize - 512));

  std::string data(3000, 'w');
  // The write covers bytes 65543 to 68542, so it starts and ends inside a sector. The rest of
  // those two sectors must keep its content, which the comparison of the whole file checks.
  stream.Send(NfcPeer::Io(true, kPattern + 7, 3000), data);
  Msg reply;
  ASSERT_TRUE(stream.ReceiveMessage(&reply));
  EXPECT_EQ(reply.Type(), 23u);
  EXPECT_EQ(ReadIo(stream, kPattern + 7, 3000), data);
  std::string expected = content_;
  expected.replace(kPattern + 7, 3000, data);
  // The disk is still open, so the data has to be in the file before the close. Comparing to a
  // bool keeps a failure from printing two 256 KiB strings.
  EXPECT_TRUE(ReadFile(extentFile_) == expected);

  stream.Send(Msg(24));
  ASSERT_TRUE(stream.ReceiveMessage(&reply));
  EXPECT_EQ(reply.Type(), 24u);
  stream.Send(NfcPeer::Io(false, 0, 512));
  EXPECT_EQ(ReceiveError(stream).code, 2u) << "no disk is open after the close";
  /* A closed session may open again. */
  stream.Send(NfcPeer::Open(kDiskPath), WithNul(kDiskPath));
  ASSERT_TRUE(stream.ReceiveMessage(&reply));
  EXPECT_EQ(reply.Type(), 22u);
}

TEST_F(NfcServiceTest, ExtendedReadsAreCompressedOnlyWhenThatIsSmaller) {
  struct Case {
    uint32_t type;
    uint64_t offset;
    uint32_t length;
    bool compressed;
  };
  // Data travels raw, as type 0, when compression does not make it smaller. Type 3 shrinks reads
  // that contain zeros but not the repeated pattern, which types 1 and 2 do shrink. The 70000-byte
  // read starts at 65539 and runs into the random region: 65533 pattern bytes and 4467 random
  // ones, still smaller overall.
  const Case kCases[] = {
      {0, kPattern, 8192, false},     {1, kZeros, 65536, true},     {1, kPattern, 8192, true},
      {1, kRandom, 8192, false},      {1, kMixed, 16384, true},     {2, kZeros, 65536, true},
      {2, kPattern + 3, 70000, true}, {2, kRandom, 4096, false},    {2, kMixed, 16384, true},
      {3, kZeros, 65536, true},       {3, kMixed, 16384, true},     {3, kRandom, 4096, false},
      {3, kPattern, 4096, false},     {1, kRandom + 1, 100, false}, {2, kRandom, 150, false},
  };
  auto session = WithDisk();
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "type " << c.type << " offset " << c.offset << " length " << c.length);
    uint32_t sentType = 99;
    std::string data = ReadIoEx(**session, c.type, c.offset, c.length, &sentType);
    std::string expected = content_.substr(c.offset, c.length);
    if (c.compressed) {
      EXPECT_EQ(sentType, c.type);
      EXPECT_LT(data.size(), c.length);
      EXPECT_EQ(Decompress(c.type, data, c.length), expected);
    } else {
      EXPECT_EQ(sentType, 0u);
      EXPECT_EQ(data, expected);
    }
  }
}

TEST_F(NfcServiceTest, ExtendedWritesAreDecompressedInEveryType) {
  // Zeros with nine bytes of text at every 3000th position, so that each of the three compression
  // types makes the data smaller.
  std::string data(20000, '\0');
  for (size_t i = 0; i < data.size(); i += 3000) {
    data.replace(i, 9, "nine-byte");
  }
  auto session = WithDisk();
  NfcPeer::Stream &stream = **session;
  std::string expected = content_;
  for (uint32_t type = 0; type <= 3; type++) {
    SCOPED_TRACE(type);
    // The first byte differs for each type, so a write that did nothing cannot pass on the data of
    // the one before.
    data[0] = static_cast<char>('0' + type);
    std::string payload = type == 0 ? data : Compress(type, data);
    // Raw data may be as long as the original, hence the limit of 20001 for type 0; compressed
    // data must be strictly shorter than 20000.
    ASSERT_LT(payload.size(), type == 0 ? data.size() + 1 : data.size());
    // The writes overlap: each starts 1000 bytes after the last and covers 20000. The file is
    // right only if they were applied in this order, as they are to `expected`.
    uint64_t offset = kRandom + type * 1000;
    stream.Send(NfcPeer::IoEx(true, type, offset, static_cast<uint32_t>(payload.size()),
                              static_cast<uint32_t>(data.size())),
                payload);
    Msg reply;
    ASSERT_TRUE(stream.ReceiveMessage(&reply));
    EXPECT_EQ(reply.Type(), 46u);
    expected.replace(offset, data.size(), data);
    EXPECT_EQ(ReadIo(stream, offset, static_cast<uint32_t>(data.size())), data);
  }
  EXPECT_TRUE(ReadFile(extentFile_) == expected);
}

TEST_F(NfcServiceTest, ExtendedWritesWithBadPayloadsChangeNothing) {
  std::string data(8192, 'a');
  for (size_t i = 0; i < data.size(); i += 7) {
    data[i] = static_cast<char>('a' + i % 23);
  }
  std::string zlib = Compress(1, data);
  std::string truncated = zlib.substr(0, zlib.size() / 2);
  // A valid stream that expands to 4096 bytes. Only the 8192 announced with it makes it wrong.
  std::string shortStream = Compress(1, data.substr(0, 4096));
  struct Case {
    const char *name;
    uint32_t type;
    std::string payload;
    uint32_t uncompressed;
    uint32_t code;
  };
  // Raw data of the wrong length is an invalid argument, 19; a payload that does not expand to the
  // announced size is 21; an unknown type is 20. The last case has matching sizes, so that only
  // its type is at fault.
  const Case kCases[] = {
      {"raw data shorter than the length", 0, data.substr(0, 100), 8192, 19},
      {"not a zlib stream", 1, std::string(64, '\x55'), 8192, 21},
      {"zlib cut in half", 1, truncated, 8192, 21},
      {"zlib expanding short", 1, shortStream, 8192, 21},
      {"FastLZ garbage", 2, std::string(64, '\xff'), 8192, 21},
      {"SkipZ of another length", 3, Compress(3, data.substr(0, 4000)), 8192, 21},
      {"unknown type", 9, data.substr(0, 100), 100, 20},
  };
  auto session = WithDisk();
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    (*session)->Send(NfcPeer::IoEx(true, c.type, kZeros, static_cast<uint32_t>(c.payload.size()),
                                   c.uncompressed),
                     c.payload);
    ErrorReply error = ReceiveError(**session);
    EXPECT_EQ(error.type, 20u);
    EXPECT_EQ(error.kind, 1u);
    EXPECT_EQ(error.code, c.code);
    EXPECT_FALSE(error.text.empty());
    // The service must take the whole payload off the stream even when it refuses it. Bytes left
    // over would be read as the next message.
    ExpectServing(**session);
  }
  // The writes aimed at the zero region, and the source data has no zero byte, so even a partly
  // stored expansion would show up here.
  EXPECT_TRUE(ReadFile(extentFile_) == content_);
}

/* ---- Disk database ---- */

TEST_F(NfcServiceTest, DiskDatabaseSetGetAndListThroughTheDescriptor) {
  auto session = WithDisk();
  NfcPeer::Stream &stream = **session;
  auto set = [&stream](const std::string &key, const std::string &value) {
    // Key and value travel as two NUL-terminated texts, and the length in the message counts both
    // NULs.
    std::string payload = WithNul(key) + WithNul(value);
    stream.Send(Msg(30).Set32(4, static_cast<uint32_t>(payload.size())), payload);
    Msg reply;
    ASSERT_TRUE(stream.ReceiveMessage(&reply));
    EXPECT_EQ(reply.Type(), 30u);
  };
  // Types 29 and 42 both look up a key, and the reply repeats the type of the request. Its length
  // counts the value's NUL, so an empty value has length 1 and a missing key has 0.
  auto get = [&stream](uint32_t type, const std::string &key) {
    stream.Send(Msg(type).Set32(4, static_cast<uint32_t>(key.size() + 1)), WithNul(key));
    Msg reply;
    EXPECT_TRUE(stream.ReceiveMessage(&reply));
    EXPECT_EQ(reply.Type(), type);
    return stream.Receive(reply.Get32(4));
  };
  auto list = [&stream] {
    stream.Send(Msg(28));
    Msg reply;
    EXPECT_TRUE(stream.ReceiveMessage(&reply));
    EXPECT_EQ(reply.Type(), 28u);
    return stream.Receive(reply.Get32(4));
  };
  EXPECT_EQ(list(), "") << "the descriptor has no entries yet";
  set("uuid", "60 00 C2 91");
  set("geometry.cylinders", "16");
  set("uuid", "60 00 C2 92 \"quoted\"");
  set("adapterType", "");
  // "uuid" was set twice but is listed once: the second value replaced the first.
  EXPECT_EQ(list(), WithNul("adapterType") + WithNul("geometry.cylinders") + WithNul("uuid"))
      << "in the order of the keys";
  EXPECT_EQ(get(29, "uuid"), WithNul("60 00 C2 92 \"quoted\""));
  EXPECT_EQ(get(42, "geometry.cylinders"), WithNul("16"));
  EXPECT_EQ(get(29, "adapterType"), WithNul(""));
  EXPECT_EQ(get(29, "missing"), "") << "a missing key has the length 0";
  /* The close writes them into the descriptor; there is no side file. */
  stream.Send(Msg(24));
  Msg reply;
  ASSERT_TRUE(stream.ReceiveMessage(&reply));
  EXPECT_EQ(reply.Type(), 24u);
  std::string descriptor = ReadFile(diskFile_);
  // Each key gets the prefix "ddb.", and the quotes inside a value are written as they are,
  // without escapes.
  EXPECT_NE(descriptor.find("#DDB\n\nddb.adapterType = \"\"\nddb.geometry.cylinders = \"16\"\n"
                            "ddb.uuid = \"60 00 C2 92 \"quoted\"\"\n"),
            std::string::npos)
      << descriptor;
  EXPECT_FALSE(fs::exists(diskFile_ + ".ddb"));

  /* Another session of the same disk reads the same database. */
  auto other = WithDisk();
  (*other)->Send(Msg(29).Set32(4, 5), WithNul("uuid"));
  ASSERT_TRUE((*other)->ReceiveMessage(&reply));
  EXPECT_EQ((*other)->Receive(reply.Get32(4)), WithNul("60 00 C2 92 \"quoted\""));
}

TEST_F(NfcServiceTest, DiskDatabaseRequestsThatAreNotTextsAreRefused) {
  struct Case {
    const char *name;
    uint32_t type;
    std::string payload;
  };
  // The lengths sent match the payloads, so the service can read each one whole and carry on. Even
  // the length 0 leaves the session running here, whereas a disk name of length 0 ends it.
  const Case kCases[] = {
      {"get without NUL", 29, "uuid"},
      {"get with two texts", 29, WithNul("a") + WithNul("b")},
      {"get of nothing", 29, ""},
      {"set of a key alone", 30, WithNul("uuid")},
      {"set with three texts", 30, WithNul("a") + WithNul("b") + WithNul("c")},
      {"set without the last NUL", 30, WithNul("a") + "b"},
      {"set of a key with a blank", 30, WithNul("a b") + WithNul("v")},
      {"set of a value with a line break", 30, WithNul("a") + WithNul("1\n2")},
  };
  auto session = WithDisk();
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    (*session)->Send(Msg(c.type).Set32(4, static_cast<uint32_t>(c.payload.size())), c.payload);
    ErrorReply error = ReceiveError(**session);
    EXPECT_EQ(error.type, 20u);
    EXPECT_EQ(error.code, 19u);  // NFC_INVALID_ARGUMENT
    ExpectServing(**session);
  }
  EXPECT_EQ(ReadFile(diskFile_).find("ddb."), std::string::npos) << "nothing was stored";
}

/* ---- Refusals ---- */

TEST_F(NfcServiceTest, RefusedRequestsGetAnErrorReplyOfTheirKind) {
  fs::create_directories(dir_ + "/ds1/folder.sprx");
  // The path stays inside the datastore as text, and only following the link leads out of it.
  fs::create_symlink("/etc/hostname", dir_ + "/ds1/vm/link.sprx");
  fs::create_directories(dir_ + "/ds2");
  WriteFile(dir_ + "/ds1/vm/notes.sprx", "not a disk\n");
  struct Case {
    const char *name;
    bool withDisk;
    uint32_t flags;
    Msg request;
    std::string bulk;
    // The code has to be read together with the kind: a second open gives kind 1 with code 2,
    // while opening a directory gives kind 2 with the same code.
    uint32_t kind;
    uint32_t code;
  };
  auto open = [](const std::string &path) { return NfcPeer::Open(path); };
  // The range cases sit at the limits. A 512-byte read at kDiskSize - 511 ends one byte too far.
  // At UINT64_MAX - 10 the sum of offset and length wraps to 501, which would look like a place
  // inside the disk, so the check must not rely on that sum.
  const Case kCases[] = {
      {"missing disk", false, 0, open("[ds1] vm/none.sprx"), WithNul("[ds1] vm/none.sprx"), 1, 16},
      {"missing datastore", false, 0, open("[ds9] vm/disk.sprx"), WithNul("[ds9] vm/disk.sprx"), 1,
       16},
      {"path climbing out", false, 0, open("[ds1] ../../etc/hostname"),
       WithNul("[ds1] ../../etc/hostname"), 1, 11},
      {"datastore climbing out", false, 0, open("[..] etc/hostname"), WithNul("[..] etc/hostname"),
       1, 19},
      {"link leading out", false, 0, open("[ds1] vm/link.sprx"), WithNul("[ds1] vm/link.sprx"), 1,
       11},
      {"not a datastore path", false, 0, open("/etc/hostname"), WithNul("/etc/hostname"), 1, 19},
      {"a directory", false, 0, open("[ds1] folder.sprx"), WithNul("[ds1] folder.sprx"), 2, 2},
      {"a file, not a disk", false, 0, open(kDiskPath).Set8(16, 1), WithNul(kDiskPath), 1, 20},
      {"no disk the library opens", false, 0, open("[ds1] vm/notes.sprx"),
       WithNul("[ds1] vm/notes.sprx"), 0, 15},
      {"a second open", true, 0, open(kDiskPath), WithNul(kDiskPath), 1, 2},
      {"I/O without a disk", false, 0, NfcPeer::Io(false, 0, 512), "", 1, 2},
      {"read past the end", true, 0, NfcPeer::Io(false, kDiskSize - 511, 512), "", 0, 17},
      {"read at a huge offset", true, 0, NfcPeer::Io(false, UINT64_MAX - 10, 512), "", 0, 17},
      {"extended read past the end", true, 0, NfcPeer::IoEx(false, 1, kDiskSize, 1, 0), "", 0, 17},
      {"write past the end", true, 0, NfcPeer::Io(true, kDiskSize - 1, 2), "xy", 0, 17},
      {"write to a read-only open", true, 4, NfcPeer::Io(true, 0, 2), "xy", 0, 6},
      {"extended write to a read-only open", true, 4, NfcPeer::IoEx(true, 0, 0, 2, 2), "xy", 0, 6},
      {"disk database without a disk", false, 0, Msg(28), "", 1, 2},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // The flags matter only to cases that open the disk first; 4 is the flag of a read-only open.
    auto session = c.withDisk ? WithDisk(c.flags) : Greeted();
    (*session)->Send(c.request, c.bulk);
    ErrorReply error = ReceiveError(**session);
    EXPECT_EQ(error.type, 20u);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.code, c.code);
    EXPECT_FALSE(error.text.empty());
    ExpectServing(**session);
  }
  EXPECT_TRUE(ReadFile(extentFile_) == content_);
}

TEST_F(NfcServiceTest, AbsurdLengthsAreRefusedBeforeAnythingIsRead) {
  struct Case {
    const char *name;
    Msg request;
  };
  const Case kCases[] = {
      {"name of 4 GiB", Msg(21).Set32(4, UINT32_MAX)},
      {"name without any byte", Msg(21).Set32(4, 0)},
      {"write of 4 GiB", NfcPeer::Io(true, 0, UINT32_MAX)},
      {"read of 1 GiB", NfcPeer::Io(false, 0, 1u << 30)},
      {"extended read of 4 GiB", NfcPeer::IoEx(false, 1, 0, UINT32_MAX, 0)},
      {"extended write of 4 GiB uncompressed", NfcPeer::IoEx(true, 1, 0, 100, UINT32_MAX)},
      {"extended write far beyond its bound", NfcPeer::IoEx(true, 1, 0, 1u << 30, 4096)},
      {"disk database key of 4 GiB", Msg(29).Set32(4, UINT32_MAX)},
      {"disk database entry of 4 GiB", Msg(30).Set32(4, UINT32_MAX)},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // The request goes out alone, without the data it announces. A service that tried to read that
    // data first would wait, and so would the test.
    auto session = WithDisk();
    (*session)->Send(c.request);
    ErrorReply error = ReceiveError(**session);
    EXPECT_EQ(error.type, 20u);
    // An excessive length gives 19 and not the 17 of a range past the end. It also ends the
    // session, since the announced bytes are not going to be skipped.
    EXPECT_EQ(error.code, 19u);
    EXPECT_TRUE((*session)->AtEnd());
  }
}

TEST_F(NfcServiceTest, MessagesOutOfPlaceEndTheSession) {
  struct Case {
    const char *name;
    Msg request;
    std::string bulk = "";
  };
  // Up to the NUL this is the path of a real disk, so code that stopped there would open it. The
  // NUL is built by count because a "\0" literal would add nothing to the string.
  std::string inner = std::string(kDiskPath) + std::string(1, '\0') + "x";
  const Case kCases[] = {
      {"a handshake after the greeting", Msg(0).SetText(4, kNfcDefaultClientGreeting)},
      {"an unknown type", Msg(99)},
      {"a reply type", Msg(22)},
      {"credentials twice", Msg(43)},
      {"a name with a NUL inside", NfcPeer::Open(inner), WithNul(inner)},
      {"a name without its NUL", NfcPeer::Open(kDiskPath).Set32(4, 3), "[ds"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    auto session = Greeted();
    (*session)->Send(c.request, c.bulk);
    ErrorReply error = ReceiveError(**session);
    EXPECT_EQ(error.type, 20u);
    // Just the kind is checked, not the code; what these cases have in common is that the session
    // ends.
    EXPECT_EQ(error.kind, 1u);
    EXPECT_TRUE((*session)->AtEnd());
  }
}

/* ---- Pings, session end, stop ---- */

TEST_F(NfcServiceTest, PingsAreNeverAnsweredWhereverTheyCome) {
  auto session = Greeted("3f2a9c");
  NfcPeer::Stream &stream = **session;
  // One ping comes before the credentials and one after them; the first must not count as a
  // request made without permission.
  stream.Send(Msg(8));
  stream.Send(Msg(43).SetText(4, "3f2a9c"));
  stream.Send(Msg(8));
  ExpectServing(stream);
  // The probe's reply shows that the messages before it have been handled, so the list starts
  // empty for the part below.
  service_->ClearReceivedTypes();
  /* A request outstanding behind a slow reply, pinged twice meanwhile. */
  service_->InjectFault(NfcServiceFault::SlowReply);
  stream.Send(NfcPeer::Open(kDiskPath), WithNul(kDiskPath));
  stream.Send(Msg(8));
  stream.Send(Msg(8));
  Msg reply;
  ASSERT_TRUE(stream.ReceiveMessage(&reply));
  EXPECT_EQ(reply.Type(), 22u);
  EXPECT_EQ(ReadIo(stream, kRandom, 1024), content_.substr(kRandom, 1024))
      << "the pings left no reply behind";
  // The pings are recorded in the order they arrived, between the open and the read, although
  // nothing was sent back for them.
  EXPECT_EQ(service_->GetReceivedTypes(), (std::vector<uint32_t>{21, 8, 8, 23}));
}

TEST_F(NfcServiceTest, SessionEndAndStopEndTheSession) {
  {
    auto session = WithDisk();
    EXPECT_EQ(service_->GetOpenSessions(), 1);
    (*session)->Send(Msg(4).Set32(4, 0));
    // The end message gets no reply; the stream simply ends.
    EXPECT_TRUE((*session)->AtEnd());
  }
  WaitForNoOpenSessions();
  auto first = Greeted();
  auto second = Greeted();
  // The probes make sure that both sessions are really being served before Stop() is called, since
  // their threads may start late.
  ExpectServing(**first);
  ExpectServing(**second);
  service_->Stop();
  EXPECT_TRUE((*first)->AtEnd());
  EXPECT_TRUE((*second)->AtEnd());
  WaitForNoOpenSessions();
  // The count includes sessions that have ended: one from the block above and the two that were
  // stopped.
  EXPECT_EQ(service_->GetSessionCount(), 3);
}

/* ---- Faults ---- */

TEST_F(NfcServiceTest, InjectedFaultsActOnTheNextReplyTheyFit) {
  struct Case {
    const char *name;
    NfcServiceFault fault;
    Msg request;
    std::string bulk;
    std::function<void(NfcPeer::Stream &, const std::string &content)> check;
  };
  auto atEnd = [](NfcPeer::Stream &stream) { EXPECT_TRUE(stream.AtEnd()); };
  const Case kCases[] = {
      {"drop mid-message", NfcServiceFault::DropMidMessage, Msg(33), "",
       [&](NfcPeer::Stream &stream, const std::string &) {
         // A reply message is 264 bytes long and breaks off after half of them. Receive() returns
         // what came before the end of the stream.
         EXPECT_EQ(stream.Receive(264).size(), 132u);
       }},
      {"short write of a read", NfcServiceFault::ShortWrite, NfcPeer::Io(false, kRandom, 4096), "",
       [&](NfcPeer::Stream &stream, const std::string &content) {
         std::string bytes = stream.Receive(264 + 4096);
         // The reply message arrives whole, and only the data is halved, from 4096 bytes to 2048.
         ASSERT_EQ(bytes.size(), 264u + 2048u);
         EXPECT_EQ(bytes.substr(264), content.substr(kRandom, 2048));
       }},
      {"short write of an extended read", NfcServiceFault::ShortWrite,
       NfcPeer::IoEx(false, 3, kRandom, 4096, 0), "",
       [&](NfcPeer::Stream &stream, const std::string &) {
         // The random data travels raw although type 3 was asked for, so the size is exactly 264 +
         // 24 + 2048 bytes.
         EXPECT_EQ(stream.Receive(264 + 24 + 4096).size(), 264u + 24u + 2048u);
       }},
      {"slow reply", NfcServiceFault::SlowReply, NfcPeer::Io(false, kRandom, 64), "",
       [&](NfcPeer::Stream &stream, const std::string &content) {
         EXPECT_EQ(stream.Receive(264 + 64).substr(264), content.substr(kRandom, 64));
         ExpectServing(stream);
       }},
      {"unknown error kind", NfcServiceFault::UnknownErrorKind, NfcPeer::Io(true, 0, 4), "abcd",
       [&](NfcPeer::Stream &stream, const std::string &) {
         ErrorReply error = ReceiveError(stream);
         EXPECT_EQ(error.type, 20u);
         // The write would succeed without the fault. With it the client gets a kind that the
         // refusals tested above do not use, and the session goes on.
         EXPECT_EQ(error.kind, 7u);
         EXPECT_FALSE(error.text.empty());
         ExpectServing(stream);
       }},
      {"oversized extended read header", NfcServiceFault::OversizedLength,
       NfcPeer::IoEx(false, 0, kRandom, 4096, 0), "",
       [&](NfcPeer::Stream &stream, const std::string &) {
         std::string bytes = stream.Receive(264 + 24);
         ASSERT_EQ(bytes.size(), 264u + 24u);
         // The size in the read header exceeds the 4096 bytes asked for, and no data follows it.
         EXPECT_GT(NfcPeer::Le32(bytes, 264 + 16), 4096u);
         atEnd(stream);
       }},
      {"oversized list length", NfcServiceFault::OversizedLength, Msg(28), "",
       [&](NfcPeer::Stream &stream, const std::string &) {
         Msg reply;
         ASSERT_TRUE(stream.ReceiveMessage(&reply));
         EXPECT_EQ(reply.Type(), 28u);
         EXPECT_EQ(reply.Get32(4), UINT32_MAX);
         atEnd(stream);
       }},
      {"oversized error text, waiting past a reply without a length",
       NfcServiceFault::OversizedLength, Msg(33), "",
       [&](NfcPeer::Stream &stream, const std::string &) {
         Msg reply;
         ASSERT_TRUE(stream.ReceiveMessage(&reply));
         EXPECT_EQ(reply.Type(), 33u);
         // The capability reply has no length to falsify, so the fault stays pending. Reading one
         // byte at the very end of the disk draws an error reply, whose text length at offset 12
         // is the next one that fits.
         stream.Send(NfcPeer::Io(false, kDiskSize, 1));
         ASSERT_TRUE(stream.ReceiveMessage(&reply));
         EXPECT_EQ(reply.Type(), 20u);
         EXPECT_EQ(reply.Get32(12), UINT32_MAX);
         atEnd(stream);
       }},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    auto session = WithDisk();
    // Injected only after WithDisk() has read the open reply, so that the fault meets the request
    // of the case and not the open.
    service_->InjectFault(c.fault);
    (*session)->Send(c.request, c.bulk);
    c.check(**session, content_);
  }
  EXPECT_TRUE(ReadFile(extentFile_) == content_) << "the refused write was not made";
}

TEST_F(NfcServiceTest, GetDiskFileKeepsPathsInsideTheDatastore) {
  struct Case {
    const char *path;
    std::string file;
  };
  // The path is resolved as text, so "ds2" and "a" need not exist. The limit is the directory that
  // holds the datastores: one ".." from ds1 may reach ds2, while two climb out and give an empty
  // string. Backslashes count as separators, and the blank after the bracket is optional.
  const Case kCases[] = {
      {"[ds1] vm/disk.sprx", dir_ + "/ds1/vm/disk.sprx"},
      {"[ds1]vm\\disk.sprx", dir_ + "/ds1/vm/disk.sprx"},
      {"[ds2] a/./b/../c.sprx", dir_ + "/ds2/a/c.sprx"},
      {"[ds1] ../ds2/c.sprx", dir_ + "/ds2/c.sprx"},
      {"[ds1] ../../c.sprx", ""},
      {"[ds1] /etc/hostname", ""},
      {"[] vm/disk.sprx", ""},
      {"[ds1]", ""},
      {"ds1 vm/disk.sprx", ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(service_->GetDiskFile(c.path), c.file);
  }
}

}  // namespace
