/*
 * A small persistent map from key texts to value texts, kept in a text file, with the time at
 * which each value was set. The file holds, for each entry in key order, a line
 * "<key> <time> <value>" and an empty line (CR LF line ends). One cache belongs to one user and
 * is used on that user's thread; no operation throws for file problems.
 */
#pragma once

#include <cstdint>
#include <string>

#include "tandrel/tandrel.h"

namespace HeskSdkClient::IpCache {

class IpCache : public virtual Tandrel::Object {
 public:
  /* One value and the time it was set, in seconds since 1970-01-01 UTC. */
  class Entry {
   public:
    Entry() = default;
    Entry(std::string value, int64_t time) : value(std::move(value)), time(time) {}
    Entry(const Entry &) = default;
    Entry &operator=(const Entry &) = default;
    virtual ~Entry() = default;

    std::string value;
    int64_t time = 0;
  };

  /*
   * Reads the file into the cache, adding to what it holds (a later record of a key wins) and
   * keeps the path for Flush. A missing or unopenable file reads as empty; an unreadable record
   * ends the reading quietly. 0, or -1 when reading failed at the device level.
   */
  virtual int32_t Load(const std::string &path) = 0;
  /* 0 and the value when the key is present; -1 with `value` untouched otherwise. */
  virtual int32_t Lookup(const std::string &key, std::string &value) = 0;
  /* Sets the value with the current time; always 0. */
  virtual int32_t Set(const std::string &key, const std::string &value) = 0;
  virtual void Remove(const std::string &key) = 0;
  /*
   * Writes the file after a change (once changed, on every call): 0 done or nothing to do, -1
   * the file could not be written, -2 it could not be put in place.
   */
  virtual int32_t Flush() = 0;
};

/* An empty cache with its logger "zubVmName:ipCache". */
Tandrel::Ref<IpCache> CreateIpCache();

}  // namespace HeskSdkClient::IpCache
