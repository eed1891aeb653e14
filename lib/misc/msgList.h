/*
 * Message lists: messages for a person (a message id, its format and the format's captured
 * arguments), gathered while a library works and handed up to an owner that logs them and
 * destroys the list. A list is a chain of entries; NULL is the empty list. Entries are linked at
 * the front, so the newest message comes first. A list has one owner at a time and no lock.
 *
 * A text that starts with MSG_MAGIC "(id)" is a format: its conversions read arguments from the
 * call. Outside text (a message from a file, a peer or the system) must therefore never be passed
 * as the format; add it as MsgList_Append(&list, MSG_MAGIC "(msg.literal)%s", text), which is
 * also what a format without an id becomes. A format the engine refuses stops the process.
 */
#pragma once

#include <cstdarg>
#include <cstdint>

#include "misc/msgfmt.h"

struct MsgList {
  MsgList *next;
  char *id;
  char *format;     // the text after the id
  MsgFmtArg *args;  // NULL when there are none
  int32_t numArgs;
};

/* Adds a message at the front of *list; nothing when list is NULL. */
void MsgList_VAppend(MsgList **list, const char *format, va_list args);
void MsgList_Append(MsgList **list, const char *format, ...);
/* A new list of one message. */
MsgList *MsgList_NewFromV(const char *format, va_list args);
/* Logs each message, newest first, as "[id] text". */
void MsgList_LogAll(const MsgList *list);
void MsgList_Destroy(MsgList *list);
/* An entry for a text that carries an id (tested by the caller), without arguments yet. */
MsgList *MsgList_NewEntry(const char *text);
