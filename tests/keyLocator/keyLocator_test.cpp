#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/cryptoDict.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keyLocatorInt.h"
#include "misc/util.h"
#include "support/stateDir.h"
#include "support/testKeys.h"

namespace {

struct CallbackState {
  std::string text;
  int calls = 0;
};

bool HandOut(KeyLocatorContext *, void *data, const KeyLocatorIndirect *, char **text,
             size_t *length) {
  CallbackState *state = static_cast<CallbackState *>(data);
  state->calls++;
  // The whole text and its NUL, also when the text holds a NUL of its own.
  *length = state->text.size();
  *text = static_cast<char *>(malloc(*length + 1));
  memcpy(*text, state->text.c_str(), *length + 1);
  return true;
}

class KeyLocatorTest : public StateDirTest {
 protected:
  static KeyLocatorError Follow(const KeyLocator *locator, CallbackState *state, CryptoKey **key) {
    return KeyLocator_FollowExtract(NULL, locator, false, state == NULL ? NULL : HandOut, state,
                                    key);
  }

  static std::string Export(const KeyLocator *locator) {
    char *text;
    EXPECT_EQ(KeyLocator_Export(locator, &text), KEYLOCATOR_SUCCESS);
    std::string out = text;
    Util_ZeroFreeString(text);
    return out;
  }
};

TEST_F(KeyLocatorTest, RawKeyFollowsToACloneWithoutTheCallback) {
  CryptoKey *key = TestKey_New("AES-128");
  KeyLocator *raw;
  ASSERT_EQ(KeyLocator_CreateRawKey(key, &raw), KEYLOCATOR_SUCCESS);
  CallbackState state;
  CryptoKey *followed;
  ASSERT_EQ(Follow(raw, &state, &followed), KEYLOCATOR_SUCCESS);
  EXPECT_EQ(state.calls, 0);
  EXPECT_NE(followed, key);
  EXPECT_EQ(TestKey_Bytes(followed), TestKey_Bytes(key));
  CryptoKey_Free(followed);
  KeyLocator_Free(raw);
  CryptoKey_Free(key);
}

TEST_F(KeyLocatorTest, PhraseDerivesTheSameKeyFromTheSamePassPhraseOnly) {
  KeyLocator *phrase;
  ASSERT_EQ(KeyLocator_CreatePhrase("AES-256", &phrase), KEYLOCATOR_SUCCESS);
  const char *id = phrase->u.indirect->id;
  EXPECT_EQ(strlen(id), 12u);
  EXPECT_EQ(id[11], '=');
  CallbackState right{"right"}, wrong{"wrong"};
  CryptoKey *a, *b, *c;
  ASSERT_EQ(Follow(phrase, &right, &a), KEYLOCATOR_SUCCESS);
  ASSERT_EQ(Follow(phrase, &right, &b), KEYLOCATOR_SUCCESS);
  ASSERT_EQ(Follow(phrase, &wrong, &c), KEYLOCATOR_SUCCESS);
  EXPECT_EQ(CryptoCipher_GetName(CryptoKey_GetCipher(a)), std::string("AES-256"));
  EXPECT_EQ(TestKey_Bytes(a), TestKey_Bytes(b));
  EXPECT_NE(TestKey_Bytes(a), TestKey_Bytes(c));
  CryptoKey_Free(a);
  CryptoKey_Free(b);
  CryptoKey_Free(c);
  KeyLocator_Free(phrase);
}

TEST_F(KeyLocatorTest, FollowRefusesWhatCannotLeadToAKey) {
  struct Case {
    const char *text;
    bool withCallback;
    KeyLocatorError expected;
  };
  const Case kCases[] = {
      {"orbalt:key/null/<ORBALT-EMPTYSTRING>", true, KEYLOCATOR_ERROR_WRONG_TYPE},
      {"orbalt:key/list/()", true, KEYLOCATOR_ERROR_WRONG_TYPE},
      {"orbalt:key/pair/(null/<ORBALT-EMPTYSTRING>,HMAC%2dSHA%2d1,QUJD)", true,
       KEYLOCATOR_ERROR_WRONG_TYPE},
      {"orbalt:key/fqid/<ORBALT-NULL>/<ORBALT-NULL>/x", false, KEYLOCATOR_ERROR_NOT_IN_CACHE},
      {"orbalt:key/script/s/t/d", false, KEYLOCATOR_ERROR_NULL_CALLBACK},
      /* Parameters read from stored text: an absurd round count or unknown names. */
      {"orbalt:key/phrase/i/pass2key%3dPBKDF2%2dHMAC%2dSHA%2d1%3acipher%3dAES%2d128%3arounds%3d"
       "4000000000%3asalt%3dQUJD",
       true, KEYLOCATOR_ERROR_CRYPTO},
      {"orbalt:key/phrase/i/pass2key%3dPBKDF2%2dHMAC%2dSHA%2d1%3acipher%3dAES%2d128%3arounds%3d"
       "0%3asalt%3dQUJD",
       true, KEYLOCATOR_ERROR_CRYPTO},
      {"orbalt:key/phrase/i/pass2key%3dMD5%3acipher%3dAES%2d128%3arounds%3d1000%3asalt%3dQUJD",
       true, KEYLOCATOR_ERROR_CRYPTO},
      {"orbalt:key/phrase/i/pass2key%3dPBKDF2%2dHMAC%2dSHA%2d1%3acipher%3dAES%2d128%3arounds%3d"
       "1000",
       true, KEYLOCATOR_ERROR_CRYPTO},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    KeyLocator *locator;
    ASSERT_EQ(KeyLocator_Import(c.text, &locator), KEYLOCATOR_SUCCESS);
    CallbackState state{"pass"};
    CryptoKey *key = reinterpret_cast<CryptoKey *>(1);
    EXPECT_EQ(Follow(locator, c.withCallback ? &state : NULL, &key), c.expected);
    EXPECT_EQ(key, nullptr);
    KeyLocator_Free(locator);
  }
  KeyLocator *phrase;
  ASSERT_EQ(KeyLocator_CreatePhrase("AES-128", &phrase), KEYLOCATOR_SUCCESS);
  CryptoKey *key;
  EXPECT_EQ(Follow(phrase, NULL, &key), KEYLOCATOR_ERROR_NULL_CALLBACK);
  KeyLocator_Free(phrase);
}

TEST_F(KeyLocatorTest, ScriptTextLeadsThroughAnotherLocatorToItsKey) {
  CryptoKey *key = TestKey_New("AES-192");
  KeyLocator *raw, *script;
  ASSERT_EQ(KeyLocator_CreateRawKey(key, &raw), KEYLOCATOR_SUCCESS);
  ASSERT_EQ(KeyLocator_Import("orbalt:key/script/s/run/d", &script), KEYLOCATOR_SUCCESS);
  CallbackState state{Export(raw)};
  CryptoKey *followed;
  ASSERT_EQ(Follow(script, &state, &followed), KEYLOCATOR_SUCCESS);
  EXPECT_EQ(state.calls, 1);
  EXPECT_EQ(TestKey_Bytes(followed), TestKey_Bytes(key));
  CryptoKey_Free(followed);

  struct Case {
    std::string text;
    KeyLocatorError expected;
  };
  const Case kCases[] = {
      {"", KEYLOCATOR_ERROR_INVALID_EXPORT},
      {std::string("orbalt:key/null/x\0", 18), KEYLOCATOR_ERROR_INVALID_EXPORT},
      {"garbage", KEYLOCATOR_ERROR_INVALID_EXPORT},
      /* A locator that names itself again would be followed for ever. */
      {"orbalt:key/script/s/run/d", KEYLOCATOR_ERROR_INVALID_EXPORT},
  };
  for (const Case &c : kCases) {
    CallbackState bad{c.text};
    followed = reinterpret_cast<CryptoKey *>(1);
    EXPECT_EQ(Follow(script, &bad, &followed), c.expected) << c.text;
    EXPECT_EQ(followed, nullptr);
  }
  KeyLocator_Free(script);
  KeyLocator_Free(raw);
  CryptoKey_Free(key);
}

TEST_F(KeyLocatorTest, CopiesAreDeepAndKeepListOrder) {
  const char *text =
      "orbalt:key/list/(fqid/<ORBALT-NULL>/<ORBALT-NULL>/a,role/r/server,"
      "list/(ldap/i/<ORBALT-NULL>/b/7/TRUE/c))";
  KeyLocator *list, *copy;
  ASSERT_EQ(KeyLocator_Import(text, &list), KEYLOCATOR_SUCCESS);
  ASSERT_EQ(KeyLocator_Copy(list, &copy), KEYLOCATOR_SUCCESS);
  EXPECT_EQ(Export(copy), text);
  EXPECT_NE(KeyLocator_ListFirst(copy)->u.indirect, KeyLocator_ListFirst(list)->u.indirect);
  KeyLocator_Free(copy);
  EXPECT_EQ(Export(list), text);
  KeyLocator_Free(list);
}

TEST_F(KeyLocatorTest, ListOperationsRefuseOtherTypes) {
  KeyLocator *null, *member, *list;
  ASSERT_EQ(KeyLocator_CreateNull(&null), KEYLOCATOR_SUCCESS);
  ASSERT_EQ(KeyLocator_CreateNull(&member), KEYLOCATOR_SUCCESS);
  EXPECT_FALSE(KeyLocator_ListAppend(null, member));
  EXPECT_FALSE(KeyLocator_ListPrepend(null, member));
  EXPECT_EQ(KeyLocator_ListFirst(null), nullptr);
  EXPECT_EQ(KeyLocator_GetPair(null), nullptr);
  CryptoKey *key;
  EXPECT_EQ(KeyLocator_GetKey(null, &key), KEYLOCATOR_ERROR_WRONG_TYPE);
  ASSERT_EQ(KeyLocator_CreateList(&list), KEYLOCATOR_SUCCESS);
  ASSERT_TRUE(KeyLocator_ListAppend(list, member));
  ASSERT_TRUE(KeyLocator_ListPrepend(list, null));
  EXPECT_EQ(KeyLocator_ListFirst(list), null);
  EXPECT_EQ(KeyLocator_ListNext(list, null), member);
  KeyLocator_Free(list);
  KeyLocator *bad = reinterpret_cast<KeyLocator *>(1);
  EXPECT_EQ(KeyLocator_Create(10, &bad), KEYLOCATOR_ERROR_ILLEGAL_TYPE);
  EXPECT_EQ(bad, nullptr);
}

TEST_F(KeyLocatorTest, CacheHoldsFiftyNewestAndRefusesAnIdTwice) {
  CryptoKey *key = TestKey_New("AES-128");
  EXPECT_EQ(KeyLocatorCacheStore(NULL, "a", key), KEYLOCATOR_ERROR_CACHE_NOT_ENABLED);
  KeyLocatorContext *off = KeyLocatorContext_Create(false, NULL, NULL);
  EXPECT_EQ(KeyLocatorCacheStore(off, "a", key), KEYLOCATOR_ERROR_CACHE_NOT_ENABLED);
  EXPECT_EQ(KeyLocatorCacheLookup(off, "a"), nullptr);
  KeyLocatorContext_Destroy(off);

  KeyLocatorContext *context = KeyLocatorContext_Create(true, NULL, NULL);
  for (int i = 0; i < 51; i++) {
    ASSERT_EQ(KeyLocatorCacheStore(context, ("id" + std::to_string(i)).c_str(), key),
              KEYLOCATOR_SUCCESS);
  }
  EXPECT_EQ(KeyLocatorCacheLookup(context, "id0"), nullptr);
  CryptoKey *hit = KeyLocatorCacheLookup(context, "ID1");
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(TestKey_Bytes(hit), TestKey_Bytes(key));
  CryptoKey_Free(hit);
  EXPECT_EQ(KeyLocatorCacheStore(context, "Id50", key), KEYLOCATOR_ERROR_CACHE_COLLISION);
  KeyLocatorContext_Destroy(context);
  CryptoKey_Free(key);
}

TEST_F(KeyLocatorTest, FollowingThroughAContextCachesPhraseKeysAndUsesItsCallback) {
  KeyLocator *phrase;
  ASSERT_EQ(KeyLocator_CreatePhrase("AES-128", &phrase), KEYLOCATOR_SUCCESS);
  CallbackState state{"pass"};
  KeyLocatorContext *context = KeyLocatorContext_Create(true, HandOut, &state);
  CryptoKey *a, *b;
  ASSERT_EQ(KeyLocator_FollowExtract(context, phrase, true, NULL, NULL, &a), KEYLOCATOR_SUCCESS);
  ASSERT_EQ(KeyLocator_FollowExtract(context, phrase, true, NULL, NULL, &b), KEYLOCATOR_SUCCESS);
  EXPECT_EQ(state.calls, 1);
  EXPECT_EQ(TestKey_Bytes(a), TestKey_Bytes(b));
  CryptoKey_Free(a);
  CryptoKey_Free(b);
  KeyLocatorContext_Destroy(context);
  KeyLocator_Free(phrase);
}

TEST_F(KeyLocatorTest, ErrorTextsEndWithTheUnknownText) {
  EXPECT_STREQ(KeyLocatorError_ToString(KEYLOCATOR_ERROR_NOT_IN_CACHE),
               "Key was not found in the cache.");
  EXPECT_STREQ(KeyLocatorError_ToString(static_cast<KeyLocatorError>(15)),
               "Unknown KeyLocator error.");
}

}  // namespace
