/*
 * The default user-interaction callbacks: a message box for posted messages and console prompts
 * for questions, progress and hints. The system itself never calls them; they fill slots 1 to 4
 * of the process's callback table.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "misc/msg.h"
#include "misc/msgInt.h"
#include "misc/util.h"
#include "misc/win32u.h"
#include "productState/productState.h"
#include "string/str.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr size_t kAnswerLineSize = 1024;
constexpr int kProgressWidth = 79;
constexpr int kProgressTextBytes = 64;

char gProgressText[80];

/* The display text of a message with id, for the prompts' own constant texts. */
struct DisplayText {
  explicit DisplayText(const char *text) : text(Msg_LocalizedCopy(text)) {}
  ~DisplayText() { free(text); }
  char *text;
};

/* Formats with the system's engine and writes to the console. */
void ConsolePrint(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = Str_AllocFormatV(nullptr, format, args);
  va_end(args);
  if (text != nullptr) {
    fputs(text, stdout);
    free(text);
  }
  fflush(stdout);
}

void PrintTitle(const char *titleId, const char *text) {
  DisplayText title(titleId);
  ConsolePrint("\n\n%s %s:\n%s\n", ProductState_ProductName(), title.text, text);
}

/* Reads one answer line; false at the end of the input, so a prompt never repeats forever. */
bool ReadAnswerLine(char *line) {
  return fgets(line, static_cast<int>(kAnswerLineSize), stdin) != nullptr;
}

/* A decimal number followed only by blanks, tabs, carriage returns and the line feed. */
bool ParseChoice(const char *line, uint32_t count, uint32_t *choice) {
  const char *cursor = line;
  if (!Util_ScanUint32(choice, &cursor)) {
    return false;
  }
  cursor += strspn(cursor, " \t\r\n");
  return *cursor == '\0' && *choice < count;
}

const char *PostTitleId(int32_t type) {
  switch (type) {
    case 2:
      return MSG_MAGIC "(msg.msg.warning)Warning";
    case 3:
      return MSG_MAGIC "(msg.msg.error)Error";
    case 4:
      return MSG_MAGIC "(msg.msg.configEditor)Configuration editor";
    case 8:
      return MSG_MAGIC "(msg.msg.homePageInfo)Home page information";
    default:  // 0 and 1, and any type without a title of its own
      return MSG_MAGIC "(msg.msg.info)Information";
  }
}

}  // namespace

void MsgDefaultPost(int32_t type, const void *, const char *text) {
  DisplayText kind(PostTitleId(type));
  char *title = Str_AllocFormatOrPanic(nullptr, "%s %s", ProductState_ProductName(), kind.text);
  Win32U_MessageBox(nullptr, text, title, 0);
  free(title);
}

int32_t MsgDefaultQuestion(const char *const *choices, const void *, const void *,
                           const char *text) {
  PrintTitle(MSG_MAGIC "(msg.msg.question)Question", text);
  uint32_t count = 0;
  for (; choices[count] != nullptr; count++) {
    ConsolePrint("%d) %s\n", static_cast<int32_t>(count), choices[count]);
  }
  DisplayText prompt(MSG_MAGIC "(msg.msg.chooseNumber)Select a number from 0-%d: ");
  char line[kAnswerLineSize];
  ConsolePrint("\n");
  for (;;) {
    ConsolePrint(prompt.text, static_cast<int32_t>(count) - 1);
    if (!ReadAnswerLine(line)) {
      ConsolePrint("\n\n");
      return -1;
    }
    ConsolePrint("\n");
    uint32_t choice;
    if (ParseChoice(line, count, &choice)) {
      return static_cast<int32_t>(choice);
    }
  }
}

int32_t MsgDefaultProgress(const void *, const char *text, int32_t percent) {
  if (percent < 0) {
    Str_FormatTruncated(gProgressText, sizeof gProgressText, "%s", text);
  }
  char *line =
      Str_AllocFormatOrPanic(nullptr, "%.*s (%d%%)", kProgressTextBytes, gProgressText, percent);
  ConsolePrint("\r%-*.*s", kProgressWidth, kProgressWidth, line);
  free(line);
  if (percent > 100) {
    ConsolePrint("\n");
  }
  return 0;
}

int32_t MsgDefaultHint(int32_t buttons, const void *, const char *text) {
  PrintTitle(MSG_MAGIC "(msg.msg.hint)Hint", text);
  DisplayText ok(MSG_MAGIC "(button.ok)OK");
  ConsolePrint("0) %s\n", ok.text);
  uint32_t count = 1;
  if (buttons == 1) {
    DisplayText cancel(MSG_MAGIC "(button.cancel)Cancel");
    ConsolePrint("1) %s\n", cancel.text);
    count = 2;
  }
  char line[kAnswerLineSize];
  for (;;) {
    ConsolePrint("Select a number from 0-%d: ", static_cast<int32_t>(count) - 1);
    if (!ReadAnswerLine(line)) {
      return -1;
    }
    // As a scanf of "%d": blanks first, a signed number, the rest of the line discarded.
    char *end;
    int32_t choice = WinCrt_strtol(line, &end, 10);
    if (end != line && choice >= 0 && static_cast<uint32_t>(choice) < count) {
      return choice;
    }
  }
}
