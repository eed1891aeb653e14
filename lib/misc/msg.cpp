/* User messages. */
#include "misc/msg.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dict/dictionary.h"
#include "misc/hashTable.h"
#include "misc/msgInt.h"
#include "misc/util.h"
#include "misc/vthreadBase.h"
#include "public/verify.h"
#include "tandrel/tandrel.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr MX_Rank kMsgLockRank = 0xFEFFFFFF;
constexpr uint32_t kThreadTableBuckets = 128;
constexpr size_t kMaxIdLength = 127;

std::atomic<MXUserRecLock *> gMsgLock{nullptr};
/* Thread records by vthread number; created once under "msgLock", then lock-free. */
std::atomic<HashTable *> gThreadTable{nullptr};
/* The callback table; created once under "msgLock" before the thread table is published. */
MsgCallbacks *gCallbacks = nullptr;

MsgCallbacks MsgDefaultCallbacks() {
  MsgCallbacks defaults{};
  defaults.slots[MSG_SLOT_POST - 1] = reinterpret_cast<void *>(MsgDefaultPost);
  defaults.slots[MSG_SLOT_QUESTION - 1] = reinterpret_cast<void *>(MsgDefaultQuestion);
  defaults.slots[MSG_SLOT_PROGRESS - 1] = reinterpret_cast<void *>(MsgDefaultProgress);
  defaults.slots[MSG_SLOT_HINT - 1] = reinterpret_cast<void *>(MsgDefaultHint);
  return defaults;
}

void MsgFreeThreadRecord(void *value) {
  auto *record = static_cast<MsgThreadState *>(value);
  if (record != nullptr) {
    MsgList_Destroy(record->pending);
    free(record);
  }
}

HashTable *MsgEnsureState() {
  HashTable *table = gThreadTable.load(std::memory_order_acquire);
  if (table != nullptr) {
    return table;
  }
  MXUserRecLock *lock = MXUser_CreateSingletonRecLock(&gMsgLock, "msgLock", kMsgLockRank);
  MXUser_AcquireRecLock(lock);
  if (gCallbacks == nullptr) {
    gCallbacks = static_cast<MsgCallbacks *>(Util_MustMalloc(sizeof(MsgCallbacks)));
    *gCallbacks = MsgDefaultCallbacks();
  }
  table = HashTable_LazyAlloc(&gThreadTable, kThreadTableBuckets, HASH_INT_KEY | HASH_FLAG_ATOMIC,
                              MsgFreeThreadRecord);
  MXUser_ReleaseRecLock(lock);
  VERIFY(table != nullptr);
  return table;
}

}  // namespace

const MsgCallbacks *MsgGetCallbacks() {
  MsgEnsureState();
  return gCallbacks;
}

MsgThreadState *MsgThreadRecord(bool create) {
  HashTable *table = MsgEnsureState();
  const void *key = reinterpret_cast<const void *>(static_cast<uintptr_t>(VThreadBase_SelfId()));
  void *value = nullptr;
  bool present = HashTable_Find(table, key, &value);
  if (value != nullptr || !create) {
    return static_cast<MsgThreadState *>(value);
  }
  auto *record = static_cast<MsgThreadState *>(Util_MustCalloc(1, sizeof(MsgThreadState)));
  record->tail = &record->pending;
  bool added = present ? HashTable_SwapIfEqual(table, key, nullptr, record)
                       : HashTable_FindOrAdd(table, key, record) == record;
  VERIFY(added);
  return record;
}

void Msg_Append(const char *format, ...) {
  va_list args;
  va_start(args, format);
  MsgList *message = MsgList_NewFromV(format, args);
  va_end(args);
  MsgThreadState *record = MsgThreadRecord(true);
  *record->tail = message;
  record->tail = &message->next;
}

const char *MsgLookupText(const char *text, Dictionary *catalogue, char *idBuffer) {
  const char *afterId = MsgFmt_TextAfterId(text);
  if (catalogue == nullptr && idBuffer == nullptr) {
    return afterId;
  }
  char localId[kMaxIdLength + 1];
  char *id = idBuffer != nullptr ? idBuffer : localId;
  const char *idStart = text + MSG_MAGIC_LEN + 1;
  size_t idLength = static_cast<size_t>(afterId - 1 - idStart);
  VERIFY(idLength <= kMaxIdLength);
  memcpy(id, idStart, idLength);
  id[idLength] = '\0';
  const char *found = catalogue != nullptr ? Dictionary_LookupText(catalogue, id) : nullptr;
  return found != nullptr ? found : afterId;
}

char *Msg_LocalizedCopy(const char *text) {
  if (text == nullptr) {
    return nullptr;
  }
  if (MsgFmt_TextAfterId(text) == nullptr) {
    return Util_MustStrdup(text);
  }
  MsgEnsureState();
  MXUserRecLock *lock = MXUser_CreateSingletonRecLock(&gMsgLock, "msgLock", kMsgLockRank);
  MXUser_AcquireRecLock(lock);
  auto *catalogue = static_cast<Dictionary *>(gCallbacks->slots[MSG_SLOT_CATALOGUE - 1]);
  char *copy = Util_MustStrdup(MsgLookupText(text, catalogue, nullptr));
  MXUser_ReleaseRecLock(lock);
  return copy;
}
