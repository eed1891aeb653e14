/* The IP cache: its file form, loading damaged files, and when a flush writes. */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "heskSdkClient/ipCache.h"
#include "heskSdkTestSupport.h"

namespace {

using HeskSdkClient::IpCache::CreateIpCache;
using HeskSdkClient::IpCache::IpCache;

class IpCacheTest : public StateDirTest {
 protected:
  std::string WinPath(const std::string &name) const { return WinScratch() + "\\" + name; }
  bool Exists(const std::string &name) const {
    return std::filesystem::exists(Scratch() + "/" + name);
  }
  static std::string Value(IpCache &cache, const std::string &key) {
    std::string value = "<absent>";
    cache.Lookup(key, value);
    return value;
  }
  static int Count(LogRecorder &log, const std::string &text) {
    int count = 0;
    for (const std::string &line : log.Lines()) {
      count += line == "zubVmName:ipCache|16|" + text ? 1 : 0;
    }
    return count;
  }
};

TEST_F(IpCacheTest, FlushedFileLoadsBackTheSameEntries) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
  };
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 200; ++i) {
    many.emplace_back("10.0." + std::to_string(i / 10) + "." + std::to_string(i),
                      "vm " + std::to_string(i));
  }
  const Case kCases[] = {
      {{}},
      {{{"10.0.0.1", "vm-1"}}},
      {{{"b", "two words"}, {"a", ""}, {"c", "  lead and trail  "}, {"ab", "x\ty"}}},
      {many},
  };
  int n = 0;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.entries.size());
    const std::string name = "cache" + std::to_string(n++);
    Tandrel::Ref<IpCache> writer = CreateIpCache();
    ASSERT_EQ(writer->Load(WinPath(name)), 0);
    for (const auto &[key, value] : c.entries) {
      ASSERT_EQ(writer->Set(key, value), 0);
    }
    if (c.entries.empty()) {
      writer->Set("gone", "soon");
      writer->Remove("gone");
    }
    ASSERT_EQ(writer->Flush(), 0);
    EXPECT_FALSE(Exists(name + ".new"));

    Tandrel::Ref<IpCache> reader = CreateIpCache();
    ASSERT_EQ(reader->Load(WinPath(name)), 0);
    for (const auto &[key, value] : c.entries) {
      EXPECT_EQ(Value(*reader, key), value) << key;
    }
    EXPECT_EQ(Value(*reader, "gone"), "<absent>");
    // The reloaded cache writes the same file again: same keys, times and values.
    std::string first = ReadScratch(name);
    reader->Set("zzz", "marker");
    reader->Remove("zzz");
    ASSERT_EQ(reader->Flush(), 0);
    EXPECT_EQ(ReadScratch(name), first);
  }
}

TEST_F(IpCacheTest, FileFormIsKeyOrderedRecordsWithTimesAndEmptyLines) {
  WriteScratch("cache", "zeta -7 last one\r\n\r\nalpha 1700000000 1.2.3.4\r\nbeta 0 \r\n");
  Tandrel::Ref<IpCache> cache = CreateIpCache();
  ASSERT_EQ(cache->Load(WinPath("cache")), 0);
  cache->Set("\xc3\xa9t\xc3\xa9", "utf8");  // bytes above 0x7f sort after ASCII
  cache->Remove("\xc3\xa9t\xc3\xa9");
  cache->Set("al", "shorter key first");
  cache->Remove("al");
  ASSERT_EQ(cache->Flush(), 0);
  EXPECT_EQ(ReadScratch("cache"),
            "alpha 1700000000 1.2.3.4\r\n\r\nbeta 0 \r\n\r\nzeta -7 last one\r\n\r\n");

  cache->Set("\xc3\xa9", "e");
  cache->Set("al", "a");
  ASSERT_EQ(cache->Flush(), 0);
  std::string file = ReadScratch("cache");
  EXPECT_LT(file.find("al "), file.find("alpha "));
  EXPECT_LT(file.find("zeta "), file.find("\xc3\xa9 "));
}

TEST_F(IpCacheTest, DamagedFilesKeepTheRecordsBeforeTheDamage) {
  struct Case {
    const char *name;
    std::string bytes;
    std::map<std::string, std::string> expected;
  };
  const std::string longKey(100 * 1024, 'k');
  const std::string longValue(100 * 1024, 'v');
  const Case kCases[] = {
      {"empty", "", {}},
      {"only empty lines", "\r\n\r\n\n\n", {}},
      {"time not a number", "a 1 x\r\n\r\nb notanumber y\r\n\r\nc 3 z\r\n\r\n", {{"a", "x"}}},
      {"time overflows", "a 1 x\r\nb 99999999999999999999 y\r\nc 3 z\r\n", {{"a", "x"}}},
      {"time missing", "a 1 x\r\nb\r\n", {{"a", "x"}}},
      {"cut after time", "a 1 x\r\nb 2", {{"a", "x"}}},
      {"value without line end", "a 1 x\r\nb 2 last", {{"a", "x"}, {"b", "last"}}},
      {"empty value", "a 1 \r\n\r\n", {{"a", ""}}},
      {"negative and signed times", "a -5 x\r\nb +6 y\r\n", {{"a", "x"}, {"b", "y"}}},
      {"later record wins", "a 1 first\r\n\r\na 2 second\r\n", {{"a", "second"}}},
      {"tabs as separators", "a\t1\tv w\r\n", {{"a", "v w"}}},
      {"ctrl-z ends the data",
       "a 1 x\r\n\x1a"
       "b 2 y\r\n",
       {{"a", "x"}}},
      {"binary junk", std::string("\x00\x01\xff\xfe 12 \x00\r\n", 10), {}},
      {"oversized key", "a 1 x\r\n" + longKey + " 2 y\r\nc 3 z\r\n", {{"a", "x"}}},
      {"oversized value", "a 1 x\r\nb 2 " + longValue + "\r\nc 3 z\r\n", {{"a", "x"}}},
      {"oversized empty-looking file", std::string(300 * 1024, ' '), {}},
  };
  int n = 0;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string name = "damaged" + std::to_string(n++);
    WriteScratch(name, c.bytes);
    Tandrel::Ref<IpCache> cache = CreateIpCache();
    EXPECT_EQ(cache->Load(WinPath(name)), 0);
    for (const auto &[key, value] : c.expected) {
      EXPECT_EQ(Value(*cache, key), value) << key;
    }
    for (const char *absent : {"b", "c"}) {
      if (c.expected.count(absent) == 0) {
        EXPECT_EQ(Value(*cache, absent), "<absent>") << absent;
      }
    }
  }
}

TEST_F(IpCacheTest, MissingFileLoadsEmptyAndLoadAddsToTheCache) {
  Tandrel::Ref<IpCache> cache = CreateIpCache();
  cache->Set("kept", "before");
  EXPECT_EQ(cache->Load(WinPath("missing")), 0);
  WriteScratch("cache", "added 1 value\r\n");
  EXPECT_EQ(cache->Load(WinPath("cache")), 0);
  EXPECT_EQ(Value(*cache, "kept"), "before");
  EXPECT_EQ(Value(*cache, "added"), "value");
}

TEST_F(IpCacheTest, FlushWritesOnlyOnceChangedAndThenEveryTime) {
  struct Case {
    const char *name;
    void (*change)(IpCache &);
    bool writes;
  };
  const Case kCases[] = {
      {"load only", [](IpCache &) {}, false},
      {"lookup",
       [](IpCache &c) {
         std::string v;
         c.Lookup("a", v);
       },
       false},
      {"remove of an absent key", [](IpCache &c) { c.Remove("absent"); }, false},
      {"remove of a present key", [](IpCache &c) { c.Remove("a"); }, true},
      {"set", [](IpCache &c) { c.Set("b", "y"); }, true},
      {"set of the same value", [](IpCache &c) { c.Set("a", "x"); }, true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    LogRecorder log;
    WriteScratch("cache", "a 1 x\r\n");
    Tandrel::Ref<IpCache> cache = CreateIpCache();
    ASSERT_EQ(cache->Load(WinPath("cache")), 0);
    c.change(*cache);
    for (int flush = 0; flush < 3; ++flush) {
      SCOPED_TRACE(flush);
      WriteScratch("cache", "untouched");
      EXPECT_EQ(cache->Flush(), 0);
      EXPECT_EQ(ReadScratch("cache") != "untouched", c.writes);
      EXPECT_FALSE(Exists("cache.new"));
    }
    EXPECT_EQ(Count(log, "Cache not dirty, flush ignored."), c.writes ? 0 : 3);
  }
}

TEST_F(IpCacheTest, LookupOfAnAbsentKeyLeavesTheOutputAlone) {
  Tandrel::Ref<IpCache> cache = CreateIpCache();
  cache->Set("a", "x");
  std::string value = "untouched";
  EXPECT_EQ(cache->Lookup("b", value), -1);
  EXPECT_EQ(value, "untouched");
  EXPECT_EQ(cache->Lookup("a", value), 0);
  EXPECT_EQ(value, "x");
}

TEST_F(IpCacheTest, FlushFailuresAreReportedByResult) {
  LogRecorder log;
  // The ".new" file cannot be made in a missing directory.
  Tandrel::Ref<IpCache> unwritable = CreateIpCache();
  unwritable->Load(WinPath("noDir\\cache"));
  unwritable->Set("a", "x");
  EXPECT_EQ(unwritable->Flush(), -1);
  EXPECT_EQ(Count(log, "Failed to write cache file."), 1);

  // A directory in the cache's place cannot be replaced; the ".new" file stays.
  std::filesystem::create_directories(Scratch() + "/dirCache");
  Tandrel::Ref<IpCache> blocked = CreateIpCache();
  blocked->Load(WinPath("dirCache"));
  blocked->Set("a", "x");
  EXPECT_EQ(blocked->Flush(), -2);
  EXPECT_EQ(Count(log, "Failed to rename cache file."), 1);
  EXPECT_EQ(ReadScratch("dirCache.new").rfind("a ", 0), 0u);
  EXPECT_TRUE(std::filesystem::is_directory(Scratch() + "/dirCache"));
}

}  // namespace
