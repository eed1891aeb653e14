/*
 * The raw NBD kind against the testbed's raw NBD server: the open, reads in chunks, pipelined
 * writes and the replies that sync, wait, close and reads collect, and the server's faults.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nbdTestHost.h"
#include "nbdclient/nbdClientInt.h"
#include "win32/standinState.h"

namespace {

using Testbed::NbdServerFault;
using Testbed::NbdServerRequest;

constexpr uint32_t kTypeRead = 2;
constexpr uint32_t kTypeWrite = 3;

class NbdRawTest : public NbdHostTest {
 protected:
  std::string Token(const std::string &path = kDisk, const std::string &host = "127.0.0.1") {
    return path + "@" + host + ":" + std::to_string(host_->GetNbdPort());
  }
  NBD_Context *Open(const std::string &token) {
    NBD_Context *context = nullptr;
    NBD_DiskInfo info;
    KestorError error = 1;
    EXPECT_EQ(NBD_ClientOpen(token.c_str(), 0, 0, &context, &info, &error), NBD_ERR_SUCCESS);
    EXPECT_EQ(error, KESTOR_SUCCESS);
    info_ = info;
    Server().ClearRequests();
    return context;
  }
  NBD_Context *Open() { return Open(Token()); }
  Testbed::NbdServer &Server() { return host_->GetNbdServer(); }
  /* The I/O requests of one type the server got, as (offset, count). */
  std::vector<std::pair<uint64_t, uint32_t>> Requests(uint32_t type) {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    for (const NbdServerRequest &r : Server().GetRequests()) {
      if (r.type == type) {
        out.emplace_back(r.offset, r.count);
      }
    }
    return out;
  }
  NbdErr Write(NBD_Context *context, uint64_t sector, const Bytes &data) {
    IOVecEntry entry = {const_cast<uint8_t *>(data.data()), data.size()};
    KestorError error = 1;
    NbdErr result = NBD_ClientWritev(context, sector, 1, &entry, &error);
    EXPECT_EQ(error, KESTOR_SUCCESS);
    return result;
  }
  NbdErr Close(NBD_Context *context) {
    KestorError error = 1;
    NbdErr result = NBD_ClientClose(context, &error);
    EXPECT_EQ(error, KESTOR_SUCCESS);
    return result;
  }

  NBD_DiskInfo info_{};
};

TEST_F(NbdRawTest, OpenGivesCapacityAndGeometryAndTheWholeDiskReadsEqual) {
  constexpr uint64_t kSize = 255ull * 63 * 512 + 3 * 512;
  MakeDisk(kSize);
  NBD_Context *context = Open();
  EXPECT_EQ(info_.capacity, kSize);
  EXPECT_EQ(info_.sectorSize, 512u);
  EXPECT_EQ(info_.capacitySectors, kSize / 512);
  EXPECT_EQ(info_.cylinders, 1u);
  EXPECT_EQ(info_.heads, 255u);
  EXPECT_EQ(info_.sectorsPerTrack, 63u);
  EXPECT_TRUE(LogLines_Mention("Size of file is 8226816(16068) <1, 255, 63>\n"));
  EXPECT_FALSE(context->ops->isAsync(context));
  EXPECT_TRUE(Read(context, 0, kSize, NBD_ERR_SUCCESS) == content_);
  EXPECT_EQ(Close(context), NBD_ERR_SUCCESS);
}

TEST_F(NbdRawTest, ReadOf25000BytesGoesOutInChunksOf10240) {
  MakeDisk(64 * 1024);
  NBD_Context *context = Open();
  EXPECT_TRUE(Read(context, 3, 25000, NBD_ERR_SUCCESS) == Slice(3 * 512, 25000));
  EXPECT_EQ(Requests(kTypeRead), (std::vector<std::pair<uint64_t, uint32_t>>{
                                     {1536, 10240}, {11776, 10240}, {22016, 4520}}));
  EXPECT_EQ(Close(context), NBD_ERR_SUCCESS);
}

TEST_F(NbdRawTest, VectoredEntriesAreGatheredAndScatteredAroundOneTransfer) {
  MakeDisk(64 * 1024);
  NBD_Context *context = Open();
  Bytes a(1000, 0), b(24, 0), c(3072, 0);
  IOVecEntry entries[] = {{a.data(), a.size()}, {b.data(), b.size()}, {c.data(), c.size()}};
  EXPECT_EQ(NBD_ClientReadv(context, 2, 3, entries, nullptr), NBD_ERR_SUCCESS);
  EXPECT_TRUE(a == Slice(1024, 1000));
  EXPECT_TRUE(b == Slice(2024, 24));
  EXPECT_TRUE(c == Slice(2048, 3072));
  EXPECT_EQ(Requests(kTypeRead), (std::vector<std::pair<uint64_t, uint32_t>>{{1024, 4096}}));
  // The same entries written back at sector 40 land in order.
  EXPECT_EQ(NBD_ClientWritev(context, 40, 3, entries, nullptr), NBD_ERR_SUCCESS);
  EXPECT_EQ(Close(context), NBD_ERR_SUCCESS);
  Bytes disk = DiskBytes();
  EXPECT_TRUE(Bytes(disk.begin() + 40 * 512, disk.begin() + 40 * 512 + 4096) == Slice(1024, 4096));
}

TEST_F(NbdRawTest, TheTwentiethWriteReadsAllTwentyReplies) {
  MakeDisk(64 * 1024);
  NBD_Context *context = Open();
  Bytes data(512, 0x5A);
  for (int i = 1; i <= 19; i++) {
    ASSERT_EQ(Write(context, i, data), NBD_ERR_SUCCESS);
    EXPECT_EQ(context->writesOutstanding, i);
  }
  ASSERT_EQ(Write(context, 20, data), NBD_ERR_SUCCESS);
  EXPECT_EQ(context->writesOutstanding, 0);
  // A write of three chunks counts three.
  ASSERT_EQ(Write(context, 30, Bytes(2 * 10240 + 512, 0x11)), NBD_ERR_SUCCESS);
  EXPECT_EQ(context->writesOutstanding, 3);
  EXPECT_EQ(Close(context), NBD_ERR_SUCCESS);
  EXPECT_EQ(Requests(kTypeWrite).size(), 23u);
  Bytes disk = DiskBytes();
  EXPECT_TRUE(Bytes(disk.begin() + 512, disk.begin() + 21 * 512) == Bytes(20 * 512, 0x5A));
}

TEST_F(NbdRawTest, AReadAfterFiveWritesFirstReadsTheirRepliesAndSeesTheirData) {
  MakeDisk(64 * 1024);
  NBD_Context *context = Open();
  for (int i = 0; i < 5; i++) {
    ASSERT_EQ(Write(context, 8 + i, Bytes(512, static_cast<uint8_t>(i + 1))), NBD_ERR_SUCCESS);
  }
  EXPECT_EQ(context->writesOutstanding, 5);
  Bytes got = Read(context, 8, 5 * 512, NBD_ERR_SUCCESS);
  EXPECT_EQ(context->writesOutstanding, 0);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(got[i * 512], i + 1);
  }
  EXPECT_EQ(Close(context), NBD_ERR_SUCCESS);
}

TEST_F(NbdRawTest, CompletionRoutinesGetTheCodeBeforeTheCallReturns) {
  MakeDisk(64 * 1024);
  NBD_Context *context = Open();
  struct Got {
    std::vector<int32_t> codes;
    static void Done(int32_t code, void *data) { static_cast<Got *>(data)->codes.push_back(code); }
  } got;
  Bytes a(512), b(512);
  IOVecEntry entries[] = {{a.data(), a.size()}, {b.data(), b.size()}};
  EXPECT_EQ(NBD_ClientReadvAsync(context, 1, 2, entries, nullptr, Got::Done, &got),
            NBD_ERR_ASYNC);
  EXPECT_EQ(got.codes, std::vector<int32_t>{0});
  EXPECT_TRUE(b == Slice(1024, 512));
  EXPECT_EQ(NBD_ClientWritevAsync(context, 1, 1, entries, nullptr, Got::Done, &got),
            NBD_ERR_ASYNC);
  EXPECT_EQ(NBD_ClientSync(context, nullptr, Got::Done, &got), NBD_ERR_ASYNC);
  EXPECT_EQ(NBD_ClientReadvAsync(context, 1, 0, nullptr, nullptr, Got::Done, &got),
            NBD_ERR_ASYNC);
  EXPECT_EQ(got.codes, (std::vector<int32_t>{0, 0, 0, 0}));
  EXPECT_EQ(NBD_ClientReadv(context, 1, 0, nullptr, nullptr), NBD_ERR_SUCCESS);
  EXPECT_EQ(Close(context), NBD_ERR_SUCCESS);
}

TEST_F(NbdRawTest, DiskDatabaseCallsAreUnimplemented) {
  MakeDisk(4096);
  NBD_Context *context = Open();
  LogLines_Clear();
  char *value = nullptr;
  char **keys = &value;
  EXPECT_EQ(NBD_ClientDDBGet(context, "ddb.uuid", &value), NBD_ERR_KESTOR);
  EXPECT_EQ(NBD_ClientDDBSet(context, "ddb.uuid", "1"), NBD_ERR_KESTOR);
  EXPECT_EQ(NBD_ClientDDBEnum(context, &keys), NBD_ERR_KESTOR);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(keys, nullptr);
  EXPECT_EQ(LogLines_All(), (std::vector<std::string>{
                                "Calling unimplemented function : NBDDDBGet \n",
                                "Calling unimplemented function : NBDDDBSet \n",
                                "Calling unimplemented function : NBDDDBEnum \n"}));
  EXPECT_EQ(Close(context), NBD_ERR_SUCCESS);
}

TEST_F(NbdRawTest, OpenFailuresLeaveNothingOpen) {
  MakeDisk(4096);
  ASSERT_TRUE(StandIn_WriteState("hosts", "nbd-host.test=127.0.0.1\n"));
  struct Case {
    std::string token;
    NbdErr result;
    const char *logLine;
  };
  const Case kCases[] = {
      {Token("[ds1] vm/none.sprx"), NBD_ERR_HANDSHAKE, "Open failed with return status 2\n"},
      {Token("[ds1] " + std::string(249, 'p')), NBD_ERR_INVALID_INPUT,
       "NBDOpen: the path of 255 bytes is too long\n"},
      {Token(kDisk, "[::1]"), NBD_ERR_HOSTNAME_LOOKUP, "NBDConnect: gethostname failed for ::1\n"},
      {std::string(kDisk) + "@127.0.0.1:1", NBD_ERR_NETWORK_CONNECT, "Connect failed with error "},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.token);
    LogLines_Clear();
    NBD_Context *context = nullptr;
    NBD_DiskInfo info;
    EXPECT_EQ(NBD_ClientOpen(c.token.c_str(), 0, 0, &context, &info, nullptr), c.result);
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(LogLines_Count(c.logLine), 1);
  }
  // A path of 254 bytes fits its field; the host table names the server's address.
  NBD_Context *context = nullptr;
  NBD_DiskInfo info;
  std::string longest = "[ds1] " + std::string(248, 'p');
  host_->CreateDisk(longest, 512, 1);
  EXPECT_EQ(NBD_ClientOpen(Token(longest, "nbd-host.test").c_str(), 0, 0, &context, &info,
                           nullptr),
            NBD_ERR_SUCCESS);
  EXPECT_EQ(Close(context), NBD_ERR_SUCCESS);
}

TEST_F(NbdRawTest, ServerFaultsFailTheReadAndBreakTheContext) {
  MakeDisk(64 * 1024);
  struct Case {
    const char *name;
    NbdServerFault fault;
    NbdErr result;
    const char *logLine;
  };
  const Case kCases[] = {
      {"a reply longer than asked", NbdServerFault::LongerReply, NBD_ERR_INSUFFICIENT_RESOURCES,
       "NBDRead: returned data length exceeds buffer size!"},
      {"a read reply without data", NbdServerFault::ReadWithoutData, NBD_ERR_DEVICE_SERVER,
       "NBDRead: returned no data for 10240 bytes\n"},
      {"an error status", NbdServerFault::ErrorStatus, NBD_ERR_DEVICE_SERVER,
       "NBDRead: Got error 5 from read\n"},
      {"drop mid-stream", NbdServerFault::DropMidStream, NBD_ERR_SOCKET_IO,
       "NBDRead: Read of reply failed with error 10\n"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    NBD_Context *context = Open();
    Server().InjectFault(c.fault);
    LogLines_Clear();
    Read(context, 0, 20000, c.result);
    EXPECT_EQ(LogLines_Count(c.logLine), 1);
    // Nothing later trusts the stream.
    Read(context, 0, 512, NBD_ERR_WRITE_FAILED);
    EXPECT_EQ(Write(context, 0, Bytes(512)), NBD_ERR_WRITE_FAILED);
    EXPECT_EQ(NBD_ClientSync(context, nullptr, nullptr, nullptr), NBD_ERR_WRITE_FAILED);
    EXPECT_EQ(Close(context), NBD_ERR_WRITE_FAILED);
  }
  // The server is still there for the next connection.
  NBD_Context *context = Open();
  EXPECT_TRUE(Read(context, 0, 4096, NBD_ERR_SUCCESS) == Slice(0, 4096));
  EXPECT_EQ(Close(context), NBD_ERR_SUCCESS);
}

TEST_F(NbdRawTest, AFailedWriteIsReportedBySyncWaitAndClose) {
  MakeDisk(64 * 1024);
  struct Case {
    const char *name;
    NbdServerFault fault;
    NbdErr result;
  };
  const Case kCases[] = {
      {"an error status", NbdServerFault::ErrorStatus, NBD_ERR_DEVICE_SERVER},
      {"drop mid-stream", NbdServerFault::DropMidStream, NBD_ERR_SOCKET_IO},
  };
  enum class Reporter { kSync, kWait, kClose };
  for (const Case &c : kCases) {
    for (Reporter reporter : {Reporter::kSync, Reporter::kWait, Reporter::kClose}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(static_cast<int>(reporter)));
      NBD_Context *context = Open();
      ASSERT_EQ(Write(context, 0, Bytes(512, 1)), NBD_ERR_SUCCESS);
      ASSERT_EQ(NBD_ClientSync(context, nullptr, nullptr, nullptr), NBD_ERR_SUCCESS);
      Server().InjectFault(c.fault);
      ASSERT_EQ(Write(context, 1, Bytes(512, 2)), NBD_ERR_SUCCESS);  // its reply is not read yet
      EXPECT_EQ(context->writesOutstanding, 1);
      KestorError error = 1;
      switch (reporter) {
        case Reporter::kSync:
          EXPECT_EQ(NBD_ClientSync(context, &error, nullptr, nullptr), c.result);
          EXPECT_EQ(Close(context), NBD_ERR_WRITE_FAILED);
          break;
        case Reporter::kWait:
          EXPECT_EQ(NBD_ClientWait(context, &error), c.result);
          EXPECT_EQ(Close(context), NBD_ERR_WRITE_FAILED);
          break;
        case Reporter::kClose:
          EXPECT_EQ(Close(context), c.result);
          error = KESTOR_SUCCESS;
          break;
      }
      EXPECT_EQ(error, KESTOR_SUCCESS);
    }
  }
}

}  // namespace
