/*
 * Checks the messages pending on a thread, the copying of a message text without its id, and the
 * lookup of texts in a catalogue. Pending reads the calling thread's record without removing
 * anything from it. The append test therefore needs a thread on which no message is pending yet,
 * and it checks this first.
 */
#include "misc/msg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dict/dictionary.h"
#include "misc/msgInt.h"

namespace {

std::vector<std::string> Pending() {
  std::vector<std::string> texts;
  // The record may be null, and then nothing is pending.
  MsgThreadState *record = MsgThreadRecord(false);
  for (const MsgList *m = record != nullptr ? record->pending : nullptr; m != nullptr;
       m = m->next) {
    char *text = MsgFmt_FormatArgs(nullptr, m->format, m->args, m->numArgs);
    texts.push_back(std::string(m->id) + ":" + text);
    free(text);
  }
  return texts;
}

TEST(Msg, AppendLinksInCallOrderOnTheCallingThread) {
  EXPECT_TRUE(Pending().empty());
  Msg_Append(MSG_MAGIC "(msg.one)first %d", 1);
  Msg_Append("second 100%");
  std::vector<std::string> other;
  std::thread([&] {
    Msg_Append(MSG_MAGIC "(msg.other)%s", "elsewhere");
    // Read inside the thread, because the main thread cannot see this list through its own record.
    // The join makes the result ready before it is compared.
    other = Pending();
  }).join();
  EXPECT_EQ(Pending(), (std::vector<std::string>{"msg.one:first 1", "msg.literal:second 100%"}));
  EXPECT_EQ(other, std::vector<std::string>{"msg.other:elsewhere"});
}

TEST(Msg, LocalizedCopyDropsTheId) {
  struct Case {
    const char *text;
    const char *expected;
  };
  const Case kCases[] = {
      {MSG_MAGIC "(msg.msg.hint)Hint", "Hint"},
      {"no id here", "no id here"},
      {MSG_MAGIC "(unterminated", MSG_MAGIC "(unterminated"},
      {MSG_MAGIC "(empty)", ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    char *copy = Msg_LocalizedCopy(c.text);
    EXPECT_STREQ(copy, c.expected);
    // The result is a new allocation even when the text is unchanged, so the caller can free it in
    // each case.
    EXPECT_NE(copy, c.text);
    free(copy);
  }
  EXPECT_EQ(Msg_LocalizedCopy(nullptr), nullptr);
}

}  // namespace

namespace {

TEST(MsgLookupText, TheCatalogueTextWinsElseTheTextAfterTheId) {
  Dictionary *catalogue = Dictionary_New();
  // The value comes before the key, and the key is built from a format.
  Dictionary_PutTextF(catalogue, "Traduit", "%s", "msg.known");
  // Room for an id of 127 bytes and its terminator, the longest that the lookup accepts.
  char id[128];
  struct Case {
    const char *text;
    Dictionary *catalogue;
    const char *expected;
    const char *expectedId;
  };
  const Case kCases[] = {
      {MSG_MAGIC "(msg.known)Known", catalogue, "Traduit", "msg.known"},
      {MSG_MAGIC "(msg.other)Other", catalogue, "Other", "msg.other"},
      {MSG_MAGIC "(msg.known)Known", nullptr, "Known", "msg.known"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_STREQ(MsgLookupText(c.text, c.catalogue, id), c.expected);
    EXPECT_STREQ(id, c.expectedId);
    // The id buffer is optional; null leaves the text that is found unchanged.
    EXPECT_STREQ(MsgLookupText(c.text, c.catalogue, nullptr), c.expected);
  }
  Dictionary_Dispose(catalogue);
}

TEST(MsgLookupTextDeathTest, AnIdLongerThan127BytesStops) {
  std::string text = MSG_MAGIC "(" + std::string(128, 'i') + ")x";
  char id[128];
  EXPECT_DEATH(MsgLookupText(text.c_str(), nullptr, id), "VERIFY lib/misc/msg:");
  // One byte shorter and the id fits exactly, which fixes the limit from both sides.
  std::string fits = MSG_MAGIC "(" + std::string(127, 'i') + ")x";
  EXPECT_STREQ(MsgLookupText(fits.c_str(), nullptr, id), "x");
}

}  // namespace
