/*
 * Chains: open with the visited set, close, the hand-off of I/O to the top link and the rule
 * that decides which link answers each range, joining chains, and the chain information.
 */
#include "kestor/diskChain.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "kestor/diskChainCombine.h"
#include "kestor/diskChainCopy.h"
#include "kestor/kestorDataKeyList.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorPath.h"
#include "kestor/kestorZeroBuffer.h"
#include "log/log.h"
#include "misc/hashTable.h"
#include "misc/util.h"

#include "win32/winCrtPoison.h"

namespace {

// Builds a chain by following each link's parent hint from the opened file downwards, then passes
// requests to the top link. Each link's caller area holds its node, so a link leads to its
// neighbours without a search. Ranges that come back through DiskChainParentRWv are answered by
// the link's own extent, by the parent link or with zeros, and the result travels through the
// completion record. The chain's capacity follows its top link and its complete flag the bottom
// one, so opening, attaching and setting the information each keep these in step.
DiskChainNode *NodeOf(DiskLink *link) {
  return static_cast<DiskChainNode *>(link->callerArea);
}

/* The link below `link` in its chain; none for a NULL chain or link, or at the bottom. */
DiskLink *ParentOf(const DiskChain *chain, DiskLink *link) {
  if (chain == nullptr || link == nullptr || link->callerArea == nullptr) {
    return nullptr;
  }
  DiskChainNode *next = NodeOf(link)->next;
  return next != nullptr ? next->link : nullptr;
}

DiskChainNode *BottomNode(const DiskChain *chain) {
  DiskChainNode *node = chain->links;
  while (node != nullptr && node->next != nullptr) {
    node = node->next;
  }
  return node;
}

void CloseLinks(DiskChainNode *node, KestorError *result) {
  while (node != nullptr) {
    // The node lives in the caller area of the link being closed, so its successor must be read
    // before Close.
    DiskChainNode *next = node->next;
    KestorError error = node->link->interface->Close(node->link);
    // Only failures are stored, so a later success does not hide an earlier failure, and the last
    // failure wins.
    if (error != KESTOR_SUCCESS) {
      *result = error;
    }
    node = next;
  }
}

/* The flags of the link at `index` (0 the top). */
KestorError LinkFlags(uint32_t flags, uint32_t index, uint32_t *linkFlags) {
  if (index == 0) {
    *linkFlags = flags;
  } else if (index == 1 && (flags & DISKCHAIN_OPEN_WRITABLE_PARENT) != 0) {
    // A writable parent contradicts both read-only flags and parents opened as given. This is
    // found only on reaching index 1, so a disk without a parent still opens with such flags. With
    // 0x2002, links 0 and 1 get the flags unchanged and link 2 gets OPEN_RDONLY added.
    if ((flags & (DISKLINK_OPEN_PARENTS_AS_GIVEN | OPEN_RDONLY)) != 0) {
      return KESTOR_INVAL;
    }
    *linkFlags = flags;
  } else {
    *linkFlags = (flags & DISKLINK_OPEN_PARENTS_AS_GIVEN) != 0 ? flags : flags | OPEN_RDONLY;
  }
  return KESTOR_SUCCESS;
}

/*
 * Opens the links from `path` down. On success *first is the top node; on failure every link
 * opened is closed again and *failedPath names the link that failed (NULL: the top).
 */
KestorError OpenLinks(const char *path, uint32_t flags, const char *printableTop,
                      const KeySafeUserRing *ring, DiskChainNode **first, char **failedPath) {
  KestorDataKeyList *keyList = KestorDataKeyListCreate();
  // The table copies its keys, because each path is freed as soon as the walk moves on to the
  // parent.
  HashTable *visited = HashTable_Alloc(16, HASH_STRING_KEY | HASH_FLAG_COPYKEY, nullptr);
  char *current = Util_MustStrdup(path);
  DiskChainNode *last = nullptr;
  *first = nullptr;
  KestorError error = KESTOR_SUCCESS;
  for (uint32_t index = 0;; index++) {
    uint32_t linkFlags = 0;
    error = LinkFlags(flags, index, &linkFlags);
    // A path met twice means the parents form a loop, such as A to B and back to A; without this
    // test the walk would not end.
    if (error == KESTOR_SUCCESS && !HashTable_Add(visited, current, nullptr)) {
      error = KESTOR_INVALIDDISK;
    }
    DiskLink *link = nullptr;
    if (error == KESTOR_SUCCESS) {
      error = DiskLinkOpen(current, linkFlags, sizeof(DiskChainNode), ring, keyList, &link);
      // A probe ends after the top link, before any node is joined to the list, so *first stays
      // null.
      if ((flags & DISKLINK_OPEN_PROBE) != 0) {
        break;
      }
      // A missing key, lack of space and too many open files keep their own codes so that the
      // caller can tell them apart; other failures of a parent become KESTOR_OPENPARENT.
      if (error != KESTOR_SUCCESS && index > 0 && error != KESTOR_NEEDKEY &&
          error != KESTOR_NOSPACE && error != KESTOR_TOOMANYOPENFILES) {
        LogInfo("KESTOR-CHAIN :\"%s\": Failed to open parent \"%s\": %s.\n", printableTop,
                current, Kestor_ErrorText(error));
        error = KESTOR_OPENPARENT;
      }
    }
    if (error != KESTOR_SUCCESS) {
      break;
    }
    DiskChainNode *node = NodeOf(link);
    node->previous = last;
    if (last != nullptr) {
      last->next = node;
    } else {
      *first = node;
    }
    last = node;
    // The node is already in the list here, so a link that does not fit its child is closed with
    // the others on the way out.
    if (index > 0) {
      error = DiskLinkIsAttachPossible(link, node->previous->link);
      if (error != KESTOR_SUCCESS) {
        break;
      }
    }
    if ((flags & DISKCHAIN_OPEN_PARENTS) == 0) {
      break;
    }
    DiskLinkInfo *info = nullptr;
    error = link->interface->GetInfo(link, &info);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-CHAIN : %s: failed to get info: %s(%d)\n", current,
              Kestor_ErrorText(error), static_cast<int32_t>(error));
      break;
    }
    if (info->parentFileNameHint == nullptr) {
      DiskLinkFreeInfo(info);
      break;
    }
    char *parent = nullptr;
    // The hint is resolved against the link that holds it, not against the top, since links of one
    // chain may lie in different directories.
    error = KestorResolveExtentPath(current, info->parentFileNameHint, true, &parent);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-CHAIN : %s: Failed to get full path for '%s'.\n", current,
              info->parentFileNameHint);
    } else if (strcmp(parent, current) == 0) {
      LogInfo("KESTOR-CHAIN : Disk '%s' points to itself as parent\n", current);
      error = KESTOR_INVALIDDISK;
    }
    DiskLinkFreeInfo(info);
    // On failure current still names the link whose hint was bad, which is the path reported to
    // the caller.
    if (error != KESTOR_SUCCESS) {
      free(parent);
      break;
    }
    free(current);
    current = parent;
  }
  if (error != KESTOR_SUCCESS || (flags & DISKLINK_OPEN_PROBE) != 0) {
    KestorError ignored = KESTOR_SUCCESS;
    CloseLinks(*first, &ignored);
    *first = nullptr;
  }
  // Ownership of the text passes to the caller, and current is cleared so that the free below does
  // nothing. A failure at the top leaves *failedPath as it was.
  if (error != KESTOR_SUCCESS && strcmp(current, path) != 0) {
    *failedPath = current;
    current = nullptr;
  }
  free(current);
  HashTable_Destroy(visited);
  KestorDataKeyListDestroy(keyList);
  return error;
}

KestorError ToExtent(DiskLink *link, DiskChain *chain, ExtentHeader *extent, IOVec *range,
                     KestorCompletion *completion, uint32_t flags) {
  uint64_t bytes = range->numBytes;
  KestorError result = DiskLinkExtentRWv(link, chain, extent, range, completion, flags);
  // After KESTOR_ASYNC the completion is left to the extent. A direct result is reported here for
  // the whole range, so callers learn the outcome through the completion record alone.
  if (result != KESTOR_ASYNC) {
    DiskLinkCompleteBytes(completion, bytes, result);
  }
  return KESTOR_ASYNC;
}

bool IsZeroWrite(const IOVec *range) {
  // The marker in the first entry settles the question by its address alone; other ranges need
  // their contents examined.
  return (range->numEntries > 0 &&
          reinterpret_cast<uintptr_t>(range->entries[0].base) == IOVEC_ZERO_MARKER) ||
         IOVec_AllZero(range);
}

/* The range's bytes as pieces of the shared zero buffer, the first holding the remainder. */
IOVec *ZeroBufferRange(const IOVec *range) {
  uint64_t bytes = range->numBytes;
  // Rounds up: with a buffer of B bytes, 2B + 512 bytes need three pieces.
  uint32_t pieces = static_cast<uint32_t>((bytes + KESTOR_ZERO_BUFFER_SIZE - 1) /
                                          KESTOR_ZERO_BUFFER_SIZE);
  IOVec *zeros = IOVec_New(pieces);
  zeros->startSector = range->startSector;
  zeros->numSectors = range->numSectors;
  zeros->numBytes = bytes;
  zeros->numEntries = pieces;
  zeros->read = false;
  void *buffer = const_cast<uint8_t *>(kestorZeroBuffer);
  for (uint32_t i = 0; i < pieces; i++) {
    zeros->entries[i] = {buffer, KESTOR_ZERO_BUFFER_SIZE};
  }
  if (pieces > 0) {
    // For 2B + 512 bytes the first piece becomes 512 and the other two stay B. Subtracting and
    // adding 1 makes an exact multiple give a full B instead of 0, and the guard keeps an empty
    // range from underflowing.
    zeros->entries[0].len = (bytes - 1) % KESTOR_ZERO_BUFFER_SIZE + 1;
  }
  return zeros;
}

}  // namespace

DiskLink *DiskChainTopLink(const DiskChain *chain) {
  return chain->links != nullptr ? chain->links->link : nullptr;
}

DiskLink *DiskChainBottomLink(const DiskChain *chain) {
  DiskChainNode *node = BottomNode(chain);
  return node != nullptr ? node->link : nullptr;
}

KestorError DiskChainOpen(const char *path, uint32_t flags, size_t callerAreaSize,
                          const KeySafeUserRing *ring, DiskChain **out) {
  char *printable = KestorPrintablePath(path);
  DiskChainNode *first = nullptr;
  char *failedPath = nullptr;
  KestorError error = OpenLinks(path, flags, printable, ring, &first, &failedPath);
  *out = nullptr;
  if (error == KESTOR_SUCCESS && (flags & DISKLINK_OPEN_PROBE) != 0) {
    free(printable);
    return error;
  }
  DiskChain *chain = nullptr;
  if (error == KESTOR_SUCCESS) {
    // The record and the caller area share one block, so a single free releases both.
    void *memory = Util_MustCalloc(1, sizeof(DiskChain) + callerAreaSize);
    chain = new (memory) DiskChain{};
    chain->interface = &chainInterface;
    // An area too small for the head is not recorded at all: callerArea stays null, which
    // DiskChainRWv allows for.
    if (callerAreaSize >= sizeof(DiskChainCallerHead)) {
      chain->callerArea = static_cast<char *>(memory) + sizeof(DiskChain);
      static_cast<DiskChainCallerHead *>(chain->callerArea)->chain = chain;
    }
    chain->links = first;
    DiskChainInfo *info = nullptr;
    error = DiskChainGetInfo(chain, &info);
    if (error == KESTOR_SUCCESS) {
      chain->capacity = info->records[0]->capacity;
      // A child disk opened without DISKCHAIN_OPEN_PARENTS ends in a link that still names a
      // parent, so its chain is not complete.
      chain->complete = info->records[info->count - 1]->parentCid == DESCRIPTOR_NO_PARENT_CID;
      DiskChainFreeInfo(info);
    } else {
      // The chain owns the links by now, so closing it releases them too.
      DiskChainClose(chain);
      chain = nullptr;
    }
  }
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-CHAIN : \"%s\" : failed to open (%s).\n",
            failedPath != nullptr ? failedPath : printable, Kestor_ErrorText(error));
  }
  free(failedPath);
  free(printable);
  *out = chain;
  return error;
}

KestorError DiskChainClose(DiskChain *chain) {
  // A running combine works on these links, so it must be cancelled before they are closed.
  if (chain->combineState != nullptr) {
    LogInfo("KESTOR-CHAIN : Closing handle while combine in progress. Aborting combine.\n");
    DiskChainCombineCancel(chain);
  }
  KestorError result = KESTOR_SUCCESS;
  CloseLinks(chain->links, &result);
  // The record was built by placement new in allocated memory, hence the explicit destructor call
  // followed by free.
  chain->~DiskChain();
  free(chain);
  return result;
}

KestorError DiskChainRWv(DiskChain *chain, const IOVec *request, KestorCompletion *completion,
                         uint32_t flags) {
  const DiskChainCallerHead *head = static_cast<const DiskChainCallerHead *>(chain->callerArea);
  // Writes renew the content ID unless the opener set bit 0x200; a chain without a caller area has
  // no such bit and always renews it.
  if (head == nullptr || (head->openFlags & DISKCHAIN_OPEN_KEEP_CONTENT_ID) == 0) {
    flags |= DISKLINK_RW_NEW_CONTENT_ID;
  }
  DiskLink *top = DiskChainTopLink(chain);
  return top->interface->RWv(top, chain, request, completion, nullptr, flags);
}

KestorError DiskChainParentRWv(DiskChain *chain, DiskLink *link, ExtentHeader *extent,
                               IOVec *range, KestorCompletion *completion, uint32_t mode,
                               const DiskChainHook *hook, uint32_t flags) {
  // The hook takes over the range as well as the decision, so the release at the end is skipped.
  if (hook != nullptr) {
    return hook->fn(chain, link, extent, range, completion, mode, hook, flags);
  }
  DiskLink *parent = ParentOf(chain, link);
  // Data other than zeros is stored by this link whatever the mode; only reads and zero writes
  // depend on what lies below.
  if (mode == EXTENT_RANGE_HELD || (!range->read && !IsZeroWrite(range))) {
    ToExtent(link, chain, extent, range, completion, flags);
  } else if (range->read && mode == EXTENT_RANGE_PARENT_MAY_HOLD && parent != nullptr) {
    parent->interface->RWv(parent, chain, range, completion, nullptr,
                           flags | DISKLINK_RW_NEW_CONTENT_ID);
  } else if (!range->read && mode == EXTENT_RANGE_PARENT_MAY_HOLD && parent != nullptr) {
    /* Zeros over a parent must be stored, or the parent's data would show through. */
    IOVec *zeros = ZeroBufferRange(range);
    ToExtent(link, chain, extent, zeros, completion, flags);
    IOVec_Release(zeros);
  } else {
    // Reached when there is no parent or the mode rules out that it holds the range. A read gets
    // zeros, and a zero write stores nothing because the range already reads as zeros; both
    // complete with their full byte count.
    if (range->read) {
      IOVec_ZeroFill(range);
    }
    DiskLinkCompleteBytes(completion, range->numBytes, KESTOR_SUCCESS);
  }
  IOVec_Release(range);
  return KESTOR_ASYNC;
}

KestorError DiskChainIsAttachPossible(DiskChain *parent, DiskChain *child) {
  // The two chains meet where the parent's top link lies directly below the child's bottom link,
  // so only this pair is checked.
  DiskLink *top = DiskChainTopLink(parent);
  return top->interface->IsAttachPossible(top, DiskChainBottomLink(child));
}

KestorError DiskChainAttach(DiskChain *parent, DiskChain *child) {
  KestorError error = DiskChainIsAttachPossible(parent, child);
  // On refusal neither chain has been changed and the parent chain stays open, still the caller's
  // to close.
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-CHAIN : %s: Failed to attach: %s (%s, 0x%x)\n", "DiskChainAttach", "",
            Kestor_ErrorText(error), error);
    return error;
  }
  DiskChainNode *bottom = BottomNode(child);
  // Joining child C2, C1 to parent P2, P1 gives C2, C1, P2, P1. The child's top is unchanged, so
  // its capacity stays, but complete now depends on the parent's bottom link.
  bottom->next = parent->links;
  parent->links->previous = bottom;
  child->complete = parent->complete;
  // The child owns these links now; emptying the parent first makes the close below free just its
  // shell and not the links.
  parent->links = nullptr;
  return DiskChainClose(parent);
}

KestorError DiskChainGetInfo(DiskChain *chain, DiskChainInfo **out) {
  DiskChainInfo *info = static_cast<DiskChainInfo *>(Util_MustCalloc(1, sizeof *info));
  info->complete = chain->complete;
  for (DiskChainNode *node = chain->links; node != nullptr; node = node->next) {
    DiskLinkInfo *record = nullptr;
    KestorError error = node->link->interface->GetInfo(node->link, &record);
    if (error != KESTOR_SUCCESS) {
      // The count covers only the records already stored, so a failure at the third link frees
      // exactly two.
      DiskChainFreeInfo(info);
      return error;
    }
    info->records = static_cast<DiskLinkInfo **>(Util_MustRealloc(
        info->records, sizeof(DiskLinkInfo *) * static_cast<size_t>(info->count + 1)));
    info->records[info->count++] = record;
  }
  *out = info;
  return KESTOR_SUCCESS;
}

KestorError DiskChainSetInfo(DiskChain *chain, const DiskChainInfo *info) {
  int32_t i = 0;
  for (DiskChainNode *node = chain->links; node != nullptr && i < info->count;
       node = node->next, i++) {
    KestorError error = node->link->interface->SetInfo(node->link, info->records[i]);
    // Links above the failing one keep their new information, while the chain's own capacity and
    // complete flag stay as they were.
    if (error != KESTOR_SUCCESS) {
      return error;
    }
  }
  if (info->count > 0) {
    chain->capacity = info->records[0]->capacity;
    chain->complete = info->records[info->count - 1]->parentCid == DESCRIPTOR_NO_PARENT_CID;
  }
  return KESTOR_SUCCESS;
}

void DiskChainFreeInfo(DiskChainInfo *info) {
  if (info == nullptr) {
    return;
  }
  for (int32_t i = 0; i < info->count; i++) {
    DiskLinkFreeInfo(info->records[i]);
  }
  free(info->records);
  free(info);
}
