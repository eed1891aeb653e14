/*
 * Tests a list of string keys and values that stays sorted and unique, together with its number
 * lookups, comparison and change log. Most tests build a list from pairs, act on it and read the
 * keys back in list order, often checking the stored count as well. Lists are released by a smart
 * pointer, while looked-up values and key lists belong to the caller. The log test filters the
 * recorded lines to see which stores were reported.
 */
#include "misc/ddb.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "support/logLines.h"

namespace {

struct Destroy {
  void operator()(DDB *ddb) const { DDB_Destroy(ddb); }
};
using List = std::unique_ptr<DDB, Destroy>;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Stores the pairs in the given order, so a repeated key ends with its last value and the list
// order comes from DDB_Store alone.
List Make(const Pairs &pairs) {
  List ddb(DDB_Create());
  for (const auto &[key, value] : pairs) {
    DDB_Store(ddb.get(), key.c_str(), value.c_str());
  }
  return ddb;
}

// The array ends with NULL, and both it and each string in it must be freed. Passing a null list
// would fail here, since DDB_KeyList then returns NULL.
std::vector<std::string> Keys(const DDB *ddb) {
  std::vector<std::string> keys;
  char **list = DDB_KeyList(ddb);
  for (char **key = list; *key != nullptr; key++) {
    keys.push_back(*key);
    free(*key);
  }
  free(list);
  return keys;
}

/* The recorded lines of the store's change log. */
std::vector<std::string> DdbLines() {
  std::vector<std::string> lines;
  for (const std::string &line : LogLines_All()) {
    if (line.find("DDB:") != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

// 0xC3 is 195 and sorts after "z" (122); compared as a signed char it would come first. Case
// matters, so "A" (65) precedes "a" (97). An empty key is allowed and sorts first, and storing "a"
// three times leaves a count of 1.
TEST(DDBStore, KeepsKeysSortedByUnsignedBytesAndUnique) {
  struct Case {
    Pairs pairs;
    std::vector<std::string> keys;
  };
  const Case kCases[] = {
      {{{"b", "1"}, {"a", "2"}, {"c", "3"}}, {"a", "b", "c"}},
      {{{"a", "1"}, {"A", "2"}}, {"A", "a"}},
      {{{"a", "1"}, {"a", "2"}, {"a", "1"}}, {"a"}},
      {{{"ab", "1"}, {"b", "2"}, {"a", "3"}, {"", "4"}}, {"", "a", "ab", "b"}},
      {{{"\xC3\xA9t\xC3\xA9", "1"}, {"z", "2"}}, {"z", "\xC3\xA9t\xC3\xA9"}},
      {{}, {}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.keys));
    List ddb = Make(c.pairs);
    EXPECT_EQ(Keys(ddb.get()), c.keys);
    EXPECT_EQ(ddb->count, c.keys.size());
  }
}

// The first store creates the key and logs nothing, and neither does storing the same value again.
// Only the change from "1" to "2" leaves a line.
TEST(DDBStore, LogsEachChangeOfAnExistingValueOnly) {
  LogLines_Attach(150);  // forgets the lines logged before
  List ddb(DDB_Create());
  DDB_Store(ddb.get(), "ddb.geometry.heads", "1");
  const char *stored = ddb->first->value;
  DDB_Store(ddb.get(), "ddb.geometry.heads", "1");
  EXPECT_EQ(ddb->first->value, stored);  // the same value is not copied again
  EXPECT_TRUE(DdbLines().empty());
  DDB_Store(ddb.get(), "ddb.geometry.heads", "2");
  std::vector<std::string> lines = DdbLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("DDB: \"ddb.geometry.heads\" = \"2\" (was \"1\")\n"), std::string::npos)
      << lines[0];
  char *value = DDB_Lookup(ddb.get(), "ddb.geometry.heads");
  EXPECT_STREQ(value, "2");
  free(value);
}

TEST(DDBStore, StoreFFormatsTheValue) {
  List ddb(DDB_Create());
  DDB_StoreF(ddb.get(), "ddb.geometry.cylinders", "%d", 16383);
  DDB_StoreF(ddb.get(), "ddb.uuid", "%s-%02x", "60 00", 0xC2);
  // The temporary list lives until the end of the full expression, so its pointer stays valid
  // during the comparison.
  EXPECT_TRUE(DDB_Equal(
      ddb.get(), Make({{"ddb.geometry.cylinders", "16383"}, {"ddb.uuid", "60 00-c2"}}).get()));
}

// The absent keys fall before, between and after the stored ones, and "B" shows that case matters.
TEST(DDBLookup, CopyOfThePresentKeysValue) {
  struct Case {
    const char *key;
    const char *value;  // NULL: absent
  };
  const Case kCases[] = {
      {"b", "2"}, {"d", "4"}, {"a", nullptr}, {"c", nullptr}, {"e", nullptr}, {"B", nullptr},
  };
  List ddb = Make({{"b", "2"}, {"d", "4"}});
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.key);
    char *value = DDB_Lookup(ddb.get(), c.key);
    if (c.value == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      EXPECT_STREQ(value, c.value);
      EXPECT_NE(value, ddb->first->value);  // the caller's own copy
    }
    // Absent keys arrive here as NULL, which free accepts.
    free(value);
  }
  EXPECT_EQ(DDB_Lookup(nullptr, "b"), nullptr);
}

// Covers the first, middle and last entry, then absent keys between, before and after them, which
// must leave both links and count alone.
TEST(DDBErase, RemovesOnlyThePresentKey) {
  struct Case {
    const char *key;
    std::vector<std::string> keys;
  };
  const Case kCases[] = {
      {"a", {"b", "c"}},       {"b", {"a", "c"}},      {"c", {"a", "b"}},
      {"bb", {"a", "b", "c"}}, {"0", {"a", "b", "c"}}, {"z", {"a", "b", "c"}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.key);
    List ddb = Make({{"a", "1"}, {"b", "2"}, {"c", "3"}});
    DDB_Erase(ddb.get(), c.key);
    EXPECT_EQ(Keys(ddb.get()), c.keys);
    EXPECT_EQ(ddb->count, c.keys.size());
  }
}

// One row of a number lookup table. The number is ignored when ok is false.
template <typename T>
struct NumberCase {
  const char *value;  // NULL: the key is absent
  bool ok;
  T number;
};

// Taking the array by reference lets the compiler deduce its length, and the row type has to match
// the lookup's output type.
template <typename T, size_t N>
void CheckNumbers(const NumberCase<T> (&cases)[N], bool (*lookup)(const DDB *, const char *, T *)) {
  for (const NumberCase<T> &c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(absent)");
    List ddb = Make(c.value != nullptr ? Pairs{{"k", c.value}} : Pairs{});
    // 99 is not the result of any successful row, so it reveals a write made by a failed lookup.
    T number = 99;
    EXPECT_EQ(lookup(ddb.get(), "k", &number), c.ok);
    EXPECT_EQ(number, c.ok ? c.number : 99);  // untouched on failure
  }
}

// Reading stops at the first character that does not fit, so "0x10" gives 0. Values outside 32
// bits are refused rather than wrapped: "4294967295" does not become -1.
TEST(DDBLookupInt, ReadsAs32BitPercentD) {
  const NumberCase<int32_t> kCases[] = {
      {"12", true, 12},
      {"12abc", true, 12},  // one item converted
      {"abc", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"  -7", true, -7},
      {"+3", true, 3},
      {"0x10", true, 0},
      {"2147483647", true, INT32_MAX},
      {"-2147483648", true, INT32_MIN},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"4294967295", false, 0},
      {nullptr, false, 0},
  };
  CheckNumbers(kCases, DDB_LookupInt);
}

// 18446744073709551615 is the largest 64-bit value; one more is refused, not clamped.
TEST(DDBLookupUint64, ReadsAs64BitUnsigned) {
  const NumberCase<uint64_t> kCases[] = {
      {"4294967296", true, uint64_t{1} << 32},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"-1", true, UINT64_MAX},  // a sign is taken, as the runtime's "%I64u" does
      {"12xyz", true, 12},
      {"xyz", false, 0},
      {nullptr, false, 0},
  };
  CheckNumbers(kCases, DDB_LookupUint64);
}

// An empty list still returns an allocated array holding just the end marker, so callers can loop
// without a special case but must free it.
TEST(DDBKeyList, NullForNoListAndOnlyTheEndForAnEmptyOne) {
  EXPECT_EQ(DDB_KeyList(nullptr), nullptr);
  List ddb(DDB_Create());
  char **keys = DDB_KeyList(ddb.get());
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys[0], nullptr);
  free(keys);
}

// Each pair is compared both ways, so a list that is only the beginning of the other is unequal
// from either side. A null list equals nothing, not even another null.
TEST(DDBEqual, SamePairsInOrderWhateverTheStoreOrder) {
  struct Case {
    Pairs a;
    Pairs b;
    bool equal;
  };
  const Case kCases[] = {
      {{{"a", "1"}, {"b", "2"}}, {{"b", "2"}, {"a", "1"}}, true},
      {{}, {}, true},
      {{{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "3"}}, false},
      {{{"a", "1"}, {"b", "2"}}, {{"a", "1"}}, false},
      {{{"a", "1"}}, {{"A", "1"}}, false},
      {{{"a", "1"}}, {{"a", "1 "}}, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.a) + " / " + testing::PrintToString(c.b));
    List a = Make(c.a);
    List b = Make(c.b);
    EXPECT_EQ(DDB_Equal(a.get(), b.get()), c.equal);
    EXPECT_EQ(DDB_Equal(b.get(), a.get()), c.equal);
  }
  List a = Make({});
  EXPECT_FALSE(DDB_Equal(a.get(), nullptr));
  EXPECT_FALSE(DDB_Equal(nullptr, a.get()));
  EXPECT_FALSE(DDB_Equal(nullptr, nullptr));
}

TEST(DDBDeathTest, CountThatWouldWrapStops) {
  List ddb = Make({{"a", "1"}});
  // Forces the limit without storing billions of entries. One more key would wrap the count to 0,
  // and so would the key list's size, which is the count plus one for the end marker.
  ddb->count = UINT32_MAX;
  EXPECT_DEATH(DDB_Store(ddb.get(), "b", "2"), "VERIFY lib/misc/ddb:");
  EXPECT_DEATH(DDB_KeyList(ddb.get()), "VERIFY lib/misc/ddb:");
  // The death checks ran in child processes, so this list still has one entry; the true count is
  // put back before it is destroyed.
  ddb->count = 1;
}

}  // namespace
