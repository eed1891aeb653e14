/*
 * Checks linked lists of messages, in which each entry keeps an id, a format and its captured
 * arguments, so that the text can be produced later. Appending puts the new entry at the head, and
 * logging walks the list from there, newest first. Text without a complete id is stored as an
 * argument of "%s" under "msg.literal", which keeps its percent signs from being interpreted.
 * Destroying the head releases the whole list.
 */
#include "misc/msgList.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/logLines.h"

namespace {

/* The lines logged since the last call, each without the log's header. */
std::vector<std::string> TakeMessages() {
  std::vector<std::string> messages;
  for (const LogLine &logged : LogLines_Take()) {
    const std::string &line = logged.text;
    // Skips the first bracketed part and finds the "[" that opens the message id. If the line has
    // no "]", npos + 1 wraps to 0 and the search covers the whole line.
    size_t start = line.find('[', line.find(']') + 1);
    messages.push_back(start == std::string::npos ? line : line.substr(start));
  }
  return messages;
}

// Formats from the stored arguments without changing the entry, so it can be called repeatedly.
std::string Text(const MsgList *entry) {
  char *text = MsgFmt_FormatArgs(nullptr, entry->format, entry->args, entry->numArgs);
  std::string result = text != nullptr ? text : "<NULL>";
  free(text);
  return result;
}

TEST(MsgList, NewestMessageComesFirstAndLogsFirst) {
  LogLines_Attach();
  MsgList *list = nullptr;
  MsgList_Append(&list, MSG_MAGIC "(a.b)x=%d", 5);
  MsgList_Append(&list, "50%");
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->id, "msg.literal");
  EXPECT_EQ(Text(list), "50%");
  ASSERT_NE(list->next, nullptr);
  EXPECT_STREQ(list->next->id, "a.b");
  EXPECT_STREQ(list->next->format, "x=%d");
  EXPECT_EQ(Text(list->next), "x=5");
  EXPECT_EQ(list->next->next, nullptr);

  // Discards what has been logged so far, so that the comparison sees the lines of MsgList_LogAll
  // alone.
  TakeMessages();
  MsgList_LogAll(list);
  EXPECT_EQ(TakeMessages(), (std::vector<std::string>{"[msg.literal] 50%\n", "[a.b] x=5\n"}));
  MsgList_Destroy(list);
}

TEST(MsgList, OnlyAFullMessageIdMakesAFormat) {
  struct Case {
    const char *text;
    const char *id;
    const char *format;
    const char *formatted;
  };
  // The id ends at the first ")", so "(a)(b)" gives the id "a" and the format "(b)". An empty id
  // is still an id and does not turn into "msg.literal".
  const Case kCases[] = {
      {MSG_MAGIC "(msg.x)100%%", "msg.x", "100%%", "100%"},
      {MSG_MAGIC "()no id", "", "no id", "no id"},
      {MSG_MAGIC "(a)(b)", "a", "(b)", "(b)"},
      // Without a ")" the text is plain, and its "%" is never read as a conversion.
      {MSG_MAGIC "(no.end %s", "msg.literal", "%s", MSG_MAGIC "(no.end %s"},
      {MSG_MAGIC "x(a)%s", "msg.literal", "%s", MSG_MAGIC "x(a)%s"},
      {"plain %n %s", "msg.literal", "%s", "plain %n %s"},
      {nullptr, "msg.literal", "%s", "(null)"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text != nullptr ? c.text : "NULL");
    MsgList *list = nullptr;
    MsgList_Append(&list, c.text);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->id, c.id);
    EXPECT_STREQ(list->format, c.format);
    EXPECT_EQ(Text(list), c.formatted);
    MsgList_Destroy(list);
  }
}

TEST(MsgList, LoggingEndsEachLineOnceAndReportsFormattingFailure) {
  LogLines_Attach();
  MsgList *list = nullptr;
  MsgList_Append(&list, MSG_MAGIC "(a.line)done\n");
  // An entry whose arguments do not serve its format logs "(null)".
  MsgList *broken = MsgList_NewEntry(MSG_MAGIC "(x.y)%d");
  // Linked in by hand in front of the list, which makes it the newest entry; destroying `list`
  // later frees it as well.
  broken->next = list;
  list = broken;
  TakeMessages();
  MsgList_LogAll(list);
  MsgList_LogAll(nullptr);
  // The message that already ends in a newline does not get a second one, and the null list adds
  // no line.
  EXPECT_EQ(TakeMessages(), (std::vector<std::string>{"[x.y] (null)\n", "[a.line] done\n"}));
  MsgList_Destroy(list);
  MsgList_Destroy(nullptr);
  // Without a list to append to, the call has no effect.
  MsgList_Append(nullptr, MSG_MAGIC "(ignored)%d", 1);
}

TEST(MsgList, NewFromVStartsAList) {
  // A va_list can only come from a variadic function, so this lambda provides one.
  auto make = [](const char *format, ...) {
    va_list args;
    va_start(args, format);
    MsgList *list = MsgList_NewFromV(format, args);
    va_end(args);
    return list;
  };
  MsgList *list = make(MSG_MAGIC "(a.c)%2$s=%1$d", 7, "k");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->next, nullptr);
  EXPECT_EQ(Text(list), "k=7");
  MsgList_Destroy(list);
}

TEST(MsgListDeathTest, RefusedFormatStopsTheProcess) {
  // Stays null in this process, because both appends run in child processes that stop. There is
  // nothing to destroy.
  MsgList *list = nullptr;
  EXPECT_DEATH(MsgList_Append(&list, MSG_MAGIC "(a.n)%n", &list), "PANIC lib/misc/msgList:[0-9]+");
  EXPECT_DEATH(MsgList_Append(&list, MSG_MAGIC "(a.m)%1$d %s", 1, "x"),
               "PANIC lib/misc/msgList:[0-9]+");
}

}  // namespace
