/*
 * Checks the SSL ID database and its hex-text ids against a clock that the test sets by hand.
 * Register moves the clock, parses a text into an id, adds it for a host and frees the id; Lookup
 * turns what the database gives back into a string, so a test can compare plain text. Expiry is
 * driven by registrations: the tests move time forward through Register and then look up which
 * hosts are left. The clock has to be installed before a registration, since entry ages are judged
 * by it.
 */
#include "ssl/sslIdDb.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ssl/sslIdDbInt.h"
#include "support/logLines.h"

namespace {

// The fake clock counts in millionths of a second, so the 300 s limit is 300000000 ticks.
constexpr uint64_t kSecond = 1000000;

uint64_t gNow = 0;
uint64_t FakeClock() {
  return gNow;
}

class SSLIdDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gNow = 0;
    // The time goes back to 0 before the clock is installed, so a test's first entry does not
    // inherit a time from the one before.
    SSLIdDbSetClock(FakeClock);
    db_ = SSLIdDb_GetMemoryDb();
  }
  void TearDown() override { SSLIdDbSetClock(nullptr); }

  void Register(const char *host, const char *text, uint64_t atSeconds) {
    gNow = atSeconds * kSecond;
    SSLId *id = SSLId_FromString(SSLID_TYPE_SHA1, text);
    // A fatal assertion leaves Register and not the test that called it; the lookups that follow
    // then fail as well.
    ASSERT_NE(id, nullptr) << text;
    EXPECT_TRUE(SSLIdDb_Add(db_, host, id));
    // The caller's id is given up here, yet later lookups still expect its text.
    SSLId_Free(id);
  }

  /* The entry's text, or "" when the host has none. */
  std::string Lookup(const char *host, uint32_t type = SSLID_TYPE_SHA1) {
    SSLId *id = SSLIdDb_Lookup(db_, host, type);
    if (id == nullptr) {
      return "";
    }
    EXPECT_EQ(SSLId_GetType(id), type);
    // The text is copied into a string before the id is freed, because the pointer belongs to the
    // id.
    std::string text = SSLId_ToString(id);
    SSLId_Free(id);
    return text;
  }

  SSLIdDb *db_ = nullptr;
};

TEST(SSLId, ParsesHexPairsIntoBytesWithLowerCaseText) {
  struct Case {
    const char *text;
    std::vector<uint8_t> bytes;
    const char *form;
  };
  // Lenient forms that must parse: spaces around a pair, one digit for a byte ("a" gives 0x0A), a
  // trailing colon, a 0x prefix and a plus sign. The text form is normalised to two lower-case
  // digits a byte.
  const Case kCases[] = {
      {"AB:CD", {0xAB, 0xCD}, "ab:cd"},
      {" ab : cd ", {0xAB, 0xCD}, "ab:cd"},
      {"a:b", {0x0A, 0x0B}, "0a:0b"},
      {"ab:cd:", {0xAB, 0xCD}, "ab:cd"},
      {"0xff:0X1", {0xFF, 0x01}, "ff:01"},
      {"00", {0x00}, "00"},
      {"+7f", {0x7F}, "7f"},
      {"DA:39:A3:EE:5E:6B:4B:0D:32:55:BF:EF:95:60:18:90:AF:D8:07:09",
       {0xDA, 0x39, 0xA3, 0xEE, 0x5E, 0x6B, 0x4B, 0x0D, 0x32, 0x55,
        0xBF, 0xEF, 0x95, 0x60, 0x18, 0x90, 0xAF, 0xD8, 0x07, 0x09},
       "da:39:a3:ee:5e:6b:4b:0d:32:55:bf:ef:95:60:18:90:af:d8:07:09"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    SSLId *id = SSLId_FromString(SSLID_TYPE_SHA1, c.text);
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(id->bytes, id->bytes + id->length), c.bytes);
    EXPECT_STREQ(SSLId_ToString(id), c.form);
    // Three characters a byte less the last colon: 2 bytes give 5, 20 bytes give 59.
    EXPECT_EQ(strlen(SSLId_ToString(id)), 3 * id->length - 1);
    // Both sides are char pointers, so this compares addresses and not characters.
    EXPECT_EQ(SSLId_ToString(id), SSLId_ToString(id)) << "the text is cached";
    SSLId_Free(id);
  }
}

TEST(SSLId, RefusesTextsThatAreNotHexPairs) {
  // An empty pair is refused at the start or in the middle, unlike the trailing colon accepted
  // above. "100" is 256 and "abc" is larger still, so neither fits a byte.
  const char *const kCases[] = {
      "", "   ", "ab::cd", "abc", "-1", "ab:cd x", ":", ":ab", "ab;cd", "g1", "100", "ffffffffff",
  };
  for (const char *text : kCases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(SSLId_FromString(SSLID_TYPE_SHA1, text), nullptr);
  }
}

TEST(SSLId, KeepsItsType) {
  SSLId *id = SSLId_FromString(7, "01");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(SSLId_GetType(id), 7u);
  SSLId_Free(id);
  SSLId_Free(nullptr);
}

TEST_F(SSLIdDbTest, FindsHostIgnoringCaseButTypeExactly) {
  EXPECT_EQ(Lookup("ServerA"), "");
  Register("ServerA", "AB:CD", 0);
  EXPECT_EQ(Lookup("servera"), "ab:cd");
  EXPECT_EQ(Lookup("SERVERA"), "ab:cd");
  EXPECT_EQ(Lookup("servera", 2), "");
  EXPECT_EQ(Lookup("serverb"), "");
}

// Two registrations that differ in case share one host entry. It takes two releases to remove it,
// and the newer text stays after the first.
TEST_F(SSLIdDbTest, NewestRegistrationWinsAndEachIsReleasedOnce) {
  Register("hostA", "01:02", 0);
  Register("HOSTA", "03:04", 1);
  EXPECT_EQ(Lookup("hosta"), "03:04");
  EXPECT_TRUE(SSLIdDb_Release(db_, "hosta", SSLID_TYPE_SHA1));
  EXPECT_EQ(Lookup("hosta"), "03:04");
  EXPECT_TRUE(SSLIdDb_Release(db_, "hosta", SSLID_TYPE_SHA1));
  EXPECT_EQ(Lookup("hosta"), "");
}

TEST_F(SSLIdDbTest, ReleaseWithoutEntryOrOfAnotherTypeChangesNothing) {
  EXPECT_TRUE(SSLIdDb_Release(db_, "nobody", SSLID_TYPE_SHA1));
  Register("hostA", "01", 0);
  EXPECT_TRUE(SSLIdDb_Release(db_, "hostA", 2));
  EXPECT_EQ(Lookup("hostA"), "01");
}

TEST_F(SSLIdDbTest, UnreleasedEntryExpiresAtFirstRegistrationAfter300Seconds) {
  LogLines_Attach();
  Register("hostA", "01", 0);
  gNow = 299 * kSecond;
  EXPECT_EQ(Lookup("hostA"), "01");
  Register("hostB", "02", 300);
  EXPECT_EQ(Lookup("hostA"), "01") << "exactly 300 s is not more than 300 s";
  gNow = 400 * kSecond;
  EXPECT_EQ(Lookup("hostA"), "01") << "a lookup runs no expiry";
  // Register sets the clock back from 400 s to 301 s. hostA is then 301 s old and goes; hostB,
  // from 300 s, is 1 s old and stays.
  Register("hostC", "03", 301);
  EXPECT_EQ(Lookup("hostA"), "");
  EXPECT_EQ(Lookup("hostB"), "02");
  EXPECT_EQ(LogLines_Count("MemoryDbMappingsExpire: Expiring SSL ID mapping, hostname hostA SSL ID "
                           "01\n"),
            1);
}

TEST_F(SSLIdDbTest, EntryInUseAtTheHeadHoldsBackLaterEntries) {
  Register("hostA", "0a", 0);
  Register("hostB", "0b", 10);
  // The second registration renews hostA's age but not its place at the head. At 410 s it is 210 s
  // old and stops the expiry there; at 510 s it is 310 s old, so it goes, and hostB behind it goes
  // too.
  Register("hostA", "0a", 200);
  Register("hostC", "0c", 410);
  EXPECT_EQ(Lookup("hostA"), "0a");
  EXPECT_EQ(Lookup("hostB"), "0b") << "400 s old, but behind hostA";
  Register("hostD", "0d", 510);
  EXPECT_EQ(Lookup("hostA"), "");
  EXPECT_EQ(Lookup("hostB"), "");
  EXPECT_EQ(Lookup("hostC"), "0c");
  EXPECT_EQ(Lookup("hostD"), "0d");
}

TEST_F(SSLIdDbTest, EntryFromTheFutureNeverExpires) {
  Register("hostA", "01", 1000);
  // The clock runs backwards here. In unsigned arithmetic 0 minus 1000 s would wrap to a huge age,
  // so the entry's time must not be treated as long past.
  Register("hostB", "02", 0);
  EXPECT_EQ(Lookup("hostA"), "01");
}

TEST_F(SSLIdDbTest, ReleasedHeadLetsTheNextEntryBecomeFirst) {
  Register("hostA", "01", 0);
  Register("hostB", "02", 1);
  Register("hostC", "03", 2);
  EXPECT_TRUE(SSLIdDb_Release(db_, "hostA", SSLID_TYPE_SHA1));
  EXPECT_TRUE(SSLIdDb_Release(db_, "hostC", SSLID_TYPE_SHA1));
  // With hostA and hostC released, hostB is what remains. Registered at 1 s, it is 301 s old now
  // and expires.
  Register("hostD", "04", 302);
  EXPECT_EQ(Lookup("hostB"), "");
  EXPECT_EQ(Lookup("hostD"), "04");
}

}  // namespace
