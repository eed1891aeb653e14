/*
 * The guard of a walk along hints that descriptors hold (native parents, offloaded parents):
 * each disk is met once, and no walk goes deeper than KESTOR_NATIVE_CHAIN_MAX_DEPTH disks, so
 * that hints pointing in a circle end the walk instead of opening disks forever.
 */
#pragma once

#include <cstdlib>

#include "file/file.h"
#include "kestor/kestorChainModify.h"
#include "log/log.h"
#include "misc/hashTable.h"

class KestorNativeWalk {
 public:
  KestorNativeWalk() : visited_(HashTable_Alloc(16, HASH_ISTRING_KEY | HASH_FLAG_COPYKEY, nullptr)) {}
  ~KestorNativeWalk() { HashTable_Destroy(visited_); }
  KestorNativeWalk(const KestorNativeWalk &) = delete;
  KestorNativeWalk &operator=(const KestorNativeWalk &) = delete;

  /* INVALIDCHAIN, logged with `prefix` and `fn`, for a disk met before or one too deep. */
  KestorError Visit(const char *prefix, const char *fn, const char *path) {
    char *full = File_FullPath(path);
    bool fresh = ++depth_ <= KESTOR_NATIVE_CHAIN_MAX_DEPTH &&
                 HashTable_Add(visited_, full != nullptr ? full : path, nullptr);
    free(full);
    if (fresh) {
      return KESTOR_SUCCESS;
    }
    LogInfo("%s%s: '%s' is met twice in the chain of parents or lies deeper than %u disks\n",
            prefix, fn, path, KESTOR_NATIVE_CHAIN_MAX_DEPTH);
    return KESTOR_INVALIDCHAIN;
  }

 private:
  HashTable *visited_;
  uint32_t depth_ = 0;
};
