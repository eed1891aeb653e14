#include "nfclib/nfcMessage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "file/fileIO.h"
#include "kestor/kestorError.h"
#include "log/log.h"

namespace {

struct Line {
  int32_t level;
  std::string text;
  bool operator==(const Line &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Line &l) {
  return os << l.level << ":" << testing::PrintToString(l.text);
}

std::mutex gMutex;
std::vector<Line> gLines;

void Record(int32_t level, const char *line) {
  std::lock_guard<std::mutex> hold(gMutex);
  gLines.push_back({level, line});
}

std::vector<Line> TakeLines() {
  std::lock_guard<std::mutex> hold(gMutex);
  std::vector<Line> lines;
  lines.swap(gLines);
  return lines;
}

class NfcLog : public testing::Test {
 protected:
  void SetUp() override {
    static bool attached = false;
    if (!attached) {
      ASSERT_NE(Log_AddCallbackSink(Record, LOG_DEBUG), nullptr);
      attached = true;
    }
    TakeLines();
  }
  void TearDown() override { NfcSetLogLevel(0); }
};

void LogAll() {
  NfcLog_Debug("%s: debug %d", "Fn", 1);
  NfcLog_Info("%s: info %d", "Fn", 2);
  NfcLog_Error("%s: error %I64u", "Fn", uint64_t{1} << 40);
}

TEST_F(NfcLog, LevelGatesEachKindOfLine) {
  const Line debug{LOG_INFO, "[NFC DEBUG] Fn: debug 1"};
  const Line info{LOG_INFO, "[NFC INFO] Fn: info 2"};
  const Line error{LOG_WARNING, "[NFC ERROR] Fn: error 1099511627776"};
  struct Case {
    int32_t level;
    std::vector<Line> expected;
  };
  const Case kCases[] = {
      {-1, {}},
      {0, {}},
      {1, {error}},
      {2, {error}},
      {3, {info, error}},
      {4, {debug, info, error}},
      {100, {debug, info, error}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.level);
    NfcSetLogLevel(c.level);
    LogAll();
    EXPECT_EQ(TakeLines(), c.expected);
  }
}

TEST_F(NfcLog, LevelStartsAtZeroAndSetReturnsThePrevious) {
  EXPECT_EQ(NfcSetLogLevel(3), 0);
  EXPECT_EQ(NfcSetLogLevel(1), 3);
  EXPECT_EQ(NfcSetLogLevel(0), 1);
}

TEST_F(NfcLog, LongLineIsCutToTheBuffer) {
  NfcSetLogLevel(1);
  std::string longText(3000, 'x');
  NfcLog_Error("%s", longText.c_str());
  std::vector<Line> lines = TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "[NFC ERROR] " + std::string(1023 - strlen("[NFC ERROR] "), 'x'));
}

TEST_F(NfcLog, ProgressWrappers) {
  struct Progress {
    std::vector<int32_t> seen;
    bool verdict = true;
  };
  auto report = [](void *arg, int32_t percentage) {
    Progress *p = static_cast<Progress *>(arg);
    p->seen.push_back(percentage);
    return p->verdict;
  };
  NfcSetLogLevel(4);
  Progress progress;
  NfcProgressCallback callback{report, &progress};
  EXPECT_TRUE(NfcProgressCbWrapper(&callback, 1, 3));
  EXPECT_TRUE(NfcProgressCbWrapper(&callback, UINT64_MAX / 2, UINT64_MAX));  // no overflow
  progress.verdict = false;
  NfcObjProgressState state{&callback, 50, 200};
  EXPECT_FALSE(NfcObjProgressCbWrapper(&state));
  EXPECT_EQ(progress.seen, (std::vector<int32_t>{33, 49, 25}));
  EXPECT_TRUE(TakeLines().empty());

  EXPECT_TRUE(NfcProgressCbWrapper(nullptr, 1, 0));
  NfcObjProgressState noCallback{nullptr, 1, 0};
  EXPECT_TRUE(NfcObjProgressCbWrapper(&noCallback));

  EXPECT_FALSE(NfcProgressCbWrapper(&callback, 1, 0));
  state.total = 0;
  EXPECT_FALSE(NfcObjProgressCbWrapper(&state));
  EXPECT_EQ(progress.seen.size(), 3u);
  EXPECT_EQ(TakeLines(),
            (std::vector<Line>{
                {LOG_INFO, "[NFC DEBUG] NfcProgressCbWrapper: max is 0!"},
                {LOG_WARNING, "[NFC ERROR] NfcObjProgressCbWrapper: Total bytes is 0!"},
            }));
}

TEST(NfcMessage, TypeWithoutFieldsIsZeroButTheTypeWord) {
  NfcMessage message;
  memset(&message, 0xA5, sizeof message);
  NfcMessage_Init(&message, NFC_MSG_OPEN_ASYNC);
  uint8_t expected[NFC_MESSAGE_SIZE] = {52};
  EXPECT_EQ(memcmp(message.bytes, expected, sizeof expected), 0);
  EXPECT_EQ(NfcMessage_Type(&message), 52u);
}

/* Fields land little-endian at their offsets; everything else stays zero. */
TEST(NfcMessage, FieldsAreLittleEndianAtTheirOffsets) {
  struct Field {
    size_t offset;
    int width;
    uint64_t value;
  };
  struct Case {
    const char *name;
    uint32_t type;
    std::vector<Field> fields;
    std::vector<std::pair<size_t, uint8_t>> bytes;  // non-zero bytes expected after the type
  };
  const Case kCases[] = {
      {"session end",
       NFC_MSG_SESSION_END,
       {{NFC_SESSION_END_RESULT_OFFSET, 4, 0x0A0B0C0D}},
       {{4, 0x0D}, {5, 0x0C}, {6, 0x0B}, {7, 0x0A}}},
      {"open reply",
       NFC_MSG_OPEN_REPLY,
       {{NFC_OPEN_REPLY_CAPACITY_OFFSET, 8, 0x0102030405060708},
        {NFC_OPEN_REPLY_SECTOR_SIZE_OFFSET, 4, 512},
        {NFC_OPEN_REPLY_SECTORS_OFFSET, 4, 63}},
       {{4, 8}, {5, 7}, {6, 6}, {7, 5}, {8, 4}, {9, 3}, {10, 2}, {11, 1}, {13, 2}, {24, 63}}},
      {"extended I/O",
       NFC_MSG_IO_EX,
       {{NFC_IO_EX_IS_WRITE_OFFSET, 1, 1},
        {NFC_IO_EX_FLAGS_OFFSET, 2, NFC_IO_EX_FLAG_PRECOMPRESSED},
        {NFC_IO_EX_COMPRESSION_OFFSET, 4, 3},
        {NFC_IO_EX_OFFSET_OFFSET, 8, 0x100000000},
        {NFC_IO_EX_DATA_LENGTH_OFFSET, 4, 0x200},
        {NFC_IO_EX_UNCOMPRESSED_LENGTH_OFFSET, 4, 0x10000}},
       {{4, 1}, {6, 1}, {8, 3}, {16, 1}, {21, 2}, {26, 1}}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    NfcMessage message;
    NfcMessage_Init(&message, c.type);
    for (const Field &f : c.fields) {
      switch (f.width) {
        case 1:
          NfcMessage_SetU8(&message, f.offset, static_cast<uint8_t>(f.value));
          break;
        case 2:
          NfcMessage_SetU16(&message, f.offset, static_cast<uint16_t>(f.value));
          break;
        case 4:
          NfcMessage_SetU32(&message, f.offset, static_cast<uint32_t>(f.value));
          break;
        default:
          NfcMessage_SetU64(&message, f.offset, f.value);
      }
    }
    uint8_t expected[NFC_MESSAGE_SIZE] = {};
    expected[0] = static_cast<uint8_t>(c.type);
    for (auto [offset, byte] : c.bytes) {
      expected[offset] = byte;
    }
    EXPECT_EQ(memcmp(message.bytes, expected, sizeof expected), 0);
  }
  NfcMessage message;
  NfcMessage_Init(&message, NFC_MSG_IO);
  NfcMessage_SetU64(&message, NFC_MESSAGE_SIZE - 8, UINT64_MAX);
  EXPECT_EQ(NfcMessage_GetU64(&message, NFC_MESSAGE_SIZE - 8), UINT64_MAX);
}

TEST(NfcMessageDeathTest, FieldPastTheEndStops) {
  NfcMessage message;
  NfcMessage_Init(&message, NFC_MSG_IO);
  EXPECT_DEATH(NfcMessage_SetU64(&message, NFC_MESSAGE_SIZE - 7, 1), "VERIFY");
  EXPECT_DEATH(NfcMessage_GetU32(&message, SIZE_MAX - 1), "VERIFY");
}

TEST(NfcErr, NamesAndTexts) {
  struct Case {
    uint32_t code;
    const char *name;
    const char *text;
  };
  const Case kCases[] = {
      {0, "NFC_SUCCESS", "The operation completed successfully"},
      {3, "NFC_NETWORK_ERROR", "The operation experienced a network error"},
      {9, "NFC_TIMEOUT", "The session experienced a timeout"},
      {11, "NFC_NO_PERMISSION", "The session does not have the required permissions"},
      {21, "NFC_COMPRESSION_ERROR", "The compression of data encountered an error"},
      {23, "NFC_ASYNC", "The request will complete asynchronously"},
      {24, "NFC_THREAD_ERROR", ""},
      {25, "NFC_COND_ERROR", ""},
      {29, "NFC_OBJECT_ERROR", "An object error was encountered"},
      {30, "NFC_DDB_ERROR", "An error occured while performing a disk database operation"},
      {32, "NFC_SYNC_ERROR", "An error occured during a sync operation"},
      {33, "UNKNOWN", "UNKNOWN"},
      {UINT32_MAX, "UNKNOWN", "UNKNOWN"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(NfcErr_Name(c.code), c.name);
    EXPECT_STREQ(NfcErr_Text(c.code, 77), c.text);
  }
  for (uint32_t code = 0; code < NFC_ERR_COUNT; code++) {
    EXPECT_STRNE(NfcErr_Name(code), "UNKNOWN") << code;
  }
}

TEST(NfcErr, KestorErrorTextIsTheDiskLibrarysTextOfTheNestedError) {
  EXPECT_STREQ(NfcErr_Name(10), "NFC_KESTOR_ERROR");
  struct Case {
    uint32_t nested;
    const char *text;
  };
  const Case kCases[] = {
      {KESTOR_NOIO, "The called function requires the virtual disk to be opened for I/O"},
      {(FILEIO_EOF << 12) | KESTOR_FILEIO, FileIO_ResultText(FILEIO_EOF)},  // nested status
      {200, "Invalid Kestor error"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.nested);
    EXPECT_STREQ(NfcErr_Text(NFC_KESTOR_ERROR, c.nested), c.text);
    EXPECT_STREQ(Nfc_Kestor_GetErrorText(c.nested), c.text);
  }
}

TEST(NfcErr, ExtractEmbeddedError) {
  struct Case {
    uint64_t detail;
    uint64_t nested;
  };
  const Case kCases[] = {
      // Object library: low byte from bits 8-15, bits 8-15 clear, bits 16 and up kept.
      {(uint64_t{4660} << 16) | (7 << 8) | 29, (uint64_t{4660} << 16) | 7},
      {(uint64_t{0xABCD} << 32) | 29, uint64_t{0xABCD} << 32},
      // Disk library and file library: bits 8-39.
      {(uint64_t{0x12345678} << 8) | 10, 0x12345678},
      {(uint64_t{0xFFFFFFFF} << 8) | 10, 0xFFFFFFFF},
      {(uint64_t{0xFF} << 40) | (uint64_t{5} << 8) | 10, 5},
      {(uint64_t{0xC0000022} << 8) | 4, 0xC0000022},
      // Any other code: the low byte alone.
      {(uint64_t{0x1234} << 8) | 3, 3},
      {0, 0},
      {0xFFFFFFFFFFFFFF20, 0x20},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.detail);
    EXPECT_EQ(Nfc_ExtractEmbeddedError(c.detail), c.nested);
  }
}

}  // namespace
