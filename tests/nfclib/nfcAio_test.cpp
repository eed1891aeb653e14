/*
 * Drives the asynchronous NFC client from both ends of a socket. The first group of tests runs a
 * scripted peer on its own thread: the fixture opens a session and a disk, then a script given by
 * the test reads the client's requests and answers them byte by byte, well formed or broken. The
 * second group connects the same client to the testbed's service over loopback and compares what
 * it reads and writes with a disk file. Script and test body share local variables, so a test
 * closes the session, which waits for the script, or passes a promise before it looks at what the
 * script recorded. Both fixtures end by searching the captured log for allocation errors.
 */
#include "nfclib/nfcAio.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nfclib/nfcCompress.h"
#include "nfclib/nfcSession.h"
#include "support/logLines.h"
#include "support/nfcAioPeer.h"
#include "support/stateDir.h"
#include "testbed/hostStream.h"
#include "testbed/hostedDisk.h"
#include "testbed/nfcService.h"
#include "testData.h"

namespace {

using NfcAioPeer::AioRequest;
using NfcAioPeer::Concat;
using NfcAioPeer::Frame;
using NfcAioPeer::ReadAioRequest;
using NfcAioPeer::Text;
using NfcScriptedPeer::Bytes;
using NfcScriptedPeer::Peer;

// Sent to the peer as the session's I/O buffer size, so it is also the length at which a write is
// split: 3 * 4096 bytes leave as three pieces.
constexpr uint32_t kBufferSize = 4096;
// The file handle the scripted peer gives out on open and expects back in later requests. Its
// upper 32 bits are set, so a client that kept just the lower half would fail the 8-byte
// comparison.
constexpr uint64_t kHandle = 0x5151000000000007ull;
constexpr uint32_t kOpenReadOnly = 0x4;
// Longest time a script waits for a signal from the test body. The result of the wait is ignored,
// so after a timeout the script goes on and the test's own checks decide.
constexpr auto kBound = std::chrono::seconds(30);

/* A read reply's piece: flags 1, the piece's place, its data (compressed or raw). */
Bytes ReadPiece(uint32_t opId, uint32_t compression, uint32_t pieceOffset, uint32_t pieceLength,
                const Bytes &data, uint32_t lastOpId = 0) {
  // Each field is given as offset, width and value in the 44-byte body, and the data follows the
  // frame. The length at 32 is what the piece covers in the caller's buffer, the one at 36 what is
  // on the wire: 4096 zeros sent with SKIPZ have 4096 in the first and a smaller number in the
  // second. For a raw piece the two must agree.
  return Concat({Frame(7, opId, 44,
                       {{8, 4, 1},
                        {12, 4, compression},
                        {28, 4, pieceOffset},
                        {32, 4, pieceLength},
                        {36, 4, data.size()},
                        {40, 4, lastOpId}}),
                 data});
}

// Has the same type and body size as a read reply, but sets no piece fields. With lastOpId 0 it
// answers opId alone; a later id there completes the operations from opId up to it.
Bytes WriteReply(uint32_t opId, uint32_t lastOpId = 0) {
  return Frame(7, opId, 44, {{40, 4, lastOpId}});
}

// The body holds the code at 0, the 8-byte detail at 4 and the text's length at 12; the text
// itself follows the frame without being part of the 16 bytes.
Bytes ErrorReply(uint32_t opId, uint32_t code, uint64_t detail, const std::string &text) {
  return Concat({Frame(1, opId, 16, {{0, 4, code}, {4, 8, detail}, {12, 4, text.size()}}),
                 Text(text)});
}

/* A callback's record: the results it got, in order. */
struct Completions {
  // Callbacks may run on a thread of the session while the test body reads the results, so both
  // sides take this lock.
  std::mutex lock;
  std::vector<NfcErr> results;
  // Static, so that it can be passed as a plain function pointer; the object travels as the
  // callback's argument. That object must outlive the last callback, which is why tests wait for
  // the file or close the session before their record goes out of scope.
  static void Done(NfcErr result, void *argument, void *) {
    auto *self = static_cast<Completions *>(argument);
    std::lock_guard<std::mutex> hold(self->lock);
    self->results.push_back(result);
  }
  // Returns a copy and leaves the record as it is. A second call therefore sees the earlier
  // results again, which lets a test show that no further callback came.
  std::vector<NfcErr> Take() {
    std::lock_guard<std::mutex> hold(lock);
    return results;
  }
};

// Fixture for the scripted tests. A test hands its script to Open, calls the client from its body,
// and ends with Close, either itself or through TearDown. The script has to answer the requests
// that closing sends, usually with ServeClose, unless its stream is already dead.
class AioSession : public ::testing::Test {
 protected:
  void SetUp() override {
    LogLines_Attach();
    previousLevel = NfcSetLogLevel(1);
    params.flags = 1;
    params.serverLogLevel = 1;
    params.ioBufferSize = kBufferSize;
  }
  // Closing comes before the log checks, because freeing the session's memory is what could bring
  // out these messages. Tests that have closed already pass through Close a second time here.
  void TearDown() override {
    Close();
    EXPECT_FALSE(LogLines_Mention("Memory leak detected"));
    EXPECT_FALSE(LogLines_Mention("Too many deallocations"));
    NfcSetLogLevel(previousLevel);
  }

  /* Opens the mode and a disk; the script then serves the rest. */
  void Open(std::function<void(Peer &)> script, uint32_t openFlags = 0) {
    // The script and flags are captured by value because the peer's thread goes on using them
    // after Open has returned. Whatever the script itself captures by reference must live until
    // Close has waited for it.
    peer->Serve([script, openFlags](Peer &p) {
      NfcAioPeer::AcceptOpen(p);
      AioRequest open = ReadAioRequest(p);
      NfcAioPeer::AnswerOpen(p, open, kHandle, openFlags, 1u << 20);
      script(p);
    });
    // The peer is already serving at this point, as both opening calls block until they are
    // answered. A failed ASSERT leaves this helper but not the calling test.
    ASSERT_EQ(NfcAio_OpenSession(peer->Session(), &params), NFC_SUCCESS);
    ASSERT_TRUE(NfcAio_IsSessionOpen(peer->Session()));
    ASSERT_EQ(NfcAio_OpenDisk(peer->Session(), "[ds1] vm/vm.sprx", openFlags, &opened, nullptr,
                              nullptr, nullptr),
              NFC_SUCCESS);
    ASSERT_NE(opened.file, nullptr);
  }
  /* Closes the session (files, close-session exchange, threads), then waits for the script. */
  void Close() {
    // The order matters: closing the session sends requests that the script is still to answer.
    // Waiting for the script first would leave it waiting for a close that has not been sent.
    peer->CloseSession();
    peer->Finish();
  }
  /* A new connection for the next case of a table. */
  void Reset() {
    // The old session must be gone before its peer is replaced, and the open result is cleared
    // because its file pointer belonged to that session. On a table's first case this closes a
    // peer that was never opened.
    Close();
    peer = std::make_unique<Peer>();
    opened = {};
  }
  // Passing no callback makes the request synchronous, so the return value is the final result.
  // With a callback the same call returns NFC_ASYNC and the result goes to the callback.
  NfcErr Read(uint64_t offset, Bytes *data, uint64_t *detail = nullptr) {
    return NfcAio_AIO(opened.file, NFC_AIO_IO_READ, NFC_COMPRESSION_NONE, offset,
                      static_cast<uint32_t>(data->size()), data->data(), nullptr, detail, nullptr,
                      nullptr);
  }

  std::unique_ptr<Peer> peer = std::make_unique<Peer>();
  NfcAioSessionParams params{};
  NfcAioOpenResult opened{};
  int32_t previousLevel = 0;
};

/* The script's closing half for a session that stays healthy: close file, close session, end. */
void ServeClose(Peer &p, bool greeted = true) {
  // Expects the file close to be the very next request. Tests rely on this to prove that a refused
  // call sent nothing: a stray request would arrive here with the wrong type.
  AioRequest close = ReadAioRequest(p);
  EXPECT_EQ(close.type, 5u);
  EXPECT_EQ(close.Body(0, 8), kHandle);
  EXPECT_TRUE(p.Write(Frame(5, close.opId, 0)));
  NfcAioPeer::AnswerCloseSession(p);
  if (greeted) {
    Bytes end = p.ReadMessage();
    EXPECT_EQ(NfcScriptedPeer::U32(end, 0), 4u) << "the greeted session's end";
  }
}

TEST_F(AioSession, OpeningSendsTheParametersAndTheDiskOpenGivesItsGeometry) {
  // The promises carry the requests from the peer's thread to the test body, so they can be
  // checked while the session is still open. Tests that store requests in plain variables have to
  // call Close first.
  std::promise<AioRequest> sessionRequest;
  std::promise<AioRequest> openRequest;
  peer->Serve([&](Peer &p) {
    sessionRequest.set_value(NfcAioPeer::AcceptOpen(p));
    AioRequest open = ReadAioRequest(p);
    openRequest.set_value(open);
    NfcAioPeer::AnswerOpen(p, open, kHandle, 0x10, 1u << 30);
    ServeClose(p);
  });
  params.bufferSetCount = 9;
  ASSERT_EQ(NfcAio_OpenSession(peer->Session(), &params), NFC_SUCCESS);
  // A session takes one asynchronous opening. The second call is refused without harming the
  // first, as the disk open that follows still succeeds.
  EXPECT_EQ(NfcAio_OpenSession(peer->Session(), &params), NFC_INVALID_REQUEST);
  ASSERT_EQ(NfcAio_OpenDisk(peer->Session(), "[ds1] vm/vm.sprx", 0x10, &opened, nullptr, nullptr,
                            nullptr),
            NFC_SUCCESS);
  EXPECT_EQ(opened.flags, 0x10u);
  EXPECT_EQ(opened.capacity, 1ull << 30);
  EXPECT_EQ(opened.sectorSize, 512u);
  EXPECT_EQ(opened.cylinders, 1024u);
  EXPECT_EQ(opened.heads, 16u);
  EXPECT_EQ(opened.sectorsPerTrack, 63u);
  AioRequest session = sessionRequest.get_future().get();
  // The body carries the parameters in the order flags, buffer size, buffer set count and server
  // log level, four bytes each.
  ASSERT_EQ(session.body.size(), 24u);
  EXPECT_EQ(session.Body(0, 4), 1u);
  EXPECT_EQ(session.Body(4, 4), kBufferSize);
  EXPECT_EQ(session.Body(8, 4), 9u);
  EXPECT_EQ(session.Body(12, 4), 1u);
  AioRequest open = openRequest.get_future().get();
  ASSERT_EQ(open.body.size(), 52u);
  // The path's length in characters: "[ds1] vm/vm.sprx" has 16. No terminating zero is counted or
  // sent, as the comparison of the trailing bytes below shows.
  EXPECT_EQ(open.Body(0, 4), 16u);
  EXPECT_EQ(open.Body(4, 4), 0u);
  EXPECT_EQ(open.Body(16, 4), 2u);
  EXPECT_EQ(open.Body(20, 4), 0x10u);
  EXPECT_EQ(std::string(open.bulk.begin(), open.bulk.end()), "[ds1] vm/vm.sprx");
  EXPECT_GT(open.opId, session.opId);
}

TEST_F(AioSession, AFailedOpeningExchangeLeavesAFaultedContextThatNoRequestWaitsOn) {
  // The peer takes the opening request and hangs up instead of answering. The context stays
  // attached to the session in a failed state, so the later disk open returns the network error at
  // once rather than waiting for a reply.
  peer->Serve([](Peer &p) {
    p.ReadMessage();
    p.CloseServer();
  });
  EXPECT_EQ(NfcAio_OpenSession(peer->Session(), &params), NFC_NETWORK_ERROR);
  EXPECT_TRUE(NfcAio_IsSessionOpen(peer->Session())) << "closing cleans it up";
  EXPECT_EQ(NfcAio_OpenDisk(peer->Session(), "[ds1] vm/vm.sprx", 0, &opened, nullptr, nullptr,
                            nullptr),
            NFC_NETWORK_ERROR);
}

TEST_F(AioSession, PathOf4096BytesIsRefusedBeforeAnythingIsQueued) {
  // ServeClose as the whole script shows that the refused open never reached the peer, since its
  // first request must be the close of the file from Open.
  Open([](Peer &p) { ServeClose(p); });
  NfcAioOpenResult other{};
  EXPECT_EQ(NfcAio_OpenDisk(peer->Session(), std::string(4096, 'p').c_str(), 0, &other, nullptr,
                            nullptr, nullptr),
            NFC_INVALID_ARGUMENT);
}

TEST_F(AioSession, WriteOfThreeBuffersGoesOutInThreePiecesAndOneReplyEndsIt) {
  const Bytes data = RandomBytes(3 * kBufferSize, 1);
  std::vector<AioRequest> pieces;
  Open([&](Peer &p) {
    // All three pieces are read before anything is answered. A client that waited for a reply
    // after each piece would block here.
    for (int i = 0; i < 3; i++) {
      pieces.push_back(ReadAioRequest(p));
    }
    EXPECT_TRUE(p.Write(WriteReply(pieces[0].opId)));
    ServeClose(p);
  });
  ASSERT_EQ(NfcAio_AIO(opened.file, 0, NFC_COMPRESSION_NONE, 1 << 20,
                       static_cast<uint32_t>(data.size()), const_cast<uint8_t *>(data.data()),
                       nullptr, nullptr, nullptr, nullptr),
            NFC_SUCCESS);
  Close();
  ASSERT_EQ(pieces.size(), 3u);
  for (uint32_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    const AioRequest &piece = pieces[i];
    EXPECT_EQ(piece.type, 7u);
    EXPECT_EQ(piece.opId, pieces[0].opId);
    EXPECT_EQ(piece.Body(0, 8), kHandle);
    EXPECT_EQ(piece.Body(8, 4), 0u);
    // Every piece repeats the offset and the total length, 12288, of the whole request. What tells
    // the pieces apart is the place at 28, which runs 0, 4096, 8192, and they share one operation
    // id, so a single reply can end them all.
    EXPECT_EQ(piece.Body(16, 8), 1u << 20);
    EXPECT_EQ(piece.Body(24, 4), 3 * kBufferSize);
    EXPECT_EQ(piece.Body(28, 4), i * kBufferSize);
    EXPECT_EQ(piece.Body(32, 4), kBufferSize);
    EXPECT_EQ(piece.Body(36, 4), kBufferSize);
    EXPECT_TRUE(std::equal(piece.bulk.begin(), piece.bulk.end(), data.begin() + i * kBufferSize));
  }
}

TEST_F(AioSession, WritePiecesAreCompressedOnlyWhenThatIsShorter) {
  Bytes zeros(kBufferSize, 0);
  Bytes noise = RandomBytes(kBufferSize, 2);
  std::vector<AioRequest> requests;
  Open([&](Peer &p) {
    for (int i = 0; i < 2; i++) {
      requests.push_back(ReadAioRequest(p));
      EXPECT_TRUE(p.Write(WriteReply(requests.back().opId)));
    }
    ServeClose(p);
  });
  // The calls are synchronous, so the requests arrive in this order: index 0 is the zeros, index 1
  // the noise. The compression word belongs to the piece, not the request: noise that would not
  // shrink goes out raw and is marked NFC_COMPRESSION_NONE although the caller asked for SKIPZ.
  for (Bytes *data : {&zeros, &noise}) {
    ASSERT_EQ(NfcAio_AIO(opened.file, 0, NFC_COMPRESSION_SKIPZ, 0, kBufferSize, data->data(),
                         nullptr, nullptr, nullptr, nullptr),
              NFC_SUCCESS);
  }
  Close();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Body(12, 4), NFC_COMPRESSION_SKIPZ);
  EXPECT_EQ(requests[0].Body(32, 4), kBufferSize);
  EXPECT_EQ(requests[0].Body(36, 4), 8u) << "all zeros: the length alone";
  EXPECT_EQ(requests[1].Body(12, 4), NFC_COMPRESSION_NONE);
  EXPECT_EQ(requests[1].Body(36, 4), kBufferSize);
  EXPECT_EQ(requests[1].bulk, noise);
}

TEST_F(AioSession, ReadGoesOutOnceAndCompletesWhenAllPiecesArrivedInAnyOrderAndForm) {
  const uint32_t size = 3 * kBufferSize;
  Bytes expected = RandomBytes(size, 3);
  // Zeros bytes 4096 to 8175 and leaves the last 16 bytes of the second buffer random. The SKIPZ
  // piece thus has a long run to skip and some real data after it.
  std::fill(expected.begin() + kBufferSize, expected.begin() + 2 * kBufferSize - 16, 0);
  AioRequest request;
  Open([&](Peer &p) {
    request = ReadAioRequest(p);
    auto part = [&](uint32_t i) {
      return Bytes(expected.begin() + i * kBufferSize, expected.begin() + (i + 1) * kBufferSize);
    };
    // Progress reports may come between the pieces; they complete nothing.
    Bytes progress = Frame(15, request.opId, 20, {{0, 4, request.opId}, {4, 8, 1}, {12, 8, 3}});
    // The pieces arrive as third, first, second, in three encodings, although the request named
    // just zlib. The client must therefore place each piece by its own offset, decode it by its
    // own compression word and finish when 12288 bytes are in, not when the piece with the highest
    // offset comes.
    EXPECT_TRUE(p.Write(Concat(
        {ReadPiece(request.opId, NFC_COMPRESSION_ZLIB, 2 * kBufferSize, kBufferSize,
                   PeerCompress(NFC_COMPRESSION_ZLIB, part(2))),
         progress, ReadPiece(request.opId, NFC_COMPRESSION_NONE, 0, kBufferSize, part(0)),
         ReadPiece(request.opId, NFC_COMPRESSION_SKIPZ, kBufferSize, kBufferSize,
                   PeerCompress(NFC_COMPRESSION_SKIPZ, part(1)))})));
    ServeClose(p);
  });
  // Filled with a value other than zero, so that a range no piece was written to shows up even
  // where zeros are expected.
  Bytes got(size, 0xEE);
  ASSERT_EQ(NfcAio_AIO(opened.file, NFC_AIO_IO_READ, NFC_COMPRESSION_ZLIB, 4096, size, got.data(),
                       nullptr, nullptr, nullptr, nullptr),
            NFC_SUCCESS);
  EXPECT_EQ(got, expected);
  Close();
  EXPECT_EQ(request.Body(8, 4), NFC_AIO_IO_READ);
  EXPECT_EQ(request.Body(12, 4), NFC_COMPRESSION_ZLIB);
  EXPECT_EQ(request.Body(24, 4), size);
  EXPECT_EQ(request.Body(28, 4), 0u);
  EXPECT_EQ(request.Body(32, 4), size);
  EXPECT_EQ(request.Body(36, 4), size) << "a read asks for its length";
  EXPECT_TRUE(request.bulk.empty());
}

TEST_F(AioSession, WriteReplyNamingALaterOperationCompletesTheWritesUpToIt) {
  Bytes data = RandomBytes(512, 4);
  Completions completions;
  std::promise<void> allSent;
  Open([&](Peer &p) {
    std::vector<AioRequest> writes;
    for (int i = 0; i < 3; i++) {
      writes.push_back(ReadAioRequest(p));
    }
    // The reply below names a range of ids, so it depends on the three writes having consecutive
    // ones: if the first is n, the reply says n and n + 2, and the write with n + 1 is completed
    // without being named.
    EXPECT_EQ(writes[2].opId, writes[0].opId + 2);
    // Holds the reply back until all three calls have returned, so the writes are outstanding
    // together when it arrives.
    allSent.get_future().wait_for(kBound);
    EXPECT_TRUE(p.Write(WriteReply(writes[0].opId, writes[2].opId)));
    ServeClose(p);
  });
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(NfcAio_AIO(opened.file, 0, NFC_COMPRESSION_NONE, 512 * i, 512, data.data(), nullptr,
                         nullptr, Completions::Done, &completions),
              NFC_ASYNC);
  }
  allSent.set_value();
  EXPECT_EQ(NfcAio_Wait(opened.file), NFC_SUCCESS);
  EXPECT_EQ(completions.Take(), std::vector<NfcErr>(3, NFC_SUCCESS));
}

TEST_F(AioSession, ManyRequestsOutstandingAreAnsweredInReverseOrder) {
  constexpr int kCount = 64;
  constexpr uint32_t kPiece = 512;
  const Bytes disk = RandomBytes(kCount * kPiece, 5);
  Completions completions;
  Open([&](Peer &p) {
    std::vector<AioRequest> reads;
    // No answer goes out until all 64 requests are in, so the client has to send them without
    // waiting for replies.
    for (int i = 0; i < kCount; i++) {
      reads.push_back(ReadAioRequest(p));
    }
    for (int i = kCount - 1; i >= 0; i--) {
      // The data is picked by the offset in the request, not by the loop index: the first answer
      // is for the read at 63 * 512 = 32256. A client that matched replies to requests by arrival
      // would fill the buffer back to front.
      uint64_t offset = reads[i].Body(16, 8);
      Bytes piece(disk.begin() + offset, disk.begin() + offset + kPiece);
      EXPECT_TRUE(p.Write(ReadPiece(reads[i].opId, NFC_COMPRESSION_NONE, 0, kPiece, piece)));
    }
    ServeClose(p);
  });
  Bytes got(disk.size(), 0);
  for (int i = 0; i < kCount; i++) {
    ASSERT_EQ(NfcAio_AIO(opened.file, NFC_AIO_IO_READ, NFC_COMPRESSION_NONE, i * kPiece, kPiece,
                         got.data() + i * kPiece, nullptr, nullptr, Completions::Done,
                         &completions),
              NFC_ASYNC);
  }
  EXPECT_EQ(NfcAio_Wait(opened.file), NFC_SUCCESS);
  EXPECT_EQ(completions.Take(), std::vector<NfcErr>(kCount, NFC_SUCCESS));
  EXPECT_EQ(got, disk);
}

TEST_F(AioSession, ErrorReplyGivesItsCodeAndDetailWithOrWithoutTheOperationsOwnReply) {
  struct Case {
    const char *name;
    bool greeted;
    size_t textLength;
  };
  const Case kCases[] = {
      {"greeted: the operation's own reply follows", true, 20},
      {"not greeted: the error reply completes it", false, 20},
      {"a text of 1024 bytes or more is read whole and cut", true, 1500},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Reset();
    // Set after Reset, which makes a new session, and before Open, so that the whole exchange runs
    // in the chosen mode. The flag decides whether an error reply completes the operation or its
    // own reply is still to come.
    peer->Session()->greeted = c.greeted ? 1 : 0;
    const Bytes after = RandomBytes(512, 6);
    std::string text(c.textLength, 'e');
    Open([&, c](Peer &p) {
      AioRequest read = ReadAioRequest(p);
      Bytes replies = ErrorReply(read.opId, NFC_FILE_MISSING, 0x0000123410ull, text);
      // This reply has piece length 0 and no data, which is accepted because the error reply came
      // first; without one, the same message is a session error. The client has to consume it, or
      // the next read would run into it.
      if (c.greeted) {
        // The operation's own reply: for a failed read, only its place, no data wanted.
        replies = Concat({replies, ReadPiece(read.opId, NFC_COMPRESSION_NONE, 0, 0, {})});
      }
      EXPECT_TRUE(p.Write(replies));
      AioRequest next = ReadAioRequest(p);
      EXPECT_TRUE(p.Write(ReadPiece(next.opId, NFC_COMPRESSION_NONE, 0, 512, after)));
      ServeClose(p, c.greeted);
    });
    Bytes data(4096, 0);
    uint64_t detail = 0;
    EXPECT_EQ(Read(0, &data, &detail), NFC_FILE_MISSING);
    EXPECT_EQ(detail, 0x0000123410ull);
    Bytes next(512, 0);
    EXPECT_EQ(Read(8192, &next), NFC_SUCCESS) << "the stream stayed in step";
    EXPECT_EQ(next, after);
    // The longer text is compared on its first 900 characters, well below the 1024 limit, so the
    // check does not depend on the exact place of the cut.
    EXPECT_TRUE(LogLines_Mention("Error from server: " +
                                 std::string(std::min<size_t>(c.textLength, 900), 'e')));
    Close();  // the script uses this iteration's values
  }
}

TEST_F(AioSession, ClosingAFileTwiceIsRefusedTheSecondTime) {
  std::promise<void> secondTried;
  Open([&](Peer &p) {
    AioRequest close = ReadAioRequest(p);
    EXPECT_EQ(close.type, 5u);
    // Keeps the first close unanswered while the test tries the second close and the read, so both
    // are refused because the file is closing.
    secondTried.get_future().wait_for(kBound);
    EXPECT_TRUE(p.Write(Frame(5, close.opId, 0)));
    // ServeClose does not fit here: the file's close has been answered already, which leaves the
    // session's close and its end message.
    NfcAioPeer::AnswerCloseSession(p);
    p.ReadMessage();
  });
  Completions completions;
  ASSERT_EQ(NfcAio_CloseFile(opened.file, nullptr, Completions::Done, &completions), NFC_ASYNC);
  EXPECT_EQ(NfcAio_CloseFile(opened.file, nullptr, nullptr, nullptr), NFC_INVALID_REQUEST);
  EXPECT_EQ(NfcAio_AIO(opened.file, NFC_AIO_IO_READ, 0, 0, 0, nullptr, nullptr, nullptr, nullptr,
                       nullptr),
            NFC_INVALID_REQUEST)
      << "no I/O on a file being closed";
  secondTried.set_value();
  Close();
  EXPECT_EQ(completions.Take(), std::vector<NfcErr>{NFC_SUCCESS});
}

TEST_F(AioSession, SyncOnAReadOnlyDiskFailsAtOnceWithoutSending) {
  Open([](Peer &p) { ServeClose(p); }, kOpenReadOnly);  // the next request the peer sees is the close
  EXPECT_EQ(NfcAio_Sync(opened.file, nullptr, nullptr, nullptr), NFC_INVALID_REQUEST);
}

TEST_F(AioSession, SyncOfAWritableDiskIsOneRequestWithTheSyncFlag) {
  AioRequest sync;
  Open([&](Peer &p) {
    sync = ReadAioRequest(p);
    EXPECT_TRUE(p.Write(WriteReply(sync.opId)));
    ServeClose(p);
  });
  EXPECT_EQ(NfcAio_Sync(opened.file, nullptr, nullptr, nullptr), NFC_SUCCESS);
  Close();
  // A sync travels as the same request type as reads and writes and is recognised by its flag at
  // 8. It carries no data, and a plain write reply completes it.
  EXPECT_EQ(sync.type, 7u);
  EXPECT_EQ(sync.Body(8, 4), NFC_AIO_IO_SYNC);
  EXPECT_EQ(sync.Body(36, 4), 0u);
}

TEST_F(AioSession, DiskDatabaseSetGetAndListKeys) {
  std::vector<AioRequest> requests;
  Open([&](Peer &p) {
    // Four requests are served in the order set, get, get, list. The index tells the two gets
    // apart: the first is answered with 5 bytes, the second with length 0, the answer for a key
    // that does not exist.
    for (int i = 0; i < 4; i++) {
      AioRequest request = ReadAioRequest(p);
      requests.push_back(request);
      switch (request.type) {
        case 10:
          EXPECT_TRUE(p.Write(Frame(10, request.opId, 0)));
          break;
        case 11:
          EXPECT_TRUE(p.Write(Concat(
              {Frame(11, request.opId, 16, {{12, 4, i == 1 ? 5u : 0u}}), Text(i == 1 ? "v-one" : "")})));
          break;
        case 14:
          // The names come as one block, each ended by a zero byte: 2 bytes for "a", 6 for "key.b"
          // and 4 for "ccc" make the 12 announced at offset 8.
          EXPECT_TRUE(p.Write(Concat({Frame(14, request.opId, 12, {{8, 4, 12}}),
                                      Bytes{'a', 0, 'k', 'e', 'y', '.', 'b', 0, 'c', 'c', 'c', 0}})));
          break;
        default:
          ADD_FAILURE() << "request " << request.type;
      }
    }
    ServeClose(p);
  });
  EXPECT_EQ(NfcAio_DDBSet(opened.file, "uuid", "60 00", nullptr, nullptr, nullptr), NFC_SUCCESS);
  char *value = nullptr;
  EXPECT_EQ(NfcAio_DDBGet(opened.file, "uuid", &value, nullptr, nullptr, nullptr), NFC_SUCCESS);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "v-one");
  // The value belongs to the caller and is released with free. The pointer is not cleared here, so
  // the null found after the next get was put there by the call itself.
  free(value);
  EXPECT_EQ(NfcAio_DDBGet(opened.file, "none", &value, nullptr, nullptr, nullptr), NFC_SUCCESS);
  EXPECT_EQ(value, nullptr);
  NfcDDBList keys{};
  EXPECT_EQ(NfcAio_DDBEnum(opened.file, nullptr, &keys, nullptr, nullptr), NFC_SUCCESS);
  ASSERT_EQ(keys.count, 3);
  EXPECT_STREQ(keys.keys[0], "a");
  EXPECT_STREQ(keys.keys[1], "key.b");
  EXPECT_STREQ(keys.keys[2], "ccc");
  NfcFssrvr_FreeDDBList(&keys);
  Close();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].Body(0, 8), kHandle);
  // Key and value are sent back to back with no separator, 4 + 5 bytes here, so the two lengths
  // are what lets the receiver split "uuid60 00".
  EXPECT_EQ(requests[0].Body(8, 4), 4u);
  EXPECT_EQ(requests[0].Body(12, 4), 5u);
  EXPECT_EQ(std::string(requests[0].bulk.begin(), requests[0].bulk.end()), "uuid60 00");
  EXPECT_EQ(requests[1].body.size(), 16u);
  EXPECT_EQ(std::string(requests[1].bulk.begin(), requests[1].bulk.end()), "uuid");
  EXPECT_EQ(requests[3].body.size(), 12u);
}

TEST_F(AioSession, AFailedReceiveFailsWhatIsOutstandingAndEveryLaterRequest) {
  std::promise<void> queued;
  Open([&](Peer &p) {
    ReadAioRequest(p);
    ReadAioRequest(p);
    // Waits until both calls have returned NFC_ASYNC. If the stream ended sooner, the second call
    // could be refused instead of being queued.
    queued.get_future().wait_for(kBound);
    p.CloseServer();
  });
  Completions completions;
  Bytes a(512), b(512);
  ASSERT_EQ(NfcAio_AIO(opened.file, NFC_AIO_IO_READ, 0, 0, 512, a.data(), nullptr, nullptr,
                       Completions::Done, &completions),
            NFC_ASYNC);
  ASSERT_EQ(NfcAio_AIO(opened.file, NFC_AIO_IO_READ, 0, 512, 512, b.data(), nullptr, nullptr,
                       Completions::Done, &completions),
            NFC_ASYNC);
  queued.set_value();
  EXPECT_EQ(NfcAio_Wait(opened.file), NFC_NETWORK_ERROR);
  EXPECT_EQ(completions.Take(), std::vector<NfcErr>(2, NFC_NETWORK_ERROR));
  EXPECT_EQ(Read(0, &a), NFC_NETWORK_ERROR);
  EXPECT_EQ(NfcAio_Sync(opened.file, nullptr, Completions::Done, &completions), NFC_NETWORK_ERROR);
  EXPECT_EQ(completions.Take().size(), 2u) << "a refused request calls no callback";
}

/* Each fault of the stream ends the session with its error: no stop, no hang, no leak. */
TEST_F(AioSession, InjectedFaultsFailTheSessionWithTheirError) {
  enum class Op { Read, DDBGet };
  struct Case {
    const char *name;
    Op op;
    NfcErr expected;
    // The reply is built from the id of the request just read, so each case is wrong in the one
    // respect it names and not by a stale id.
    std::function<Bytes(uint32_t opId)> reply;
    bool drop;
  };
  const Bytes half(kBufferSize / 2, 1);
  const Case kCases[] = {
      {"bad magic", Op::Read, NFC_SESSION_ERROR,
       [](uint32_t opId) { return Frame(7, opId, 44, {}, 0xDA7AA100); }, false},
      {"drop mid-stream", Op::Read, NFC_NETWORK_ERROR,
       [](uint32_t opId) {
         // Ends the message inside a frame: 30 bytes are fewer than the 44-byte body alone. With
         // drop set, the stream then closes, which makes this a network error and not a malformed
         // reply.
         Bytes frame = Frame(7, opId, 44);
         frame.resize(30);
         return frame;
       },
       true},
      {"unknown operation id", Op::Read, NFC_SESSION_ERROR,
       [](uint32_t opId) { return WriteReply(opId + 100); }, false},
      {"a reply of type 17", Op::Read, NFC_SESSION_ERROR,
       [](uint32_t opId) { return Frame(17, opId, 0); }, false},
      {"a piece beyond its request", Op::Read, NFC_SESSION_ERROR,
       [&](uint32_t opId) {
         // The piece starts at 3072, inside the request, but its 2048 bytes end at 5120, past the
         // 4096 asked for.
         return ReadPiece(opId, 0, kBufferSize - kBufferSize / 4, kBufferSize / 2, half);
       },
       false},
      {"pieces driving the remaining bytes below 0", Op::Read, NFC_SESSION_ERROR,
       [&](uint32_t opId) {
         // Each piece lies within the request, so a range check alone passes both. They overlap:
         // after the first, 2048 bytes remain, and the second brings 3072, which would leave
         // -1024.
         Bytes more(kBufferSize * 3 / 4, 2);
         return Concat({ReadPiece(opId, 0, 0, kBufferSize / 2, half),
                        ReadPiece(opId, 0, kBufferSize / 4, kBufferSize * 3 / 4, more)});
       },
       false},
      {"a reply longer than asked", Op::Read, NFC_SESSION_ERROR,
       [](uint32_t opId) {
         return ReadPiece(opId, 0, 0, 2 * kBufferSize, Bytes(2 * kBufferSize, 3));
       },
       false},
      {"a read reply without data", Op::Read, NFC_SESSION_ERROR,
       [](uint32_t opId) { return ReadPiece(opId, 0, 0, 0, {}); }, false},
      {"a raw piece whose data length is not its length", Op::Read, NFC_SESSION_ERROR,
       [&](uint32_t opId) { return ReadPiece(opId, 0, 0, kBufferSize, half); },
       false},
      {"an oversized string length", Op::DDBGet, NFC_SESSION_ERROR,
       [](uint32_t opId) { return Frame(11, opId, 16, {{12, 4, 0xFFFFFFFFu}}); }, false},
      {"a reply of another request's type", Op::DDBGet, NFC_SESSION_ERROR,
       [](uint32_t opId) { return WriteReply(opId); }, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Reset();
    Open([c](Peer &p) {
      AioRequest request = ReadAioRequest(p);
      EXPECT_TRUE(p.Write(c.reply(request.opId)));
      if (c.drop) {
        p.CloseServer();
        return;
      }
      // The client ends the dead stream itself.
      char byte;
      // Reads off whatever the client had still sent until the stream ends, with a limit on the
      // bytes. The script does not serve a close, because a failed session must end without that
      // exchange.
      for (int i = 0; i < 4096 && p.ReadExact(&byte, 1); i++) {
      }
      EXPECT_FALSE(p.ReadExact(&byte, 1));
    });
    NfcErr result;
    if (c.op == Op::Read) {
      Bytes data(kBufferSize, 0);
      result = Read(0, &data);
    } else {
      char *value = nullptr;
      result = NfcAio_DDBGet(opened.file, "key", &value, nullptr, nullptr, nullptr);
      EXPECT_EQ(value, nullptr);
    }
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(NfcAio_Sync(opened.file, nullptr, nullptr, nullptr), c.expected)
        << "every later request fails with the first fatal error";
    Close();
  }
}

/*
 * A get whose key is still on its way when its reply and the stream's end come: it ends either
 * with its reply's value or with the session's failure, and a failed get hands no value out.
 */
TEST_F(AioSession, ARequestAnsweredWhileBeingSentHandsNothingOutWhenItFails) {
  const std::string key(32u << 20, 'k');  // more than the socket buffers hold
  Open([](Peer &p) {
    // Takes just the first 32 bytes, enough to find the operation id at 12, and answers while the
    // client is still sending the key.
    Bytes frame = p.Read(32);
    EXPECT_TRUE(p.Write(
        Concat({Frame(11, NfcScriptedPeer::U32(frame, 12), 16, {{12, 4, 5}}), Text("v-one")})));
    p.ShutdownWrite();
    char chunk[4096];
    // Goes on reading after its own sending side is shut. Otherwise the client's send would fill
    // the buffers and block, and the test could not reach its end.
    while (p.ReadExact(chunk, sizeof chunk)) {
    }
  });
  Completions completions;
  char *value = nullptr;
  ASSERT_EQ(NfcAio_DDBGet(opened.file, key.c_str(), &value, nullptr, Completions::Done,
                          &completions),
            NFC_ASYNC);
  Close();  // both threads have ended: every callback came
  std::vector<NfcErr> results = completions.Take();
  ASSERT_EQ(results.size(), 1u);
  // Either outcome is allowed, but the result and the pointer must agree: a value without success
  // would be memory the caller does not know it has to free.
  EXPECT_EQ(results[0] == NFC_SUCCESS, value != nullptr) << NfcErr_Name(results[0]);
  free(value);
}

}  // namespace

/* ---- The real client against the testbed's NFC service in its asynchronous mode. */

namespace {

namespace fs = std::filesystem;
using Testbed::NfcService;
using Testbed::NfcServiceFault;

constexpr char kDiskPath[] = "[ds1] vm/disk.sprx";
constexpr uint32_t kDiskSize = 1u << 20;

// Fixture for the tests against the testbed's service. The disk is made once per test, and each
// Connect starts a new server thread and session on it, so what one session writes is still there
// for the next. CloseSession must come between two Connects.
class AioTestbed : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    LogLines_Attach();
    previousLevel_ = NfcSetLogLevel(1);
    fs::create_directories(Scratch() + "/ds1/vm");
    /* A "monolithicFlat" disk, which the testbed serves through the disk library. */
    diskFile_ = Testbed::FlatExtentFile(Scratch() + "/ds1/vm/disk.sprx");
    content_ = DiskLikeSectors(kDiskSize, 11);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the service can open it. The same holds for the descriptor below, whose extent size
    // is in sectors: 1048576 / 512 = 2048.
    std::ofstream(diskFile_, std::ios::binary)
        .write(reinterpret_cast<const char *>(content_.data()), content_.size());
    std::ofstream(Scratch() + "/ds1/vm/disk.sprx")
        << Testbed::ComposeDescriptor("monolithicFlat", 1,
                                      {{kDiskSize / 512, "FLAT", "disk-flat.sprx"}}, {});
    service_ = std::make_unique<NfcService>(Scratch());
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);
  }
  void TearDown() override {
    // Joins the server thread before the service is destroyed, since that thread runs inside
    // service_->Serve until its connection ends.
    CloseSession();
    service_.reset();
    WSACleanup();
    EXPECT_FALSE(LogLines_Mention("Memory leak detected"));
    EXPECT_FALSE(LogLines_Mention("Too many deallocations"));
    NfcSetLogLevel(previousLevel_);
    StateDirTest::TearDown();
  }

  /* A session served by the testbed on a thread, switched to the asynchronous mode. */
  void Connect() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at 0, so the system picks a free one and getsockname reads it back for the
    // client. Listening before the client connects lets the connection succeed even if the thread
    // has not reached accept yet.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    // The thread owns the listener and closes it after one connection. Assigning to server_ while
    // it still held a running thread would terminate the program, hence the join in CloseSession.
    server_ = std::thread([this, listener] {
      int fd = ::accept(listener, nullptr, nullptr);
      ::close(listener);
      if (fd >= 0) {
        Testbed::HostStream stream(fd, nullptr);
        service_->Serve(stream, Testbed::NfcServeOptions{});
      }
    });
    SOCKET client = Ws_socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
    WsSockAddrIn target{};
    target.sin_family = WS_AF_INET;
    // Copied as it is: getsockname returned the port in network byte order already.
    target.sin_port = address.sin_port;
    target.sin_addr[0] = 127;
    target.sin_addr[3] = 1;
    ASSERT_EQ(Ws_connect(client, reinterpret_cast<WsSockAddr *>(&target), sizeof target), 0);
    ASSERT_EQ(NfcNet_SessionFromFd(&session_, false, false, client, nullptr), NFC_SUCCESS);
    NfcAioSessionParams params{1, 0, 0, 1, 0, 0};
    ASSERT_EQ(NfcAio_OpenSession(session_, &params), NFC_SUCCESS);
    ASSERT_EQ(NfcAio_OpenDisk(session_, kDiskPath, 0, &opened_, nullptr, nullptr, nullptr),
              NFC_SUCCESS);
    ASSERT_EQ(opened_.capacity, kDiskSize);
  }
  void CloseSession() {
    // The client side is closed before the join, because the server thread keeps serving until the
    // connection ends. TearDown comes here with a null session when the test has closed it
    // already.
    NfcSessionClose(session_);
    session_ = nullptr;
    if (server_.joinable()) {
      server_.join();
    }
  }
  // Reads the extent file directly and not through the client, so it shows what the service really
  // stored. Call it after CloseSession, when the server thread has finished.
  Bytes DiskFile() {
    std::ifstream in(diskFile_, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  std::string diskFile_;
  Bytes content_;
  std::unique_ptr<NfcService> service_;
  std::thread server_;
  NfcSession *session_ = nullptr;
  NfcAioOpenResult opened_{};
  int32_t previousLevel_ = 0;
};

const uint32_t kCompressions[] = {NFC_COMPRESSION_NONE, NFC_COMPRESSION_ZLIB,
                                  NFC_COMPRESSION_FASTLZ, NFC_COMPRESSION_SKIPZ};

TEST_F(AioTestbed, TheWholeDiskReadsEqualWithManyRequestsOutstandingInEveryCompression) {
  for (uint32_t compression : kCompressions) {
    SCOPED_TRACE(compression);
    Connect();
    constexpr uint32_t kPiece = 40 * 1024;  // three pieces of the host's each, not all full
    Bytes got(kDiskSize, 0xEE);
    Completions completions;
    uint32_t count = 0;
    // 1 MiB is not a multiple of 40 KiB, so this makes 26 requests, the last one of 24576 bytes.
    // The count is kept because one callback is expected for each.
    for (uint32_t at = 0; at < kDiskSize; at += kPiece, count++) {
      uint32_t length = std::min(kPiece, kDiskSize - at);
      ASSERT_EQ(NfcAio_AIO(opened_.file, NFC_AIO_IO_READ, compression, at, length,
                           got.data() + at, nullptr, nullptr, Completions::Done, &completions),
                NFC_ASYNC);
    }
    EXPECT_EQ(NfcAio_Wait(opened_.file), NFC_SUCCESS);
    EXPECT_EQ(completions.Take(), std::vector<NfcErr>(count, NFC_SUCCESS));
    EXPECT_TRUE(got == content_);
    CloseSession();
  }
}

TEST_F(AioTestbed, BatchedWritesLandOnTheDiskInEveryCompression) {
  for (uint32_t compression : kCompressions) {
    SCOPED_TRACE(compression);
    Connect();
    // The second argument changes with the compression, because the disk keeps the data of the
    // previous pass; with equal content, a write that never landed could go unnoticed. The 360448
    // bytes fit well within the disk.
    Bytes written = DiskLikeSectors(20 * 8192 + 3 * 65536, 20 + compression);
    Completions completions;
    for (uint32_t i = 0; i < 20; i++) {
      ASSERT_EQ(NfcAio_AIO(opened_.file, 0, compression, i * 8192, 8192,
                           written.data() + i * 8192, nullptr, nullptr, Completions::Done,
                           &completions),
                NFC_ASYNC);
    }
    // One write of three I/O buffers goes in three pieces.
    EXPECT_EQ(NfcAio_AIO(opened_.file, 0, compression, 20 * 8192, 3 * 65536,
                         written.data() + 20 * 8192, nullptr, nullptr, nullptr, nullptr),
              NFC_SUCCESS);
    // Neither this sync nor the large write has a callback, so the record below holds exactly the
    // 20 small writes.
    EXPECT_EQ(NfcAio_Sync(opened_.file, nullptr, nullptr, nullptr), NFC_SUCCESS);
    EXPECT_EQ(NfcAio_Wait(opened_.file), NFC_SUCCESS);
    EXPECT_EQ(completions.Take(), std::vector<NfcErr>(20, NFC_SUCCESS));
    CloseSession();
    Bytes disk = DiskFile();
    ASSERT_EQ(disk.size(), kDiskSize);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), disk.begin()));
  }
}

TEST_F(AioTestbed, DiskDatabaseRoundTripsThroughTheDescriptor) {
  Connect();
  EXPECT_EQ(NfcAio_DDBSet(opened_.file, "ddb.uuid", "60 00 C2 9b", nullptr, nullptr, nullptr),
            NFC_SUCCESS);
  EXPECT_EQ(NfcAio_DDBSet(opened_.file, "ddb.adapterType", "lsilogic", nullptr, nullptr, nullptr),
            NFC_SUCCESS);
  char *value = nullptr;
  EXPECT_EQ(NfcAio_DDBGet(opened_.file, "ddb.uuid", &value, nullptr, nullptr, nullptr),
            NFC_SUCCESS);
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "60 00 C2 9b");
  free(value);
  EXPECT_EQ(NfcAio_DDBGet(opened_.file, "ddb.none", &value, nullptr, nullptr, nullptr),
            NFC_SUCCESS);
  EXPECT_EQ(value, nullptr);
  NfcDDBList keys{};
  ASSERT_EQ(NfcAio_DDBEnum(opened_.file, nullptr, &keys, nullptr, nullptr), NFC_SUCCESS);
  // The disk was composed without database entries, so the two keys set above are all there is.
  // The get of "ddb.none" succeeded with a null value and added no key.
  ASSERT_EQ(keys.count, 2);
  EXPECT_STREQ(keys.keys[0], "ddb.adapterType") << "in the order of the keys";
  EXPECT_STREQ(keys.keys[1], "ddb.uuid");
  NfcFssrvr_FreeDDBList(&keys);
}

TEST_F(AioTestbed, AnErrorStatusFailsTheRequestAloneWithItsDetail) {
  Connect();
  // Injected after Connect, so the opening exchange is not hit. It affects one request: the second
  // read on the same session succeeds and must return the data of its own offset.
  service_->InjectFault(NfcServiceFault::ErrorStatus);
  Bytes data(4096);
  uint64_t detail = 0;
  EXPECT_EQ(NfcAio_AIO(opened_.file, NFC_AIO_IO_READ, 0, 0, 4096, data.data(), nullptr, &detail,
                       nullptr, nullptr),
            NFC_FILE_ERROR);
  // The detail packs two codes: the NFC error in the low byte and the embedded error, here 2,
  // above it, which gives 512 + NFC_FILE_ERROR. Nfc_ExtractEmbeddedError returns the upper part.
  EXPECT_EQ(detail, (2u << 8) | NFC_FILE_ERROR);
  EXPECT_EQ(Nfc_ExtractEmbeddedError(detail), 2u);
  EXPECT_EQ(NfcAio_AIO(opened_.file, NFC_AIO_IO_READ, 0, 4096, 4096, data.data(), nullptr,
                       nullptr, nullptr, nullptr),
            NFC_SUCCESS);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), content_.begin() + 4096));
}

TEST_F(AioTestbed, EveryInjectedFaultEndsTheSessionWithItsError) {
  struct Case {
    const char *name;
    NfcServiceFault fault;
    // The request kind has to suit the fault: a bad string length can only show in a reply that
    // carries a string, while the piece faults need a read.
    bool ddb;  // the faulted request: a disk-database get, else a read
    NfcErr expected;
  };
  const Case kCases[] = {
      {"drop mid-stream", NfcServiceFault::DropMidMessage, false, NFC_NETWORK_ERROR},
      {"bad magic", NfcServiceFault::BadMagic, false, NFC_SESSION_ERROR},
      {"unknown operation id", NfcServiceFault::UnknownOpId, false, NFC_SESSION_ERROR},
      {"a reply of type 17", NfcServiceFault::ReplyType17, false, NFC_SESSION_ERROR},
      {"a piece beyond its request", NfcServiceFault::PieceBeyondRequest, false,
       NFC_SESSION_ERROR},
      {"a reply longer than asked", NfcServiceFault::LongerReply, false, NFC_SESSION_ERROR},
      {"a read reply without data", NfcServiceFault::ReadWithoutData, false, NFC_SESSION_ERROR},
      {"an oversized string length", NfcServiceFault::OversizedLength, true, NFC_SESSION_ERROR},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Connect();
    service_->InjectFault(c.fault);
    NfcErr result;
    if (c.ddb) {
      char *value = nullptr;
      result = NfcAio_DDBGet(opened_.file, "ddb.uuid", &value, nullptr, nullptr, nullptr);
      EXPECT_EQ(value, nullptr);
    } else {
      Bytes data(65536);
      result = NfcAio_AIO(opened_.file, NFC_AIO_IO_READ, 0, 0, 65536, data.data(), nullptr,
                          nullptr, nullptr, nullptr);
    }
    EXPECT_EQ(result, c.expected);
    // Nothing is outstanding any more, as the faulted request has returned. The wait still reports
    // the session's error, so a caller that checks just here learns of the failure.
    EXPECT_EQ(NfcAio_Wait(opened_.file), c.expected);
    EXPECT_EQ(NfcAio_Sync(opened_.file, nullptr, nullptr, nullptr), c.expected);
    CloseSession();  // neither side waits on the dead stream
  }
}

}  // namespace
