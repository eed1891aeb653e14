/*
 * Tests the low-level parts of an asynchronous session on the calling thread, with a scripted peer
 * at the other end of its socket: message framing, receiving with and without read-ahead, strings,
 * buffers, counted allocations and lists. The fixture opens a new context for each test. The tests
 * then drive one primitive at a time and look both at what the peer sees and at the context's own
 * state, such as `fatalError`, `liveObjects` and the read-ahead counters. Tests that change memory
 * limits, the log level or the counters put them back before they end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "nfclib/nfcAioInt.h"
#include "nfclib/nfcSession.h"
#include "support/logLines.h"
#include "support/nfcAioPeer.h"

namespace {

using NfcAioPeer::Frame;
using NfcScriptedPeer::Bytes;
using NfcScriptedPeer::Peer;

/* A session with an asynchronous context and no threads: the stream primitives alone. */
class AioStream : public ::testing::Test {
 protected:
  void SetUp() override { Open(0); }
  // Can be called again with other flags once the session has been cleaned up, and fetches the
  // context anew because the old pointer belongs to the earlier set-up.
  void Open(uint32_t flags) {
    NfcAioSessionParams params{};
    params.flags = flags;
    ASSERT_EQ(NfcAioInitSession(peer.Session(), &params), NFC_SUCCESS);
    context = NfcAioGetContext(peer.Session());
  }
  /* Waits (bounded, without sleeping) until the client's socket holds `count` bytes. */
  void AwaitPending(uint32_t count) {
    uint32_t pending = 0;
    for (int i = 0; i < 1000000 && pending < count; i++) {
      ASSERT_EQ(NfcNet_GetPending(peer.Session(), &pending), NFC_SUCCESS);
      std::this_thread::yield();
    }
    // More bytes than `count` fail as well. A failed assertion here leaves only this helper, and
    // the test that called it goes on.
    ASSERT_EQ(pending, count);
  }

  Peer peer;
  NfcAioContext *context = nullptr;
};

TEST_F(AioStream, HeaderIsSixteenLittleEndianBytesAndTheBodyFollowsInOneSend) {
  NfcAioMsg message;
  // The fill pattern shows that the zero bytes checked below were written by NfcAioMsgHeader_Init
  // and were not there by chance.
  memset(message.bytes, 0xEE, sizeof message.bytes);
  NfcAioMsgHeader_Init(&message, 7, 0x01020304, 44);
  // Offset 16 counts from the start of the body, so the value is at 16 + 16 = 32 on the wire,
  // after the 16-byte header.
  NfcAioMsg_SetU64(&message, 16, 0x1122334455667788ull);
  ASSERT_EQ(NfcAioSendMessage(peer.Session(), &message), NFC_SUCCESS);
  Bytes sent = peer.Read(60);
  ASSERT_EQ(sent.size(), 60u);
  EXPECT_EQ(NfcScriptedPeer::U32(sent, 0), 0xA100DA7Au);
  EXPECT_EQ(NfcScriptedPeer::U32(sent, 4), 7u);
  EXPECT_EQ(NfcScriptedPeer::U32(sent, 8), 44u);
  EXPECT_EQ(NfcScriptedPeer::U32(sent, 12), 0x01020304u);
  EXPECT_EQ(NfcScriptedPeer::U64(sent, 16 + 16), 0x1122334455667788ull);
  // 60 bytes are the header plus the 44-byte body. Bytes 32 to 39 hold the value, and the rest of
  // the body must be zero.
  for (size_t i = 16; i < 60; i++) {
    if (i < 32 || i >= 40) {
      EXPECT_EQ(sent[i], 0) << "byte " << i;
    }
  }
  // Nothing beyond the declared body size may be sent, or the peer would take it for the next
  // header.
  EXPECT_EQ(peer.Pending(), 0u);
}

TEST_F(AioStream, BodyBeyondFiftyTwoBytesIsReadAndThrownAway) {
  // The field at 48 fills the last four of the 52 bytes that are kept. The eight 0xFF bytes at 52
  // to 59 are the surplus that must be read off the stream.
  Bytes big = Frame(4, 9, 60, {{48, 4, 0xCAFE}, {52, 8, 0xFFFFFFFFFFFFFFFFull}});
  ASSERT_TRUE(peer.Write(NfcAioPeer::Concat({big, Frame(5, 10, 0)})));
  NfcAioMsg message;
  ASSERT_EQ(NfcAioGetMessage(peer.Session(), &message), NFC_SUCCESS);
  // The size stays the 60 announced in the header, although fewer body bytes are kept.
  EXPECT_EQ(NfcAioMsg_BodySize(&message), 60u);
  EXPECT_EQ(NfcAioMsg_OpId(&message), 9u);
  EXPECT_EQ(NfcAioMsg_GetU32(&message, 48), 0xCAFEu);
  // The next header starts where the 60-byte body ended.
  ASSERT_EQ(NfcAioGetMessage(peer.Session(), &message), NFC_SUCCESS);
  EXPECT_EQ(NfcAioMsg_Type(&message), 5u);
  EXPECT_EQ(NfcAioMsg_OpId(&message), 10u);
  EXPECT_EQ(NfcAioMsg_GetU32(&message, 0), 0u) << "a short body leaves the rest zero";
}

TEST_F(AioStream, WrongMagicFaultsTheSessionAndEndsTheSocket) {
  // The last argument replaces the magic with a value one higher than the header test expects.
  ASSERT_TRUE(peer.Write(Frame(4, 1, 0, {}, 0xA100DA7B)));
  NfcAioMsg message;
  EXPECT_EQ(NfcAioGetMessage(peer.Session(), &message), NFC_SESSION_ERROR);
  EXPECT_EQ(context->fatalError, NFC_SESSION_ERROR);
  char byte;
  EXPECT_FALSE(peer.ReadExact(&byte, 1)) << "the peer sees the stream end";
  // The first fatal error stays.
  NfcAioLogFatalSessionError(peer.Session(), NFC_NETWORK_ERROR);
  EXPECT_EQ(context->fatalError, NFC_SESSION_ERROR);
}

TEST_F(AioStream, ReadAheadTakesWhatIsPendingAndServesTheRestFromMemory) {
  Bytes data(100);
  for (size_t i = 0; i < data.size(); i++) {
    data[i] = static_cast<uint8_t>(i);
  }
  ASSERT_TRUE(peer.Write(data));
  // Read-ahead takes what has arrived by the time of the call, so all 100 bytes must be there
  // first or the counts below would vary.
  AwaitPending(100);
  uint8_t first[16];
  ASSERT_EQ(NfcAioRecvData(peer.Session(), first, sizeof first), NFC_SUCCESS);
  // 100 bytes received less the 16 handed out leaves 84 in memory.
  EXPECT_EQ(context->readAheadCount, 84u);
  // Starts at 1 so that the 0 expected below has to come from the call.
  uint32_t pending = 1;
  ASSERT_EQ(NfcNet_GetPending(peer.Session(), &pending), NFC_SUCCESS);
  EXPECT_EQ(pending, 0u) << "one receive took all 100 bytes";
  peer.CloseServer();  // the rest can only come from the read-ahead buffer
  uint8_t rest[84];
  ASSERT_EQ(NfcAioRecvData(peer.Session(), rest, sizeof rest), NFC_SUCCESS);
  EXPECT_EQ(memcmp(first, data.data(), 16), 0);
  EXPECT_EQ(memcmp(rest, data.data() + 16, 84), 0);
  // Draining the buffer sets the offset back to 0 along with the count.
  EXPECT_EQ(context->readAheadCount, 0u);
  EXPECT_EQ(context->readAheadOffset, 0u);
  EXPECT_EQ(context->fatalError, NFC_SUCCESS);
}

TEST_F(AioStream, WithoutReadAheadOnlyTheBytesAskedForAreTaken) {
  // SetUp has already opened a context with read-ahead, which must be gone before the session is
  // opened with the other flag.
  NfcAioCleanupSession(peer.Session());
  Open(NFC_AIO_FLAG_NO_READ_AHEAD);
  ASSERT_TRUE(peer.Write(Bytes(100, 7)));
  AwaitPending(100);
  uint8_t first[16];
  ASSERT_EQ(NfcAioRecvData(peer.Session(), first, sizeof first), NFC_SUCCESS);
  uint32_t pending = 0;
  ASSERT_EQ(NfcNet_GetPending(peer.Session(), &pending), NFC_SUCCESS);
  EXPECT_EQ(pending, 84u);
  // With the flag set, no read-ahead buffer is allocated at all.
  EXPECT_EQ(context->readAhead.data, nullptr);
}

TEST_F(AioStream, ADroppedStreamFaultsTheSession) {
  // Ten bytes are less than the 16-byte header, so the stream ends in the middle of a read.
  ASSERT_TRUE(peer.Write(Bytes(10, 1)));
  peer.CloseServer();
  NfcAioMsg message;
  EXPECT_EQ(NfcAioGetMessage(peer.Session(), &message), NFC_NETWORK_ERROR);
  EXPECT_EQ(context->fatalError, NFC_NETWORK_ERROR);
}

TEST_F(AioStream, StringsOfLengthZeroMoveNothing) {
  EXPECT_EQ(NfcAioSendString(peer.Session(), 0, "ignored"), NFC_SUCCESS);
  // An address that is only compared, not followed, so any write to the output would show.
  char *text = reinterpret_cast<char *>(0x1);
  EXPECT_EQ(NfcAioRecvString(peer.Session(), 0, &text), NFC_SUCCESS);
  EXPECT_EQ(text, reinterpret_cast<char *>(0x1)) << "the output is left untouched";
  EXPECT_EQ(peer.Pending(), 0u);
  EXPECT_EQ(context->liveObjects.load(), 1) << "only the thread context";
}

TEST_F(AioStream, ReceivedStringIsTerminatedAndCounted) {
  ASSERT_TRUE(peer.Write(NfcAioPeer::Text("key.one")));
  char *text = nullptr;
  // The length 7 is the characters of "key.one" without the terminator, which the received string
  // must have all the same.
  ASSERT_EQ(NfcAioRecvString(peer.Session(), 7, &text), NFC_SUCCESS);
  EXPECT_STREQ(text, "key.one");
  int32_t live = context->liveObjects.load();
  // Freeing takes the address of the pointer, so it can clear the caller's copy as well as lower
  // the live count.
  NfcAioFree(context, &text);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(context->liveObjects.load(), live - 1);
}

TEST_F(AioStream, OversizedStringLengthIsASessionErrorBeforeAnyAllocation) {
  struct Case {
    const char *name;
    uint32_t length;
  };
  // 0xFFFFFFFF plus one for the terminator is 0 in 32 bits, which a plain size check would let
  // through. 0x7FFFFFFF does not wrap but is far above the 1 MiB limit set below.
  const Case kCases[] = {
      {"length + 1 wraps", 0xFFFFFFFFu},
      {"beyond the memory limit", 0x7FFFFFFFu},
  };
  Nfc_SetMemoryLimits(1u << 20, 1u << 20);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // The first fatal error sticks, so without this reset the second case would pass on the error
    // left by the first.
    context->fatalError = NFC_SUCCESS;
    int32_t live = context->liveObjects.load();
    char *text = nullptr;
    EXPECT_EQ(NfcAioRecvString(peer.Session(), c.length, &text), NFC_SESSION_ERROR);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(context->fatalError, NFC_SESSION_ERROR);
    EXPECT_EQ(context->liveObjects.load(), live);
  }
  Nfc_SetMemoryLimits(NFC_DEFAULT_MAX_MEMORY, NFC_DEFAULT_MAX_STREAM_MEMORY);
}

TEST_F(AioStream, BuffersAreReusedWhenLargeEnoughAndReservedAgainstTheBudget) {
  uint32_t before = Nfc_GetMemoryInUse();
  NfcAioBuffer buffer{};
  uint8_t *first = NfcAioGetBuffer(peer.Session(), &buffer, 4096);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Nfc_GetMemoryInUse(), before + 4096);
  // A smaller request returns the same memory, and the reservation stays at 4096.
  EXPECT_EQ(NfcAioGetBuffer(peer.Session(), &buffer, 100), first);
  ASSERT_NE(NfcAioGetBuffer(peer.Session(), &buffer, 8192), nullptr);
  // Growing replaces the old reservation: the total is 8192 above the start, not 4096 + 8192.
  EXPECT_EQ(Nfc_GetMemoryInUse(), before + 8192);
  // Leaves only 100 bytes free above what is in use, so the next request for 4096 must be refused.
  Nfc_SetMemoryLimits(before + 8192 + 100, NFC_DEFAULT_MAX_STREAM_MEMORY);
  NfcAioBuffer refused{};
  EXPECT_EQ(NfcAioGetBuffer(peer.Session(), &refused, 4096), nullptr);
  Nfc_SetMemoryLimits(NFC_DEFAULT_MAX_MEMORY, NFC_DEFAULT_MAX_STREAM_MEMORY);
  NfcAioPutBuffer(context, &buffer);
  EXPECT_EQ(Nfc_GetMemoryInUse(), before);
}

TEST_F(AioStream, SurplusFreesAreLoggedOnceAndLeaksAreReported) {
  LogLines_Attach();
  int32_t previous = NfcSetLogLevel(1);
  int32_t base = context->liveObjects.load();
  void *a = NfcAioAlloc(context, 8);
  void *b = NfcAioCalloc(context, 8);
  char *c = NfcAioStrdup(context, "text");
  EXPECT_EQ(context->liveObjects.load(), base + 3);
  // The report covers everything still counted, so the thread context is included with the three
  // objects made here.
  EXPECT_EQ(NfcAioReportLeaks(context), base + 3);
  EXPECT_TRUE(LogLines_Mention("Memory leak detected! Number of leaked objects: " +
                               std::to_string(base + 3)));
  NfcAioFree(context, &a);
  NfcAioFree(context, &b);
  NfcAioFree(context, &c);
  // From a count of zero, both releases below are surplus.
  context->liveObjects.store(0);
  char *owned = static_cast<char *>(malloc(4));
  void *first = owned;
  void *second = owned;
  // NfcAioRelease lowers the count and clears the pointer but leaves the memory alone, so two
  // pointers to one block can be released and the block is still freed by hand.
  NfcAioRelease(context, &first);
  EXPECT_EQ(first, nullptr);
  NfcAioRelease(context, &second);
  free(owned);
  EXPECT_EQ(LogLines_Count("[NFC ERROR] NfcAioRelease: Too many deallocations!"), 1);
  LogLines_Clear();
  // A count of 2 would normally be reported as a leak. After surplus frees the count is no longer
  // reliable, so the report must stay silent.
  context->liveObjects.store(2);
  NfcAioReportLeaks(context);
  EXPECT_FALSE(LogLines_Mention("Memory leak detected")) << "no report after surplus frees";
  context->liveObjects.store(1);  // the thread context, for the clean-up
  context->tooManyFrees.store(false);
  NfcSetLogLevel(previous);
}

TEST_F(AioStream, ListsKeepOrderAndCountTheirNodes) {
  NfcAioList list{};
  int items[4] = {0, 1, 2, 3};
  int32_t live = context->liveObjects.load();
  for (int &item : items) {
    ASSERT_TRUE(NfcAioList_Append(context, &list, &item));
  }
  EXPECT_EQ(list.count, 4);
  // Each node is one counted allocation. The items are local variables here, so the list must not
  // free them.
  EXPECT_EQ(context->liveObjects.load(), live + 4);
  EXPECT_EQ(NfcAioList_ItemAt(&list, 2), &items[2]);
  EXPECT_EQ(NfcAioList_ItemAt(&list, 4), nullptr);
  EXPECT_EQ(NfcAioList_ItemAt(&list, -1), nullptr);
  EXPECT_TRUE(NfcAioList_Remove(context, &list, &items[3]));
  EXPECT_FALSE(NfcAioList_Remove(context, &list, &items[3]));
  // Removing the tail has to move `last` back to the node before it, or a later append would link
  // to a freed node.
  EXPECT_EQ(list.last->item, &items[2]);
  EXPECT_EQ(NfcAioList_PopFirst(context, &list), &items[0]);
  // The list now holds items 1 and 2. Removing 2 and popping 1 empties it, so both ends must
  // become null and the live count must return to its start.
  EXPECT_TRUE(NfcAioList_Remove(context, &list, &items[2]));
  EXPECT_EQ(NfcAioList_PopFirst(context, &list), &items[1]);
  EXPECT_EQ(NfcAioList_PopFirst(context, &list), nullptr);
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.first, nullptr);
  EXPECT_EQ(list.last, nullptr);
  EXPECT_EQ(context->liveObjects.load(), live);
}

}  // namespace
