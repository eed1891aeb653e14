/*
 * Checks the client side of the disk, file and disk-database requests against a scripted peer at
 * the other end of the session. A test hands Serve a script that reads the request, checks its
 * fields and answers; it then makes the client call and calls Finish before it relies on what the
 * script did. Most tests share the fixture's session, so a reply left half read would spoil the
 * next exchange, which the closing round trip detects. The fixture also compares the memory budget
 * before and after each test.
 */
#include "nfclib/nfcFssrvr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "nfclib/nfcCompress.h"
#include "nfclib/nfcSession.h"
#include "support/nfcScriptedPeer.h"
#include "support/logLines.h"
#include "testData.h"

namespace {

using NfcScriptedPeer::Bytes;
using NfcScriptedPeer::Peer;
using NfcScriptedPeer::ReadRequest;
using NfcScriptedPeer::Request;
using NfcScriptedPeer::U32;
using NfcScriptedPeer::U64;
using NfcScriptedPeer::WithNul;

// Message types, held in the first 32-bit word of a message. A good reply repeats the type of its
// request, except that an open (21) is answered by 22; an error (20) may answer any of them.
constexpr uint32_t kMsgError = 20;
constexpr uint32_t kMsgOpen = 21;
constexpr uint32_t kMsgOpenReply = 22;
constexpr uint32_t kMsgIo = 23;
constexpr uint32_t kMsgClose = 24;
constexpr uint32_t kMsgDDBList = 28;
constexpr uint32_t kMsgDDBGet = 29;
constexpr uint32_t kMsgDDBSet = 30;
constexpr uint32_t kMsgIoEx = 46;

/* Disk-like data: runs of zero sectors between sectors of repeating text. */
Bytes DiskLike(size_t size) {
  // Sectors 1, 4, 7 and so on stay zero, so 8192 bytes hold 16 sectors of which five are empty.
  // The text has 39 characters without its NUL and starts one character later in each sector:
  // sector 0 begins with 'b', sector 3 with 't'. Neighbouring sectors therefore differ, and
  // misplaced data shows up in a comparison.
  Bytes data(size, 0);
  const char text[] = "boot sector 0123456789 partition table ";
  for (size_t sector = 0; sector * 512 < size; sector++) {
    if (sector % 3 == 1) {
      continue;
    }
    // The second bound cuts the last sector short when the size is no multiple of 512.
    for (size_t i = 0; i < 512 && sector * 512 + i < size; i++) {
      data[sector * 512 + i] = static_cast<uint8_t>(text[(i + sector) % (sizeof text - 1)]);
    }
  }
  return data;
}

// Input for cases where compression must gain nothing, which DiskLike could not provide.
Bytes Random(size_t size, uint32_t seed = 7) {
  return RandomBytes(size, seed);
}

// Unpacks what the client sent and requires exactly the given length. A failure is only recorded
// and the buffer is returned all the same, so the caller's comparison still runs.
Bytes Decompress(uint32_t type, const Bytes &payload, size_t length) {
  Bytes out(length);
  uint32_t size = 0;
  EXPECT_TRUE(NfcFssrvrDecompress(type, payload.data(), static_cast<uint32_t>(payload.size()),
                                  out.data(), static_cast<uint32_t>(out.size()), &size));
  EXPECT_EQ(size, length);
  return out;
}

/* The extended read's reply: the reply message, the read header and the payload. */
void WriteReadReply(Peer &peer, uint32_t type, uint32_t length, const Bytes &payload) {
  // The client reads in this order: message, 24-byte header with the type at 4 and the length at
  // 16, then payload. The length is a parameter of its own so that a test can announce more or
  // less than it sends.
  peer.WriteMessage(kMsgIoEx);
  Bytes header(24, 0);
  NfcScriptedPeer::PutLE(header.data(), 4, type, 4);
  NfcScriptedPeer::PutLE(header.data(), 16, length, 4);
  EXPECT_TRUE(peer.Write(header));
  EXPECT_TRUE(peer.Write(payload));
}

// Holds one connected session per test and checks the memory budget around it. Log level, log
// recording and memory limits are set outside the session, so TearDown has to restore what a later
// test depends on.
class NfcFssrvr : public testing::Test {
 protected:
  void SetUp() override {
    LogLines_Attach();
    NfcSetLogLevel(4);  // every format of the operations runs
    ASSERT_NE(session(), nullptr);
    // The budget is compared with this starting value and not with zero, so memory already in use
    // does not count against the test.
    memoryBefore_ = Nfc_GetMemoryInUse();
  }
  void TearDown() override {
    // The script has to be over before the budget is compared.
    peer_.Finish();
    // Every buffer of the budget was given back, whatever way the operation went.
    EXPECT_EQ(Nfc_GetMemoryInUse(), memoryBefore_);
    // Undoes the tiny limits that one of the tests sets; left in place, they would make later
    // transfers fail for lack of memory.
    Nfc_SetMemoryLimits(NFC_DEFAULT_MAX_MEMORY, NFC_DEFAULT_MAX_STREAM_MEMORY);
    NfcSetLogLevel(0);
  }

  NfcSession *session() const { return peer_.Session(); }

  /* A close round trip: the stream is in step after whatever came before. */
  void ExpectStreamInStep() {
    // Close is used because its request and reply carry no data. Had the previous call left reply
    // bytes unread, the client would take them for this answer; had it sent too much, the peer
    // would not find a close request.
    peer_.Serve([](Peer &peer) {
      Request request = ReadRequest(peer);
      EXPECT_EQ(U32(request.message, 0), kMsgClose);
      peer.WriteMessage(kMsgClose);
    });
    // Starts at 1 so that the zero below proves the call wrote it.
    uint32_t detail = 1;
    EXPECT_EQ(NfcFssrvr_Close(session(), &detail), NFC_SUCCESS);
    EXPECT_EQ(detail, 0u);
    peer_.Finish();
  }

  Peer peer_;
  uint32_t memoryBefore_ = 0;
};

TEST_F(NfcFssrvr, OpenSendsNameAndArgumentsAndReturnsGeometry) {
  struct Case {
    uint32_t kind;
    std::vector<uint32_t> args;
    std::string name;
    uint32_t flagsField, actionField, isFile;
  };
  // A disk open has one argument, which goes to offset 8 and leaves 12 at zero. A file open has
  // two, access at 8 and action at 12, and sets the byte at 16.
  const Case kCases[] = {
      {NFC_OPEN_KIND_DISK, {0x15}, "[ds1] vm/disk.sprx", 0x15, 0, 0},
      {NFC_OPEN_KIND_FILE, {3, 7}, "[ds1] vm/vm.cfg", 3, 7, 1},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    peer_.Serve([&c](Peer &peer) {
      Request request = ReadRequest(peer);
      const Bytes &m = request.message;
      EXPECT_EQ(U32(m, 0), kMsgOpen);
      // The length counts the NUL: "[ds1] vm/disk.sprx" has 18 characters and is announced as 19.
      EXPECT_EQ(U32(m, 4), c.name.size() + 1);
      EXPECT_EQ(U32(m, 8), c.flagsField);
      EXPECT_EQ(U32(m, 12), c.actionField);
      EXPECT_EQ(m[16], c.isFile);
      EXPECT_EQ(U32(m, 20), 0u);
      EXPECT_EQ(U32(m, 24), 0u);
      EXPECT_EQ(request.bulk, WithNul(c.name));
      // Each triple gives offset, width and value. The capacity needs more than 32 bits; cut to
      // its low half it would come back as 0x23456000 and fail the check.
      peer.WriteMessage(
          kMsgOpenReply,
          {{4, 8, 0x1'2345'6000ull}, {12, 4, 4096}, {16, 4, 1023}, {20, 4, 255}, {24, 4, 63}});
    });
    NfcDiskGeometry geometry{};
    uint32_t detail = 9;
    // A kind that no case uses, so the check at the end shows that a successful open stores its
    // own kind in the session.
    session()->openKind = 99;
    EXPECT_EQ(
        NfcFssrvrClientOpen(session(), c.name.c_str(), c.kind, c.args.data(), &geometry, &detail),
        NFC_SUCCESS);
    peer_.Finish();
    EXPECT_EQ(detail, 0u);
    EXPECT_EQ(geometry.capacity, 0x1'2345'6000ull);
    EXPECT_EQ(geometry.sectorSize, 4096u);
    EXPECT_EQ(geometry.cylinders, 1023u);
    EXPECT_EQ(geometry.heads, 255u);
    EXPECT_EQ(geometry.sectorsPerTrack, 63u);
    EXPECT_EQ(session()->openKind, c.kind);
  }
}

TEST_F(NfcFssrvr, ErrorReplyKindsMapToResultAndDetail) {
  const std::string fn = "[NFC ERROR] NfcFssrvrProcessErrorMsg: ";
  struct Case {
    uint32_t kind, code;
    NfcErr result;
    uint32_t detail;
    std::string logLine;
  };
  // The kind says whose code it is. Kinds 0 and 2 have a fixed result each and pass the code on as
  // the detail, so kind 0 with code 5 gives detail 5. Kind 1 carries an NFC result itself: code 16
  // becomes NFC_FILE_MISSING and the detail is 0.
  const Case kCases[] = {
      {0, 5, NFC_KESTOR_ERROR, 5, fn + "received kestor error 5 from server: it broke"},
      {1, 16, NFC_FILE_MISSING, 0, fn + "received NFC error 16 from server: it broke"},
      {2, 3, NFC_FILE_ERROR, 3, "[NFC ERROR] Received fileIO error 3 from server: it broke"},
      // Neither may pass for the expected reply: the caller would read on past it.
      {7, 9, NFC_SESSION_ERROR, 0, fn + "received error of unknown kind 7"},
      {1, 0, NFC_SESSION_ERROR, 0, fn + "received NFC error 0 from server: it broke"},
  };
  for (const Case &c : kCases) {
    // Puts both numbers into one trace value: kind 2 with code 3 shows as 203.
    SCOPED_TRACE(c.kind * 100 + c.code);
    // Without this, lines of earlier cases would still be recorded. The count is also taken before
    // the closing round trip, which logs lines of its own.
    LogLines_Clear();
    peer_.Serve([&c](Peer &peer) {
      ReadRequest(peer);
      peer.WriteError(c.kind, c.code, "it broke");
    });
    // No case expects 77, so even an expected detail of 0 has to be written by the call.
    uint32_t detail = 77;
    EXPECT_EQ(NfcFssrvr_Close(session(), &detail), c.result);
    peer_.Finish();
    EXPECT_EQ(detail, c.detail);
    EXPECT_EQ(LogLines_Count(c.logLine), 1);
    ExpectStreamInStep();  // the error text was read whole
  }
}

TEST_F(NfcFssrvr, ErrorTextLengthIsCappedBeforeAnythingIsRead) {
  struct Case {
    uint32_t length;
    bool peerSendsText;
    NfcErr result;
  };
  // The cap itself is still accepted and one more is refused. For the refused lengths the peer
  // sends no text, so a client that tried to read it would wait for bytes that do not come. The
  // largest value also catches a sum that wraps: 0xFFFFFFFF plus one is 0 in 32 bits.
  const Case kCases[] = {
      {NFC_MAX_ERROR_TEXT_LENGTH, true, NFC_KESTOR_ERROR},
      {NFC_MAX_ERROR_TEXT_LENGTH + 1, false, NFC_SESSION_ERROR},
      {0xFFFFFFFFu, false, NFC_SESSION_ERROR},
      // No text at all: the kind still decides.
      {0, false, NFC_KESTOR_ERROR},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.length);
    peer_.Serve([&c](Peer &peer) {
      ReadRequest(peer);
      // Kind 0 at offset 4, code 12 at 8, text length at 12. It is written by hand because the
      // announced length must differ from what follows.
      peer.WriteMessage(kMsgError, {{4, 4, 0}, {8, 4, 12}, {12, 4, c.length}});
      if (c.peerSendsText) {
        Bytes text(c.length, 'x');
        // The announced length includes the terminating NUL, so a text of the full cap has one
        // character less.
        text.back() = 0;
        EXPECT_TRUE(peer.Write(text));
      }
    });
    uint32_t detail = 0;
    EXPECT_EQ(NfcFssrvr_Close(session(), &detail), c.result);
    peer_.Finish();
    ExpectStreamInStep();
  }
}

/* One operation of the interface, called with a detail out-value (NULL where it has none). */
struct Operation {
  const char *name;
  uint32_t requestType;
  std::function<NfcErr(NfcSession *, uint32_t *)> call;
  // When false, the call gets a null detail and the detail comparison is skipped.
  bool hasDetail;
};

// Gives every operation the same call shape so that one loop can run them all against the same
// replies. The buffers are static because the returned functions use them after this function has
// ended, and a lambda without captures can still reach them.
std::vector<Operation> AllOperations() {
  static Bytes data = DiskLike(8192);
  static Bytes readBuffer(8192);
  return {
      {"open disk", kMsgOpen,
       [](NfcSession *s, uint32_t *d) {
         NfcDiskGeometry g;
         return NfcFssrvr_OpenDisk(s, "[ds1] a.sprx", 0, &g, d);
       },
       true},
      {"io read", kMsgIo,
       [](NfcSession *s, uint32_t *d) {
         return NfcFssrvr_IO(s, false, 0, 8192, readBuffer.data(), d);
       },
       true},
      {"io write", kMsgIo,
       [](NfcSession *s, uint32_t *d) {
         return NfcFssrvr_ClientIO(s, true, 512, 8192, data.data(), d);
       },
       true},
      {"ioex read zlib", kMsgIoEx,
       [](NfcSession *s, uint32_t *d) {
         NfcCompressionInfo info{};
         return NfcFssrvr_IOEx(s, false, 0, NFC_COMPRESSION_ZLIB, 0, 8192, readBuffer.data(), &info,
                               d);
       },
       true},
      {"ioex write skipz", kMsgIoEx,
       [](NfcSession *s, uint32_t *d) {
         NfcCompressionInfo info{};
         return NfcFssrvr_IOEx(s, true, 0, NFC_COMPRESSION_SKIPZ, 0, 8192, data.data(), &info, d);
       },
       true},
      {"close", kMsgClose, [](NfcSession *s, uint32_t *d) { return NfcFssrvr_Close(s, d); }, true},
      {"ddb enum", kMsgDDBList,
       [](NfcSession *s, uint32_t *) {
         // The list lives only inside this call, so its state after the failure is checked here:
         // no keys and a count of zero.
         NfcDDBList list{};
         NfcErr err = NfcFssrvr_DDBEnum(s, &list);
         EXPECT_EQ(list.count, 0);
         EXPECT_EQ(list.keys, nullptr);
         return err;
       },
       false},
      {"ddb get", kMsgDDBGet,
       [](NfcSession *s, uint32_t *d) {
         // Starts as a pointer that is neither null nor usable, so the check passes only if the
         // failing call stores null itself.
         char *value = reinterpret_cast<char *>(1);
         NfcErr err = NfcFssrvr_DDBGet(s, "ddb.uuid", &value, d);
         EXPECT_EQ(value, nullptr);
         return err;
       },
       true},
      {"ddb set", kMsgDDBSet,
       [](NfcSession *s, uint32_t *d) { return NfcFssrvr_DDBSet(s, "ddb.uuid", "12 34", d); },
       true},
  };
}

TEST_F(NfcFssrvr, EveryOperationEndsAtAnErrorOrUnexpectedReply) {
  struct Reply {
    const char *name;
    std::function<void(Peer &, uint32_t requestType)> write;
    NfcErr result;
    uint32_t detail;
  };
  // Each of the nine operations meets each of these five replies, 45 exchanges on one session. An
  // operation that misread the end of its reply would therefore also disturb the exchange after
  // it.
  const Reply kReplies[] = {
      {"disk library error", [](Peer &p, uint32_t) { p.WriteError(0, 42, "no such disk"); },
       NFC_KESTOR_ERROR, 42},
      {"file library error", [](Peer &p, uint32_t) { p.WriteError(2, 17, "io"); }, NFC_FILE_ERROR,
       17},
      // Never taken for the expected reply (the disk-database reads would read its kind as a
      // length).
      {"error of an unknown kind", [](Peer &p, uint32_t) { p.WriteError(3, 9, "odd"); },
       NFC_SESSION_ERROR, 0},
      {"unknown type", [](Peer &p, uint32_t) { p.WriteMessage(99); }, NFC_SESSION_ERROR, 0},
      {"reply of another request",
       [](Peer &p, uint32_t requestType) {
         // The type must be a known one but wrong for the request. Close is wrong for everything
         // except a close, which gets the open reply instead.
         p.WriteMessage(requestType == kMsgClose ? kMsgOpenReply : kMsgClose);
       },
       NFC_SESSION_ERROR, 0},
  };
  for (const Operation &op : AllOperations()) {
    for (const Reply &reply : kReplies) {
      SCOPED_TRACE(std::string(op.name) + ", " + reply.name);
      peer_.Serve([&](Peer &peer) {
        Request request = ReadRequest(peer);
        EXPECT_EQ(U32(request.message, 0), op.requestType);
        reply.write(peer, op.requestType);
      });
      // 5 differs from every expected detail (42, 17 and 0), so an untouched value fails.
      uint32_t detail = 5;
      EXPECT_EQ(op.call(session(), op.hasDetail ? &detail : nullptr), reply.result);
      peer_.Finish();
      if (op.hasDetail) {
        EXPECT_EQ(detail, reply.detail);
      }
      EXPECT_EQ(peer_.Pending(), 0u);  // nothing more was sent after the reply
    }
  }
}

TEST_F(NfcFssrvr, IoWritesAndReadsItsBytes) {
  const Bytes data = Random(4096);
  // This is 8589935104; cut to 32 bits it would be 512, so the comparison at offset 8 finds an
  // offset that lost its upper half.
  const uint64_t offset = (uint64_t{1} << 33) + 512;
  peer_.Serve([&](Peer &peer) {
    // One script serves both calls, so it must keep their order. Data travels on different sides
    // of the reply: a write sends its bytes before the peer answers, while a read gets the reply
    // message first and its bytes after it.
    Request write = ReadRequest(peer);
    EXPECT_EQ(U32(write.message, 0), kMsgIo);
    EXPECT_EQ(write.message[4], 1);
    EXPECT_EQ(U64(write.message, 8), offset);
    EXPECT_EQ(U32(write.message, 16), data.size());
    EXPECT_EQ(write.bulk, data);
    peer.WriteMessage(kMsgIo);

    Request read = ReadRequest(peer);
    EXPECT_EQ(read.message[4], 0);
    EXPECT_EQ(U64(read.message, 8), offset);
    EXPECT_EQ(U32(read.message, 16), data.size());
    EXPECT_TRUE(read.bulk.empty());
    peer.WriteMessage(kMsgIo);
    EXPECT_TRUE(peer.Write(data));
  });
  uint32_t detail = 3;
  // The call gets a copy, so the data the peer compares with stays independent of the buffer the
  // client works on.
  Bytes copy = data;
  EXPECT_EQ(NfcFssrvr_IO(session(), true, offset, 4096, copy.data(), &detail), NFC_SUCCESS);
  EXPECT_EQ(detail, 0u);
  Bytes back(4096);
  EXPECT_EQ(NfcFssrvr_IO(session(), false, offset, 4096, back.data(), &detail), NFC_SUCCESS);
  peer_.Finish();
  EXPECT_EQ(back, data);
}

TEST_F(NfcFssrvr, IoExCarriesDataInEveryCompressionType) {
  const Bytes data = DiskLike(256 * 1024);
  // 3221225472 fits in 32 unsigned bits but not in 31, so treating the offset as a signed 32-bit
  // number would change it.
  const uint64_t offset = 3ull << 30;
  const uint32_t kTypes[] = {NFC_COMPRESSION_NONE, NFC_COMPRESSION_ZLIB, NFC_COMPRESSION_FASTLZ,
                             NFC_COMPRESSION_SKIPZ};
  for (uint32_t type : kTypes) {
    SCOPED_TRACE(type);
    peer_.Serve([&](Peer &peer) {
      Request write = ReadRequest(peer);
      const Bytes &m = write.message;
      EXPECT_EQ(U32(m, 0), kMsgIoEx);
      EXPECT_EQ(m[4], 1);
      EXPECT_EQ(U32(m, 8), type);
      EXPECT_EQ(U64(m, 12), offset);
      // Offset 24 keeps the length before compression, 262144 here, whatever the number of bytes
      // on the wire.
      EXPECT_EQ(U32(m, 24), data.size());
      if (type == NFC_COMPRESSION_NONE) {
        EXPECT_EQ(write.bulk, data);
      } else {
        // The bound is 196608 of 262144 bytes. It proves that the data really went out compressed;
        // the next check proves that it unpacks to the same bytes.
        EXPECT_LT(write.bulk.size(), data.size() * 3 / 4);
        EXPECT_EQ(Decompress(type, write.bulk, data.size()), data);
      }
      peer.WriteMessage(kMsgIoEx);

      Request read = ReadRequest(peer);
      EXPECT_EQ(read.message[4], 0);
      EXPECT_EQ(U32(read.message, 8), type);
      EXPECT_EQ(U64(read.message, 12), offset);
      // In a read request the length at 20 is that of the data wanted, not of the compressed
      // reply, which the client cannot know yet.
      EXPECT_EQ(U32(read.message, 20), data.size());
      // The peer packs the reply itself, so the client has to unpack something it did not produce.
      Bytes payload = type == NFC_COMPRESSION_NONE ? data : PeerCompress(type, data);
      WriteReadReply(peer, type, static_cast<uint32_t>(payload.size()), payload);
    });
    Bytes copy = data;
    NfcCompressionInfo info{};
    uint32_t detail = 8;
    EXPECT_EQ(NfcFssrvr_IOEx(session(), true, 0, type, offset, static_cast<uint32_t>(data.size()),
                             copy.data(), &info, &detail),
              NFC_SUCCESS);
    EXPECT_EQ(copy, data);  // the caller's buffer is not touched
    EXPECT_EQ(detail, 0u);
    Bytes back(data.size());
    EXPECT_EQ(NfcFssrvr_IOEx(session(), false, 0, type, offset, static_cast<uint32_t>(data.size()),
                             back.data(), &info, &detail),
              NFC_SUCCESS);
    peer_.Finish();
    EXPECT_EQ(back, data);
  }
}

TEST_F(NfcFssrvr, IoExWriteSendsDataThatDoesNotShrinkUncompressed) {
  struct Case {
    uint32_t type;
    Bytes data;
  };
  const Case kCases[] = {
      {NFC_COMPRESSION_ZLIB, Random(50)},      // zlib's output passes the bound
      {NFC_COMPRESSION_FASTLZ, Random(195)},   // so does FastLZ's
      {NFC_COMPRESSION_ZLIB, Random(65536)},   // fits the bound, not shorter
      {NFC_COMPRESSION_SKIPZ, Random(4096)},   // the raw form is longer by its header
      {NFC_COMPRESSION_FASTLZ, Random(1, 3)},  // a single byte
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.type << "/" << c.data.size());
    peer_.Serve([&c](Peer &peer) {
      Request write = ReadRequest(peer);
      // When packing gains nothing the client falls back to plain data and must say so: for 50
      // random bytes with zlib requested, the message has type NONE and 50 in both length fields.
      // Keeping the requested type would make the peer unpack raw bytes.
      EXPECT_EQ(U32(write.message, 8), NFC_COMPRESSION_NONE);
      EXPECT_EQ(U32(write.message, 20), c.data.size());
      EXPECT_EQ(U32(write.message, 24), c.data.size());
      EXPECT_EQ(write.bulk, c.data);
      peer.WriteMessage(kMsgIoEx);
    });
    Bytes copy = c.data;
    uint32_t detail = 0;
    // The info pointer may be null for a write that is not precompressed.
    EXPECT_EQ(NfcFssrvr_IOEx(session(), true, 0, c.type, 0, static_cast<uint32_t>(copy.size()),
                             copy.data(), nullptr, &detail),
              NFC_SUCCESS);
    peer_.Finish();
  }
}

TEST_F(NfcFssrvr, IoExReadTakesPlainReplyToCompressedRequest) {
  const Bytes data = DiskLike(16384);
  peer_.Serve([&](Peer &peer) {
    ReadRequest(peer);
    WriteReadReply(peer, NFC_COMPRESSION_NONE, static_cast<uint32_t>(data.size()), data);
  });
  Bytes back(data.size());
  // 55 is neither the type nor the length expected below, so both fields have to be filled in by
  // the read. Afterwards they describe the reply and not the request: type 0 and 16384 bytes,
  // although FastLZ was asked for.
  NfcCompressionInfo info{55, 55};
  uint32_t detail = 0;
  EXPECT_EQ(NfcFssrvr_IOEx(session(), false, 0, NFC_COMPRESSION_FASTLZ, 0,
                           static_cast<uint32_t>(back.size()), back.data(), &info, &detail),
            NFC_SUCCESS);
  peer_.Finish();
  EXPECT_EQ(back, data);
  EXPECT_EQ(info.typeOrUncompressedLength, 0u);
  EXPECT_EQ(info.dataLength, data.size());
}

TEST_F(NfcFssrvr, IoExReadRefusesHeadersAndPayloadsThatDoNotMakeTheRequest) {
  const uint32_t length = 8192;
  const Bytes data = DiskLike(length);
  Bytes corrupt = PeerCompress(NFC_COMPRESSION_ZLIB, data);
  corrupt[corrupt.size() / 2] ^= 0xFF;
  corrupt[2] ^= 0x55;
  // Half of the data packs and unpacks without error but yields 4096 bytes where 8192 were
  // requested. Success of the decompressor alone is therefore not enough; its output length has to
  // match too.
  const Bytes half(data.begin(), data.begin() + length / 2);
  struct Case {
    const char *name;
    uint32_t requested;
    uint32_t headerType;
    uint32_t headerLength;
    Bytes payload;  // sent only when the client is to read it
    NfcErr result;
  };
  // A header length of 0 next to a payload is only a placeholder, since the payload's own size is
  // announced. The cases without a payload announce bytes that never arrive, so the client must
  // decide from the header alone or it would wait for them.
  const Case kCases[] = {
      // Fails before any data byte: the payload is never sent.
      {"header longer than request", NFC_COMPRESSION_ZLIB, 1, length + 1, {}, NFC_INVALID_ARGUMENT},
      {"plain header longer than request",
       NFC_COMPRESSION_NONE,
       0,
       0xFFFFFFFFu,
       {},
       NFC_INVALID_ARGUMENT},
      {"plain reply shorter than request",
       NFC_COMPRESSION_NONE,
       0,
       length - 1,
       {},
       NFC_SESSION_ERROR},
      {"compressed reply to plain request",
       NFC_COMPRESSION_NONE,
       2,
       100,
       {},
       NFC_COMPRESSION_ERROR},
      // Read whole, then refused.
      {"corrupt zlib", NFC_COMPRESSION_ZLIB, 1, 0, corrupt, NFC_COMPRESSION_ERROR},
      {"zlib of half the length", NFC_COMPRESSION_ZLIB, 1, 0, PeerCompress(NFC_COMPRESSION_ZLIB, half),
       NFC_COMPRESSION_ERROR},
      {"skipz of half the length", NFC_COMPRESSION_SKIPZ, 3, 0,
       PeerCompress(NFC_COMPRESSION_SKIPZ, half), NFC_COMPRESSION_ERROR},
      {"fastlz of half the length", NFC_COMPRESSION_FASTLZ, 2, 0,
       PeerCompress(NFC_COMPRESSION_FASTLZ, half), NFC_COMPRESSION_ERROR},
      {"unknown type in header", NFC_COMPRESSION_ZLIB, 9, 0, Bytes(64, 1), NFC_COMPRESSION_ERROR},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    peer_.Serve([&c](Peer &peer) {
      ReadRequest(peer);
      // An empty payload announces the case's own length, such as 8193 for a request of 8192.
      uint32_t announced = c.payload.empty() ? c.headerLength : c.payload.size();
      WriteReadReply(peer, c.headerType, announced, c.payload);
    });
    Bytes back(length);
    uint32_t detail = 0;
    NfcCompressionInfo info{};
    EXPECT_EQ(
        NfcFssrvr_IOEx(session(), false, 0, c.requested, 0, length, back.data(), &info, &detail),
        c.result);
    peer_.Finish();
    // The session must stay usable after a refusal: a payload that was sent has to be read to its
    // end even though it is then rejected.
    ExpectStreamInStep();
  }
}

TEST_F(NfcFssrvr, IoExPassesPrecompressedDataThrough) {
  const Bytes data = DiskLike(4096);
  const Bytes packed = PeerCompress(NFC_COMPRESSION_FASTLZ, data);
  peer_.Serve([&](Peer &peer) {
    Request write = ReadRequest(peer);
    // Shifting the little-endian word at 4 by 16 drops the write byte and its neighbour and leaves
    // the two flag bytes.
    EXPECT_EQ(U32(write.message, 4) >> 16, NFC_IO_EX_FLAG_PRECOMPRESSED);  // u16 at 6
    EXPECT_EQ(U32(write.message, 8), NFC_COMPRESSION_FASTLZ);
    EXPECT_EQ(U32(write.message, 20), packed.size());
    EXPECT_EQ(U32(write.message, 24), data.size());
    EXPECT_EQ(write.bulk, packed);
    peer.WriteMessage(kMsgIoEx);

    Request read = ReadRequest(peer);
    EXPECT_EQ(U32(read.message, 8), NFC_COMPRESSION_FASTLZ);
    EXPECT_EQ(U32(read.message, 20), data.size());
    WriteReadReply(peer, NFC_COMPRESSION_FASTLZ, static_cast<uint32_t>(packed.size()), packed);
  });
  Bytes copy = packed;
  // For a precompressed write the first field is an input: the length after unpacking, 4096. The
  // length argument is the packed size instead, so the message carries the packed size at 20 and
  // 4096 at 24.
  NfcCompressionInfo info{static_cast<uint32_t>(data.size()), 0};
  uint32_t detail = 0;
  EXPECT_EQ(NfcFssrvr_IOEx(session(), true, NFC_IO_EX_FLAG_PRECOMPRESSED, NFC_COMPRESSION_FASTLZ, 0,
                           static_cast<uint32_t>(copy.size()), copy.data(), &info, &detail),
            NFC_SUCCESS);
  Bytes back(data.size());
  // With the flag set a read does not unpack: the start of the buffer receives the packed bytes as
  // they came, and info tells their type and number. The caller needs both to unpack them later.
  EXPECT_EQ(NfcFssrvr_IOEx(session(), false, NFC_IO_EX_FLAG_PRECOMPRESSED, NFC_COMPRESSION_FASTLZ,
                           0, static_cast<uint32_t>(back.size()), back.data(), &info, &detail),
            NFC_SUCCESS);
  peer_.Finish();
  EXPECT_TRUE(std::equal(packed.begin(), packed.end(), back.begin()));
  EXPECT_EQ(info.typeOrUncompressedLength, NFC_COMPRESSION_FASTLZ);
  EXPECT_EQ(info.dataLength, packed.size());
}

TEST_F(NfcFssrvr, IoExFailuresBeforeTheRequestSendNothing) {
  Bytes data = DiskLike(65536);
  NfcCompressionInfo info{};
  uint32_t detail = 0;
  // Type 9 names no compression, so the call has to fail before it sends a request; the peer has
  // no script running that could answer one.
  EXPECT_EQ(NfcFssrvr_IOEx(session(), true, 0, 9, 0, 65536, data.data(), &info, &detail),
            NFC_COMPRESSION_ERROR);
  // 1024 bytes cannot cover the buffers for a 65536-byte transfer. The write needs one to pack
  // into and the read one to receive into, and both have to find out before the request is sent: a
  // failure after it would leave a reply on its way that nobody reads.
  Nfc_SetMemoryLimits(1024, 1024);
  EXPECT_EQ(NfcFssrvr_IOEx(session(), true, 0, NFC_COMPRESSION_ZLIB, 0, 65536, data.data(), &info,
                           &detail),
            NFC_NO_MEMORY);
  EXPECT_EQ(NfcFssrvr_IOEx(session(), false, 0, NFC_COMPRESSION_SKIPZ, 0, 65536, data.data(), &info,
                           &detail),
            NFC_NO_MEMORY);
  // Has to come before the closing round trip, which sends a request of its own. That round trip
  // still runs under the small limits.
  EXPECT_EQ(peer_.Pending(), 0u);
  ExpectStreamInStep();
}

TEST_F(NfcFssrvr, IoExGivesBuffersBackWhenTheConnectionEnds) {
  struct Case {
    const char *name;
    bool write;
    bool replyFirst;  // the peer answers, then ends before the read's data
  };
  const Case kCases[] = {
      {"write, no reply", true, false},
      {"read, no reply", false, false},
      {"read, no data", false, true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case needs a connection of its own because the script ends it; the fixture's session
    // stays intact for the other checks.
    Peer peer;
    ASSERT_NE(peer.Session(), nullptr);
    peer.Serve([&c](Peer &p) {
      ReadRequest(p);
      if (c.replyFirst) {
        // The client gets past the reply message and fails while waiting for the read header, a
        // later point than in the case without any reply.
        p.WriteMessage(kMsgIoEx);
      }
      p.CloseServer();
    });
    Bytes data = DiskLike(1 << 20);
    uint32_t detail = 0;
    EXPECT_EQ(NfcFssrvr_IOEx(peer.Session(), c.write, 0, NFC_COMPRESSION_ZLIB, 0, 1 << 20,
                             data.data(), nullptr, &detail),
              NFC_NETWORK_ERROR);
    peer.Finish();
    // The second session is still open at this point, so whatever the failed call kept would show
    // against the fixture's starting value.
    EXPECT_EQ(Nfc_GetMemoryInUse(), memoryBefore_);
    char text[NFC_ERROR_TEXT_SIZE];
    // The failure is also kept in the session and can be asked for after the call has returned.
    EXPECT_EQ(NfcGetSessionError(peer.Session(), text, sizeof text), NFC_NETWORK_ERROR);
  }
}

TEST_F(NfcFssrvr, DDBEnumSplitsTheKeyList) {
  struct Case {
    std::string list;  // as sent, NULs included
    std::vector<std::string> keys;
  };
  // The explicit lengths are needed because a string built from a literal alone would stop at the
  // first NUL. The second list has 16 + 23 + 9 = 48 bytes, each key counted with its NUL. A single
  // NUL is one empty key, whereas no bytes at all means no keys.
  const Case kCases[] = {
      {std::string("a\0b\0", 4), {"a", "b"}},
      {std::string("ddb.adapterType\0ddb.geometry.cylinders\0ddb.uuid\0", 48),
       {"ddb.adapterType", "ddb.geometry.cylinders", "ddb.uuid"}},
      {std::string("\0", 1), {""}},
      {"", {}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.list));
    peer_.Serve([&c](Peer &peer) {
      Request request = ReadRequest(peer);
      NfcScriptedPeer::ExpectMessageBytes(request.message, {{0, kMsgDDBList}});
      peer.WriteMessage(kMsgDDBList, {{4, 4, c.list.size()}});
      EXPECT_TRUE(peer.Write(c.list.data(), c.list.size()));
    });
    // Starts with an unusable pointer and a count of 9, so the empty list passes only if the call
    // resets the count.
    NfcDDBList list{reinterpret_cast<char **>(1), 9};
    // Fatal, because the lines after it walk through the list, which would hold nothing usable
    // after a failure.
    ASSERT_EQ(NfcFssrvr_DDBEnum(session(), &list), NFC_SUCCESS);
    peer_.Finish();
    std::vector<std::string> keys(list.keys, list.keys + list.count);
    EXPECT_EQ(keys, c.keys);
    // The caller owns the keys and gives them back here, which also sets the count to zero.
    NfcFssrvr_FreeDDBList(&list);
    EXPECT_EQ(list.count, 0);
  }
}

TEST_F(NfcFssrvr, DDBEnumRefusesBadListsAndTakesTheLargestAllowed) {
  struct Case {
    const char *name;
    uint32_t announced;
    std::string list;  // sent as is
    NfcErr result;
    int32_t count;
  };
  // "a", NUL, "b" fails because its last byte is not a NUL. The two lengths above the cap are sent
  // without any list, so they must be refused before reading. A run of NULs is the shortest way to
  // reach the key limit: n bytes make n empty keys, and one more than allowed is refused.
  const Case kCases[] = {
      {"not terminated", 3, std::string("a\0b", 3), NFC_SESSION_ERROR, 0},
      {"over the length cap", NFC_MAX_DDB_LIST_LENGTH + 1, "", NFC_SESSION_ERROR, 0},
      {"4 GiB - 1", 0xFFFFFFFFu, "", NFC_SESSION_ERROR, 0},
      {"one key too many", NFC_MAX_DDB_KEYS + 1, std::string(NFC_MAX_DDB_KEYS + 1, '\0'),
       NFC_SESSION_ERROR, 0},
      {"as many keys as allowed", NFC_MAX_DDB_KEYS, std::string(NFC_MAX_DDB_KEYS, '\0'),
       NFC_SUCCESS, static_cast<int32_t>(NFC_MAX_DDB_KEYS)},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    peer_.Serve([&c](Peer &peer) {
      ReadRequest(peer);
      peer.WriteMessage(kMsgDDBList, {{4, 4, c.announced}});
      EXPECT_TRUE(peer.Write(c.list.data(), c.list.size()));
    });
    NfcDDBList list{};
    EXPECT_EQ(NfcFssrvr_DDBEnum(session(), &list), c.result);
    peer_.Finish();
    EXPECT_EQ(list.count, c.count);
    // Freeing is called after a refusal as well; the list then has a count of zero.
    NfcFssrvr_FreeDDBList(&list);
    ExpectStreamInStep();
  }
}

TEST_F(NfcFssrvr, DDBGetReturnsValueOrNullForAMissingKey) {
  struct Case {
    const char *name;
    uint32_t announced;
    std::string sent;
    NfcErr result;
    const char *value;  // NULL: none
  };
  // The announced length includes the NUL, 9 for "lsilogic"; sending 8 without it is refused.
  // Length 0 is how the server reports a missing key, and that counts as success with a null
  // value, so callers must test the pointer as well as the result.
  const Case kCases[] = {
      {"found", 9, std::string("lsilogic\0", 9), NFC_SUCCESS, "lsilogic"},
      {"missing", 0, "", NFC_SUCCESS, nullptr},
      {"not terminated", 8, "lsilogic", NFC_SESSION_ERROR, nullptr},
      {"over the value cap", NFC_MAX_DDB_VALUE_LENGTH + 1, "", NFC_SESSION_ERROR, nullptr},
  };
  const std::string key = "ddb.adapterType";
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    peer_.Serve([&](Peer &peer) {
      Request request = ReadRequest(peer);
      EXPECT_EQ(U32(request.message, 0), kMsgDDBGet);
      EXPECT_EQ(U32(request.message, 4), key.size() + 1);
      EXPECT_EQ(request.bulk, WithNul(key));
      peer.WriteMessage(kMsgDDBGet, {{4, 4, c.announced}});
      EXPECT_TRUE(peer.Write(c.sent.data(), c.sent.size()));
    });
    char *value = reinterpret_cast<char *>(1);
    uint32_t detail = 4;
    EXPECT_EQ(NfcFssrvr_DDBGet(session(), key.c_str(), &value, &detail), c.result);
    peer_.Finish();
    // Holds for the refused replies too: the detail is cleared even when the call fails with a
    // session error.
    EXPECT_EQ(detail, 0u);
    if (c.value == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, c.value);
    }
    // The value belongs to the caller and is released with free, which does nothing for null, so
    // the cases without a value need no branch.
    free(value);
    ExpectStreamInStep();
  }
}

TEST_F(NfcFssrvr, DDBSetSendsKeyAndValueInOnePayload) {
  peer_.Serve([](Peer &peer) {
    Request request = ReadRequest(peer);
    // One length covers both strings with their NULs: 9 for "ddb.uuid" and 11 for "60 00 ff 1"
    // make 20. The first NUL is the only mark of where the value begins.
    NfcScriptedPeer::ExpectMessageBytes(request.message, {{0, kMsgDDBSet}, {4, 20}});
    EXPECT_EQ(request.bulk, Bytes({'d', 'd', 'b', '.', 'u', 'u', 'i', 'd', 0,   '6',
                                   '0', ' ', '0', '0', ' ', 'f', 'f', ' ', '1', 0}));
    peer.WriteMessage(kMsgDDBSet);
  });
  uint32_t detail = 1;
  EXPECT_EQ(NfcFssrvr_DDBSet(session(), "ddb.uuid", "60 00 ff 1", &detail), NFC_SUCCESS);
  peer_.Finish();
  EXPECT_EQ(detail, 0u);
  EXPECT_EQ(peer_.Pending(), 0u);
}

TEST_F(NfcFssrvr, OperationsLogTheirLines) {
  // Static so that the lambdas below can use it without a capture.
  static Bytes buffer(16);
  struct Case {
    const char *name;
    std::function<void(Peer &)> reply;
    std::function<void(NfcSession *)> call;
    std::vector<std::string> lines;
  };
  // Each case lists all the lines its call logs, in order, so an extra, missing or reordered line
  // fails. The results of the calls are ignored here.
  const Case kCases[] = {
      {"open",
       [](Peer &p) {
         p.WriteMessage(kMsgOpenReply, {{4, 8, 1 << 20}, {16, 4, 2}, {20, 4, 3}, {24, 4, 4}});
       },
       [](NfcSession *s) {
         NfcDiskGeometry g;
         NfcFssrvr_OpenDisk(s, "[ds1] a.sprx", 5, &g, nullptr);
       },
       {"[NFC DEBUG] NfcFssrvrClientOpen: opening disk [ds1] a.sprx, flags=5\n",
        "[NFC DEBUG] NfcFssrvrClientOpen: Geometry: len =  1048576, cly = 2, head = 3, sectors = "
        "4\n"}},
      {"open file",
       [](Peer &p) { p.WriteMessage(kMsgOpenReply); },
       [](NfcSession *s) {
         const uint32_t args[2] = {1, 2};
         NfcDiskGeometry g;
         NfcFssrvrClientOpen(s, "f.log", NFC_OPEN_KIND_FILE, args, &g, nullptr);
       },
       {"[NFC DEBUG] NfcFssrvrClientOpen: opening file f.log, access=1, action=2\n",
        "[NFC DEBUG] NfcFssrvrClientOpen: Geometry: len =  0, cly = 0, head = 0, sectors = 0\n"}},
      {"io",
       [](Peer &p) { p.WriteMessage(kMsgIo); },
       [](NfcSession *s) { NfcFssrvr_IO(s, true, 512, 16, buffer.data(), nullptr); },
       {"[NFC DEBUG] NfcFssrvrIO: write = 1, offset = 512, length = 16, type = 0\n",
        "[NFC DEBUG] NfcFssrvr_IO: write = 1, offset = 512, length = 16\n"}},
      {"io-ex, header too long",
       [](Peer &p) {
         p.WriteMessage(kMsgIoEx);
         // Builds the 24-byte read header with the message helper. Only the length at 16 is set,
         // to 17, one more than the 16 bytes requested.
         EXPECT_TRUE(p.Write(NfcScriptedPeer::Message(0, {{16, 4, 17}}).data(), 24));
       },
       [](NfcSession *s) {
         NfcFssrvr_IOEx(s, false, 0, NFC_COMPRESSION_FASTLZ, 4096, 16, buffer.data(), nullptr,
                        nullptr);
       },
       {"[NFC DEBUG] NfcFssrvr_IOEx: write = 0, compType = 2, offset = 4096, length = 16 flags = "
        "0x0 type = 0\n",
        "[NFC ERROR] NfcFssrvr_IOEx: header length 17 exceeds netBufferLen 16\n"}},
      {"close, unexpected reply",
       [](Peer &p) { p.WriteMessage(99); },
       [](NfcSession *s) { NfcFssrvr_Close(s, nullptr); },
       {"[NFC DEBUG] NfcFssrvr_Close: Closing file.\n",
        "[NFC ERROR] NfcFssrvr_Close: received unexpected message 99 from server\n"}},
      {"ddb enum, empty",
       [](Peer &p) { p.WriteMessage(kMsgDDBList); },
       [](NfcSession *s) {
         NfcDDBList list;
         NfcFssrvr_DDBEnum(s, &list);
       },
       {"[NFC DEBUG] NfcFssrvr_DDBEnum: received an empty list from DDBEnum\n"}},
      {"ddb enum, not terminated",
       [](Peer &p) {
         p.WriteMessage(kMsgDDBList, {{4, 4, 1}});
         EXPECT_TRUE(p.Write("a", 1));
       },
       [](NfcSession *s) {
         NfcDDBList list;
         NfcFssrvr_DDBEnum(s, &list);
       },
       {"[NFC ERROR] NfcFssrvr_DDBEnum: reply message improperly terminated\n"}},
      {"ddb get, missing",
       [](Peer &p) { p.WriteMessage(kMsgDDBGet); },
       [](NfcSession *s) {
         char *value;
         NfcFssrvr_DDBGet(s, "ddb.x", &value, nullptr);
       },
       {"[NFC DEBUG] NfcFssrvr_DDBGet: ddb.x ddb entry was not found\n"}},
      {"ddb set, unexpected reply",
       [](Peer &p) { p.WriteMessage(kMsgDDBGet); },
       [](NfcSession *s) { NfcFssrvr_DDBSet(s, "k", "v", nullptr); },
       {"[NFC ERROR] NfcFssrvr_DDBSet: received unexpected message 29 from server, was "
        "expecting 30\n"}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // The open cases leave their kind in the session; the reset gives the later ones the same
    // start, whatever ran before.
    session()->openKind = 0;
    peer_.Serve([&c](Peer &peer) {
      ReadRequest(peer);
      c.reply(peer);
    });
    // Comes right before the call, so that only lines logged from here on are compared.
    LogLines_Clear();
    c.call(session());
    peer_.Finish();
    EXPECT_EQ(LogLines_All(), c.lines);
  }
}

TEST(NfcFssrvrDeath, RequestsOfUnknownKindsStopTheProcess) {
  // In this style the child starts the test program afresh and runs only this test, instead of
  // going on from a plain fork, which is unreliable once a process has several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const uint32_t args[2] = {0, 0};
  // Kind 1 is neither disk nor file. The null session shows that the kind is checked before the
  // session is used: otherwise the process would die without the expected text.
  EXPECT_DEATH(NfcFssrvrClientOpen(nullptr, "x", 1, args, nullptr, nullptr), "NOT_REACHED");
  // 23 is the type of a plain transfer and not of a disk-database request.
  EXPECT_DEATH(NfcFssrvrSendDDBMessage(nullptr, 23, "k", "v"), "NOT_REACHED");
}

}  // namespace
