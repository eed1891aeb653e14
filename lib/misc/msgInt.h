/* Private to the user-message module and its tests: the per-thread record and the callbacks. */
#pragma once

#include <cstdint>

#include "misc/msgList.h"

struct MsgThreadState {
  MsgList *pending;  // oldest first
  MsgList **tail;    // where the next message is linked
};

/* The calling thread's record; when it has none, a new one if `create`, else NULL. */
MsgThreadState *MsgThreadRecord(bool create);

/* The process's copy of the user-interaction callbacks: 25 slots numbered from 1. */
constexpr int MSG_CALLBACK_SLOTS = 25;
enum MsgCallbackSlot {
  MSG_SLOT_POST = 1,
  MSG_SLOT_QUESTION = 2,
  MSG_SLOT_PROGRESS = 3,
  MSG_SLOT_HINT = 4,
  MSG_SLOT_CATALOGUE = 16,  // the message catalogue; empty in this system
};
struct MsgCallbacks {
  void *slots[MSG_CALLBACK_SLOTS];
};

struct Dictionary;

/*
 * The display text of a text with id: the catalogue's text for the id when it has one, else the
 * text after the id. With no catalogue and no buffer the text after the id comes back at once;
 * otherwise the id (at most 127 bytes) is copied into `idBuffer` (128 bytes) or a local buffer.
 */
const char *MsgLookupText(const char *text, Dictionary *catalogue, char *idBuffer);

/* The callback table, created with the message state from the defaults below. */
const MsgCallbacks *MsgGetCallbacks();

/* The defaults of slots 1 to 4. The prompts return -1 once console input has ended. */
void MsgDefaultPost(int32_t type, const void *unused, const char *text);
int32_t MsgDefaultQuestion(const char *const *choices, const void *unused1, const void *unused2,
                           const char *text);
int32_t MsgDefaultProgress(const void *unused, const char *text, int32_t percent);
int32_t MsgDefaultHint(int32_t buttons, const void *unused, const char *text);
