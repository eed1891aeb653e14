/* Private to the user-message module and its tests: the per-thread record. */
#pragma once

#include "misc/msgList.h"

struct MsgThreadState {
  MsgList *pending;  // oldest first
  MsgList **tail;    // where the next message is linked
};

/* The calling thread's record; when it has none, a new one if `create`, else NULL. */
MsgThreadState *MsgThreadRecord(bool create);
