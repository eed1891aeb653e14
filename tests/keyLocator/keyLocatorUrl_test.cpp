#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/cryptoAuth.h"
#include "keyLocator/keyLocator.h"
#include "misc/util.h"
#include "support/stateDir.h"
#include "support/testKeys.h"

namespace {

class KeyLocatorUrlTest : public StateDirTest {
 protected:
  static std::string Export(const KeyLocator *locator) {
    char *text = NULL;
    EXPECT_EQ(KeyLocator_Export(locator, &text), KEYLOCATOR_SUCCESS);
    std::string out = text == NULL ? "" : text;
    Util_ZeroFreeString(text);
    return out;
  }

  /* Reads the text, checks that writing it again gives `expected` and hands the locator out. */
  static KeyLocator *RoundTrip(const std::string &text, const std::string &expected) {
    KeyLocator *locator = NULL;
    EXPECT_EQ(KeyLocator_Import(text.c_str(), &locator), KEYLOCATOR_SUCCESS) << text;
    if (locator != NULL) {
      EXPECT_EQ(Export(locator), expected);
    }
    return locator;
  }

  static KeyLocator *Indirect(uint32_t type) {
    KeyLocator *locator;
    EXPECT_EQ(KeyLocator_Create(type, &locator), KEYLOCATOR_SUCCESS);
    return locator;
  }
};

TEST_F(KeyLocatorUrlTest, NullIsWrittenWithTheEscapedEmptyMarkerAndReadInBothForms) {
  KeyLocator *null;
  ASSERT_EQ(KeyLocator_CreateNull(&null), KEYLOCATOR_SUCCESS);
  const std::string text = "orbalt:key/null/%3cORBALT%2dEMPTYSTRING%3e";
  EXPECT_EQ(Export(null), text);
  KeyLocator_Free(null);
  for (const char *form :
       {text.c_str(), "orbalt:key/null/<ORBALT-EMPTYSTRING>",
        "ORBALT:KEY/NULL/<orbalt-emptystring>", "orbalt:key/null/%3CORBALT%2DEMPTYSTRING%3E"}) {
    SCOPED_TRACE(form);
    KeyLocator_Free(RoundTrip(form, text));
  }
}

TEST_F(KeyLocatorUrlTest, ListsKeepTheirMembersInOrder) {
  KeyLocator *list = RoundTrip("Orbalt:Key/LIST/()", "orbalt:key/list/()");
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(KeyLocator_ListIsEmpty(list));
  KeyLocator_Free(list);

  const std::string two =
      "orbalt:key/list/(null/%3cORBALT%2dEMPTYSTRING%3e,"
      "fqid/<ORBALT-NULL>/<ORBALT-NULL>/b)";
  list = RoundTrip(two, two);
  ASSERT_NE(list, nullptr);
  KeyLocator *first = KeyLocator_ListFirst(list);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->type, KEYLOCATOR_TYPE_NULL);
  KeyLocator *second = KeyLocator_ListNext(list, first);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->type, KEYLOCATOR_TYPE_FQID);
  EXPECT_EQ(KeyLocator_ListNext(list, second), nullptr);
  KeyLocator_Free(list);
}

TEST_F(KeyLocatorUrlTest, IndirectRecordsRoundTripField_By_Field) {
  KeyLocator *phrase;
  ASSERT_EQ(KeyLocator_CreatePhrase("AES-256", &phrase), KEYLOCATOR_SUCCESS);
  std::string text = Export(phrase);
  KeyLocator *back = RoundTrip(text, text);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back->u.indirect->id, phrase->u.indirect->id);
  ASSERT_EQ(back->u.indirect->u.phrase.paramsLength, phrase->u.indirect->u.phrase.paramsLength);
  EXPECT_EQ(memcmp(back->u.indirect->u.phrase.params, phrase->u.indirect->u.phrase.params,
                   phrase->u.indirect->u.phrase.paramsLength),
            0);
  KeyLocator_Free(back);
  KeyLocator_Free(phrase);

  KeyLocator *ldap = Indirect(KEYLOCATOR_TYPE_LDAP);
  ldap->u.indirect->id = strdup("id-1");
  ldap->u.indirect->u.ldap.second = strdup("");
  ldap->u.indirect->u.ldap.number = 4294967295u;
  ldap->u.indirect->u.ldap.flag = 1;
  ldap->u.indirect->u.ldap.third = strdup("cn=a/b,c");
  text = Export(ldap);
  EXPECT_EQ(text,
            "orbalt:key/ldap/id%2d1/<ORBALT-NULL>/<ORBALT-EMPTYSTRING>/4294967295/TRUE/"
            "cn%3da%2fb%2cc");
  back = RoundTrip(text, text);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->u.indirect->u.ldap.first, nullptr);
  EXPECT_STREQ(back->u.indirect->u.ldap.second, "");
  EXPECT_EQ(back->u.indirect->u.ldap.number, 4294967295u);
  EXPECT_STREQ(back->u.indirect->u.ldap.third, "cn=a/b,c");
  KeyLocator_Free(back);
  KeyLocator_Free(ldap);

  KeyLocator *script = Indirect(KEYLOCATOR_TYPE_SCRIPT);
  script->u.indirect->id = strdup("s");
  script->u.indirect->u.script.text = strdup("get key");
  script->u.indirect->u.script.data = reinterpret_cast<uint8_t *>(strdup("ab"));
  script->u.indirect->u.script.dataLength = 3;
  text = Export(script);
  EXPECT_EQ(text, "orbalt:key/script/s/get%20key/ab%00");
  back = RoundTrip(text, text);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->u.indirect->u.script.dataLength, 3u);
  EXPECT_EQ(memcmp(back->u.indirect->u.script.data, "ab", 3), 0);
  KeyLocator_Free(back);
  KeyLocator_Free(script);
  /* Data written without its NUL gains one. */
  back = RoundTrip("orbalt:key/script/s/t/ab", "orbalt:key/script/s/t/ab%00");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->u.indirect->u.script.dataLength, 3u);
  KeyLocator_Free(back);

  KeyLocator *role = Indirect(KEYLOCATOR_TYPE_ROLE);
  role->u.indirect->id = strdup("r");
  role->u.indirect->u.role.role = KEYLOCATOR_ROLE_SERVER;
  EXPECT_EQ(Export(role), "orbalt:key/role/r/server");
  role->u.indirect->u.role.role = 7;
  EXPECT_EQ(Export(role), "orbalt:key/role/r/<ORBALT-NULL>");
  KeyLocator_Free(role);
  back = RoundTrip("orbalt:key/ROLE/r/ADMINRECOVERY", "orbalt:key/role/r/adminRecovery");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->u.indirect->u.role.role, KEYLOCATOR_ROLE_ADMIN_RECOVERY);
  KeyLocator_Free(back);

  KeyLocator *fqid = Indirect(KEYLOCATOR_TYPE_FQID);
  fqid->u.indirect->u.fqid.second = strdup("x");
  text = Export(fqid);
  EXPECT_EQ(text, "orbalt:key/fqid/<ORBALT-NULL>/<ORBALT-NULL>/x");
  KeyLocator_Free(RoundTrip(text, text));
  KeyLocator_Free(fqid);
}

TEST_F(KeyLocatorUrlTest, RawKeysTravelWrappedUnderThePassPhraseSetting) {
  CryptoKey *key = TestKey_New("AES-256");
  KeyLocator *raw;
  ASSERT_EQ(KeyLocator_CreateRawKey(key, &raw), KEYLOCATOR_SUCCESS);
  std::string text = Export(raw);
  EXPECT_EQ(text.rfind("orbalt:key/rawkey/type%3dwrappedData%3a", 0), 0u) << text;
  KeyLocator *back;
  ASSERT_EQ(KeyLocator_Import(text.c_str(), &back), KEYLOCATOR_SUCCESS);
  ASSERT_EQ(back->type, KEYLOCATOR_TYPE_RAWKEY);
  const uint8_t *a, *b;
  size_t aLength, bLength;
  CryptoKey_GetData(key, &a, &aLength);
  CryptoKey_GetData(back->u.key, &b, &bLength);
  ASSERT_EQ(aLength, bLength);
  EXPECT_EQ(memcmp(a, b, aLength), 0);
  KeyLocator_Free(back);

  /* Another pass phrase cannot read it; a malformed one is refused. */
  EXPECT_FALSE(KeyLocator_SetRawKeyPassPhrase("{3E5A2B61-9C0D-4D7E-A8F2-6B1C0E9D5A3}"));
  EXPECT_FALSE(KeyLocator_SetRawKeyPassPhrase("x3E5A2B61-9C0D-4D7E-A8F2-6B1C0E9D5A37}"));
  ASSERT_TRUE(KeyLocator_SetRawKeyPassPhrase("{00000000-1111-2222-3333-444444444444}"));
  EXPECT_EQ(KeyLocator_Import(text.c_str(), &back), KEYLOCATOR_ERROR_CRYPTO);
  EXPECT_EQ(back, nullptr);
  ASSERT_TRUE(KeyLocator_SetRawKeyPassPhrase(KEYLOCATOR_RAWKEY_PASSPHRASE_DEFAULT));
  KeyLocator_Free(raw);
  CryptoKey_Free(key);
}

TEST_F(KeyLocatorUrlTest, PairsCarryTheirSealedDataAndOpenAfterReading) {
  CryptoKey *key = TestKey_New("AES-128");
  KeyLocator *null, *pair;
  ASSERT_EQ(KeyLocator_CreateNull(&null), KEYLOCATOR_SUCCESS);
  ASSERT_EQ(KeyLocator_CreatePair(null, key, "secret", 6, &pair), KEYLOCATOR_SUCCESS);
  KeyLocator *list;
  ASSERT_EQ(KeyLocator_CreateList(&list), KEYLOCATOR_SUCCESS);
  ASSERT_TRUE(KeyLocator_ListAppend(list, pair));
  std::string text = Export(list);
  EXPECT_EQ(text.rfind("orbalt:key/list/(pair/(null/%3cORBALT%2dEMPTYSTRING%3e,HMAC%2dSHA%2d1,", 0),
            0u)
      << text;
  EXPECT_EQ(text.substr(text.size() - 2), "))");
  KeyLocator *back = RoundTrip(text, text);
  ASSERT_NE(back, nullptr);
  uint8_t *data;
  size_t length;
  ASSERT_EQ(KeyLocator_UnwrapPair(NULL, KeyLocator_ListFirst(back), key, false, &data, &length),
            KEYLOCATOR_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(data), length), "secret");
  EXPECT_EQ(data[length], 0);
  Crypto_ZeroFree(data, length + 1);
  CryptoKey *other = TestKey_New("AES-128");
  EXPECT_EQ(KeyLocator_UnwrapPair(NULL, KeyLocator_ListFirst(back), other, false, &data, &length),
            KEYLOCATOR_ERROR_CRYPTO);
  EXPECT_EQ(data, nullptr);
  CryptoKey_Free(other);
  KeyLocator_Free(back);
  KeyLocator_Free(list);
  KeyLocator_Free(null);
  CryptoKey_Free(key);
}

TEST_F(KeyLocatorUrlTest, APairWithoutAKeyedHashOrLocatorIsNotWritten) {
  KeyLocator *pair;
  ASSERT_EQ(KeyLocator_Create(KEYLOCATOR_TYPE_PAIR, &pair), KEYLOCATOR_SUCCESS);
  char *text = reinterpret_cast<char *>(1);
  EXPECT_EQ(KeyLocator_Export(pair, &text), KEYLOCATOR_ERROR_CRYPTO);
  EXPECT_EQ(text, nullptr);
  ASSERT_EQ(CryptoKeyedHash_FromString("HMAC-SHA-1", &pair->u.pair->keyedHash),
            CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(KeyLocator_Export(pair, &text), KEYLOCATOR_ERROR_BAD_URL_ELEMENT);
  EXPECT_EQ(text, nullptr);
  KeyLocator_Free(pair);
}

std::string Nested(int depth) {
  std::string text = "orbalt:key/";
  for (int i = 0; i < depth; i++) {
    text += "list/(";
  }
  return text + std::string(static_cast<size_t>(depth), ')');
}

TEST_F(KeyLocatorUrlTest, DamagedTextIsRefusedWithItsCode) {
  const std::string pairHead = "orbalt:key/pair/(null/<ORBALT-EMPTYSTRING>,";
  struct Case {
    std::string text;
    KeyLocatorError expected;
  };
  const Case kCases[] = {
      {"", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"/null/<ORBALT-EMPTYSTRING>", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:kex/null/<ORBALT-EMPTYSTRING>", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt%3akey/null/<ORBALT-EMPTYSTRING>", KEYLOCATOR_SUCCESS},
      {"orbalt:key/nul/<ORBALT-EMPTYSTRING>", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/null", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/null/x", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/null/<ORBALT-NULL>", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/null/%3cORBALT%2dEMPTYSTRING%3", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/null/%3gORBALT", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/null/%", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/phrase/id", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/phrase/id/", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/phrase//p", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/phrase/<ORBALT-NULL>/p", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/phrase/id/<ORBALT-NULL>", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/ldap/i/a/b/4294967295/false/c", KEYLOCATOR_SUCCESS},
      {"orbalt:key/ldap/i/a/b/4294967296/TRUE/c", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/ldap/i/a/b/99999999999999999999999/TRUE/c", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/ldap/i/a/b/12/MAYBE/c", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/ldap/i/a/b/12/TRUE", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/ldap/i/a/b/12/TRUE/<ORBALT-NULL>", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/script/i/<ORBALT-NULL>/d", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/role/i/king", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/fqid/<ORBALT-NULL>/<ORBALT-NULL>/<ORBALT-NULL>",
       KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/rawkey/abc", KEYLOCATOR_ERROR_CRYPTO},
      {"orbalt:key/list/", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/list/(", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/list/)(", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/list/()x", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/list/()/not examined", KEYLOCATOR_SUCCESS},
      {"orbalt:key/list/(<ORBALT-EMPTYSTRING>)", KEYLOCATOR_SUCCESS},
      {"orbalt:key/list/(<ORBALT-NULL>)", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/list/(null/<ORBALT-EMPTYSTRING>", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/list/(null/<ORBALT-EMPTYSTRING>,nul/x)", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/list/(list/()x)", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"orbalt:key/pair/()", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {pairHead + ")", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {pairHead + "HMAC%2dSHA%2d1)", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {pairHead + "HMAC%2dSHA%2d1,QUJD)", KEYLOCATOR_SUCCESS},
      {pairHead + "HMAC%2dMD5,QUJD)", KEYLOCATOR_ERROR_CRYPTO},
      {pairHead + "hmac%2dsha%2d1,QUJD)", KEYLOCATOR_ERROR_CRYPTO},
      {pairHead + "<ORBALT-NULL>,QUJD)", KEYLOCATOR_ERROR_CRYPTO},
      {pairHead + "HMAC%2dSHA%2d1,Q%2aJD)", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {pairHead + "HMAC%2dSHA%2d1,<ORBALT-NULL>)", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {Nested(16), KEYLOCATOR_SUCCESS},
      {Nested(17), KEYLOCATOR_ERROR_INVALID_EXPORT},
      {Nested(100000), KEYLOCATOR_ERROR_INVALID_EXPORT},
      {std::string("orbalt:key/") + std::string(200000, '('), KEYLOCATOR_ERROR_INVALID_EXPORT},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text.substr(0, 120));
    KeyLocator *locator = reinterpret_cast<KeyLocator *>(1);
    EXPECT_EQ(KeyLocator_Import(c.text.c_str(), &locator), c.expected);
    EXPECT_EQ(locator == NULL, c.expected != KEYLOCATOR_SUCCESS);
    KeyLocator_Free(locator);
  }
}

TEST_F(KeyLocatorUrlTest, EveryTruncationOfASafeTextIsRefused) {
  CryptoKey *key = TestKey_New("AES-128");
  KeyLocator *phrase, *pair, *list;
  ASSERT_EQ(KeyLocator_CreatePhrase("AES-128", &phrase), KEYLOCATOR_SUCCESS);
  ASSERT_EQ(KeyLocator_CreatePair(phrase, key, "data", 4, &pair), KEYLOCATOR_SUCCESS);
  ASSERT_EQ(KeyLocator_CreateList(&list), KEYLOCATOR_SUCCESS);
  ASSERT_TRUE(KeyLocator_ListAppend(list, pair));
  const std::string text = Export(list);
  for (size_t cut = 0; cut < text.size(); cut++) {
    KeyLocator *locator;
    KeyLocatorError err = KeyLocator_Import(text.substr(0, cut).c_str(), &locator);
    EXPECT_NE(err, KEYLOCATOR_SUCCESS) << cut;
    EXPECT_EQ(locator, nullptr);
  }
  KeyLocator_Free(list);
  KeyLocator_Free(phrase);
  CryptoKey_Free(key);
}

}  // namespace
