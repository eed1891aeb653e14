/*
 * User messages: the process's message state, created on first use under the recursive lock
 * "msgLock" and kept until the process ends.
 *
 * Each thread posts messages for the user to its own pending list (Msg_Append), kept in an atomic
 * hash table keyed by the thread's vthread number; a thread touches only its own record, and a
 * number is reused only once its former holder has ended. Nothing in the system reads or clears
 * these lists: they grow for the life of the process.
 *
 * Formats follow the rules of msgList.h: outside text goes through MSG_MAGIC "(msg.literal)%s".
 */
#pragma once

#include "misc/msgList.h"

/* Appends a message at the end of the calling thread's pending list. */
void Msg_Append(const char *format, ...);
/* A new copy of the display text: the text after the id when it carries one; NULL for NULL. */
char *Msg_LocalizedCopy(const char *text);
