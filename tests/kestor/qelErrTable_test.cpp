/*
 * Checks how QEL codes are turned into message strings and into localized texts. Two tests look up
 * messages by code and compare them with the magic, the id and the English text in one string. The
 * other two look up localized texts and compare pointers as well as characters, since a row's text
 * is to be made once and then handed out again. Those kept texts outlive a single test, so a row
 * localized by one test is already made for a later one in the same process.
 */
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "kestor/kestorError.h"
#include "misc/msgfmt.h"

namespace {

// Builds the whole expected string, so a lookup that finds the right text under a wrong id still
// fails. For code 1 it ends in "QEL_E_FAIL)Unknown error".
std::string QelMessage(const char *name, const char *text) {
  return std::string(MSG_MAGIC "(msg.tervaneErrMsgId.") + name + ")" + text;
}

TEST(QelErrTable, LookupFindsTheRowOfTheCodeOrEndsAtTheFailRow) {
  struct Case {
    uint16_t code;
    const char *name;
    const char *text;
  };
  const Case kCases[] = {
      {0, "QEL_OK", "The operation was successful"},
      {1, "QEL_E_FAIL", "Unknown error"},
      {2, "QEL_E_OUT_OF_MEMORY", "Memory allocation failed. Out of memory."},
      {3, "QEL_E_INVALID_ARG", "One of the parameters was invalid"},
      {4, "QEL_E_FILE_NOT_FOUND", "A file was not found"},
      {13, "QEL_E_FILE_ACCESS_ERROR", "You do not have access rights to this file"},
      {15, "QEL_E_FILE_ALREADY_LOCKED", "The file is already in use"},
      {24, "QEL_E_BUFFER_TOOSMALL", "Buffer is too small"},
      {25, "QEL_E_OBJECT_NOT_FOUND", "The request refers to an object that does not exist"},
      {26, "QEL_E_HOST_NOT_CONNECTED", "Unable to connect to the host"},
      {1000, "QEL_E_INVALID_HANDLE", "The handle is not a valid QEL object"},
      {16000, "QEL_E_DISK_INVAL", "One of the parameters supplied is invalid"},
      {16007, "QEL_E_DISK_OUTOFRANGE",
       "You have requested access to an area of the virtual disk that is out of bounds"},
      {16022, "QEL_E_DISK_NEEDZRFS", "The file system is not ZRFS"},
      {16030, "QEL_E_DISK_INVALIDCHAIN",
       "Invalid disk chain: cannot mix hosted and managed style disks in the same chain"},
      {16052, "QEL_E_DISK_KEY_NOTFOUND", "The specified key is not found in the disk database"},
      {16053, "QEL_E_DISK_SUBSYSTEM_INIT_FAIL",
       "One or more required subsystems failed to initialize"},
      {18000, "QEL_E_CANNOT_CONNECT_TO_HOST", "Cannot connect to the host"},
      {20002, "QEL_E_NOT_A_DIRECTORY", "The object is not a directory"},
      {25000, "QEL_ASYNC", "The I/O operation completes asynchronously"},
      // Codes that no row holds end at the last row.
      {18, "QEL_E_FAIL", "Unknown error"},
      {16004, "QEL_E_FAIL", "Unknown error"},
      {65535, "QEL_E_FAIL", "Unknown error"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(QelErrTable_MessageString(c.code), QelMessage(c.name, c.text));
  }
}

TEST(QelErrTable, RowsOutOfCodeOrderAreFoundByCode) {
  // The table keeps the host's order (16 before 4, 3015 before 3014, 18000 before 17000).
  EXPECT_EQ(QelErrTable_MessageString(16), QelMessage("QEL_E_PLEXA",
                                                      "Error in the hypervisor "
                                                      "connection layer"));
  // The position found must equal the prefix length, so the name starts right after the prefix,
  // and the closing parenthesis in the search rules out a longer name.
  EXPECT_EQ(std::string(QelErrTable_MessageString(3014)).find("QEL_E_HOST_USER_PERMISSIONS)"),
            std::string(MSG_MAGIC "(msg.tervaneErrMsgId.").size());
  EXPECT_EQ(std::string(QelErrTable_MessageString(17012)).find("QEL_E_CRYPTO_KEYSAFE_LOCATOR)"),
            std::string(MSG_MAGIC "(msg.tervaneErrMsgId.").size());
}

TEST(QelErrTable, LocalizedTextIsMadeOnceAndKept) {
  const char *text = QelErrTable_LocalizedText(25);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "The request refers to an object that does not exist");
  // Compares the two pointers, not the characters: a second call that made a fresh copy would fail
  // here.
  EXPECT_EQ(QelErrTable_LocalizedText(25), text);
  // An unknown code shares the fail row and so its copy.
  EXPECT_EQ(QelErrTable_LocalizedText(9999), QelErrTable_LocalizedText(1));
  EXPECT_STREQ(QelErrTable_LocalizedText(1), "Unknown error");
}

TEST(QelErrTable, ThreadsRacingForOneRowAllGetTheKeptCopy) {
  constexpr int kThreads = 8;
  // None of these codes is asked for by the test above, so its kept copies do not settle the race
  // in advance.
  const uint16_t kCodes[] = {0, 2, 3, 16000, 24000, 30202, 20010};
  // Sized before the threads start and not resized later, so each thread can append to its own
  // inner vector without a lock.
  std::vector<std::vector<const char *>> seen(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      // Holds each thread until all eight have arrived, so the first lookups overlap.
      start.arrive_and_wait();
      for (uint16_t code : kCodes) {
        seen[t].push_back(QelErrTable_LocalizedText(code));
      }
    });
  }
  // The joins must come before the comparison, which reads what the threads stored.
  for (std::thread &thread : threads) {
    thread.join();
  }
  for (size_t i = 0; i < std::size(kCodes); i++) {
    SCOPED_TRACE(kCodes[i]);
    const char *kept = QelErrTable_LocalizedText(kCodes[i]);
    EXPECT_STREQ(kept, MsgFmt_TextAfterId(QelErrTable_MessageString(kCodes[i])));
    for (int t = 0; t < kThreads; t++) {
      EXPECT_EQ(seen[t][i], kept);
    }
  }
}

}  // namespace
