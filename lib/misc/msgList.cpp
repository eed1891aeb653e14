/* Message lists. */
#include "misc/msgList.h"

#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "misc/util.h"
#include "public/verify.h"
#include "win32/winCrtPoison.h"

MsgList *MsgList_NewEntry(const char *text) {
  const char *idStart = text + MSG_MAGIC_LEN + 1;
  const char *afterId = MsgFmt_TextAfterId(text);
  auto *entry = static_cast<MsgList *>(Util_MustCalloc(1, sizeof(MsgList)));
  entry->id = Util_MustStrndup(idStart, static_cast<size_t>(afterId - 1 - idStart));
  entry->format = Util_MustStrdup(afterId);
  return entry;
}

void MsgList_VAppend(MsgList **list, const char *format, va_list args) {
  if (list == nullptr) {
    return;
  }
  if (format == nullptr || MsgFmt_TextAfterId(format) == nullptr) {
    // Plain text is an argument, never a format: a "%" in it prints as it is.
    MsgList_Append(list, MSG_MAGIC "(msg.literal)%s", format);
    return;
  }
  MsgList *entry = MsgList_NewEntry(format);
  char *error = nullptr;
  if (!MsgFmt_GetArgs(entry->format, args, &entry->args, &entry->numArgs, &error)) {
    LogWarning("%s error: %s\nformat <%s>\n", "MsgList_VAppend", error, entry->format);
    PANIC_AT_SOURCE("PANIC %.*s:%d\n");
  }
  entry->next = *list;
  *list = entry;
}

void MsgList_Append(MsgList **list, const char *format, ...) {
  va_list args;
  va_start(args, format);
  MsgList_VAppend(list, format, args);
  va_end(args);
}

MsgList *MsgList_NewFromV(const char *format, va_list args) {
  MsgList *list = nullptr;
  MsgList_VAppend(&list, format, args);
  return list;
}

void MsgList_LogAll(const MsgList *list) {
  for (const MsgList *entry = list; entry != nullptr; entry = entry->next) {
    size_t length = 0;
    char *text = MsgFmt_FormatArgs(&length, entry->format, entry->args, entry->numArgs);
    bool endsLine = text != nullptr && length > 0 && text[length - 1] == '\n';
    LogInfo("[%s] %s%s", entry->id, text, endsLine ? "" : "\n");
    free(text);
  }
}

void MsgList_Destroy(MsgList *list) {
  while (list != nullptr) {
    MsgList *next = list->next;
    free(list->id);
    free(list->format);
    MsgFmt_ReleaseArgs(list->args, list->numArgs);
    free(list);
    list = next;
  }
}
