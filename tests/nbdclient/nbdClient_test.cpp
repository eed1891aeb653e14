/*
 * The NBD client's front: the connection string's parse and its sanitized form, the texts of the
 * result codes, and the calls that need no server.
 */
#include "nbdclient/nbdClient.h"

#include <gtest/gtest.h>

#include <string>

#include "nbdclient/nbdClientInt.h"
#include "nfclib/nfcCompress.h"
#include "support/logLines.h"

namespace {

struct ParseCase {
  const char *text;
  NbdErr result;
  const char *logLine = nullptr;  // the parse's log line on failure
  uint32_t compression = 0;
  uint32_t kind = 0;
  const char *path = nullptr;
  const char *host = nullptr;
  int32_t port = 0;
  const char *user = nullptr;
  const char *password = nullptr;
  const char *sessionId = nullptr;
};

const ParseCase kParseCases[] = {
    {"ZLIB-ha-nfc://[ds1] a@b/disk.sprx@[2001:db8::7]:902?backup/pa/ss/word", NBD_ERR_SUCCESS,
     nullptr, NFC_COMPRESSION_ZLIB, NBD_KIND_HA_NFC, "[ds1] a@b/disk.sprx", "2001:db8::7", 902,
     "backup", "pa/ss/word", nullptr},
    {"zela-nfcssl://[ds1] vm/vm.sprx@esx1:902!52 9f-ticket", NBD_ERR_SUCCESS, nullptr,
     NFC_COMPRESSION_NONE, NBD_KIND_ZELA_NFCSSL, "[ds1] vm/vm.sprx", "esx1", 902, nullptr, nullptr,
     "52 9f-ticket"},
    {"fastlz-ZELA-NFC://p@h:902!s", NBD_ERR_SUCCESS, nullptr, NFC_COMPRESSION_FASTLZ,
     NBD_KIND_ZELA_NFC, "p", "h", 902, nullptr, nullptr, "s"},
    {"SKIPZ-ha-nfcssl://p@h:902?u/", NBD_ERR_SUCCESS, nullptr, NFC_COMPRESSION_SKIPZ,
     NBD_KIND_HA_NFCSSL, "p", "h", 902, "u", "", nullptr},
    // Port texts in every base; text after the number is ignored.
    {"p@h:0x386", NBD_ERR_SUCCESS, nullptr, 0, NBD_KIND_RAW, "p", "h", 902, nullptr, nullptr,
     nullptr},
    {"p@h:01606", NBD_ERR_SUCCESS, nullptr, 0, NBD_KIND_RAW, "p", "h", 902, nullptr, nullptr,
     nullptr},
    {"p@h:902xyz", NBD_ERR_SUCCESS, nullptr, 0, NBD_KIND_RAW, "p", "h", 902, nullptr, nullptr,
     nullptr},
    // Without a scheme the same text is a valid raw string.
    {"[ds1] vm/vm.sprx@127.0.0.1:902", NBD_ERR_SUCCESS, nullptr, 0, NBD_KIND_RAW,
     "[ds1] vm/vm.sprx", "127.0.0.1", 902, nullptr, nullptr, nullptr},
    {"zela-nfc://[ds1] vm/vm.sprx@127.0.0.1:902", NBD_ERR_MALFORMED_NAME,
     "NbdParseConnectionString: connection string must provide either a username or ticketed "
     "session Id\n"},
    {"ha-nfc://p@h:902!", NBD_ERR_MALFORMED_NAME,
     "NbdParseConnectionString: connection string must provide either a username or ticketed "
     "session Id\n"},
    {"authd://p@h:902", NBD_ERR_NOT_IMPLEMENTED, nullptr},
    {"ZLIB-AUTHD://p@h:902", NBD_ERR_NOT_IMPLEMENTED, nullptr},
    {"ha-nfc://p@host!s", NBD_ERR_MALFORMED_NAME, "NbdParseConnectionString: Failed to get port\n"},
    {"ha-nfc://p@", NBD_ERR_MALFORMED_NAME, "NbdParseConnectionString: Failed to get hostname\n"},
    {"ha-nfc://p:902!s", NBD_ERR_MALFORMED_NAME,
     "NbdParseConnectionString: Failed to get hostname\n"},
    {"ha-nfc://p@[::1:902!s", NBD_ERR_MALFORMED_NAME,
     "NbdParseConnectionString: Malformed hostname\n"},
    {"ha-nfc://p@[::1]902!s", NBD_ERR_MALFORMED_NAME,
     "NbdParseConnectionString: Failed to get port\n"},
    {"ha-nfc://p@h:902?user-only", NBD_ERR_MALFORMED_NAME,
     "NbdParseConnectionString: Failed to get password\n"},
    // A port that is none would reach another port on the wire.
    {"p@h:0", NBD_ERR_MALFORMED_NAME, "NbdParseConnectionString: Failed to get port\n"},
    {"p@h:65536", NBD_ERR_MALFORMED_NAME, "NbdParseConnectionString: Failed to get port\n"},
    {"p@h:-902", NBD_ERR_MALFORMED_NAME, "NbdParseConnectionString: Failed to get port\n"},
};

const char *OrNull(const char *text) {
  return text != nullptr ? text : "(null)";
}

TEST(NbdConnectionString, ParsesEveryCase) {
  LogLines_Attach();
  for (const ParseCase &c : kParseCases) {
    SCOPED_TRACE(c.text);
    LogLines_Clear();
    NbdConnection parsed;
    ASSERT_EQ(NbdParseConnectionString(c.text, &parsed), c.result);
    if (c.logLine != nullptr) {
      EXPECT_EQ(LogLines_All(), std::vector<std::string>{c.logLine});
    }
    if (c.result != NBD_ERR_SUCCESS) {
      continue;
    }
    EXPECT_EQ(parsed.compression, c.compression);
    EXPECT_EQ(parsed.kind, c.kind);
    EXPECT_STREQ(parsed.path, c.path);
    EXPECT_STREQ(parsed.host, c.host);
    EXPECT_EQ(parsed.port, c.port);
    EXPECT_STREQ(OrNull(parsed.user), OrNull(c.user));
    EXPECT_STREQ(OrNull(parsed.password), OrNull(c.password));
    EXPECT_STREQ(OrNull(parsed.sessionId), OrNull(c.sessionId));
  }
}

TEST(NbdConnectionString, StringsOf1024BytesOrMoreAreRefused) {
  std::string text = "p@h:902";
  text.insert(0, 1023 - text.size(), 'x');
  NbdConnection parsed;
  EXPECT_EQ(NbdParseConnectionString(text.c_str(), &parsed), NBD_ERR_SUCCESS);
  EXPECT_EQ(strlen(parsed.path), 1023u - 6);
  text.insert(0, "x");
  EXPECT_EQ(NbdParseConnectionString(text.c_str(), &parsed), NBD_ERR_MALFORMED_NAME);
}

TEST(NbdConnectionString, SanitizedFormEndsBeforeThePasswordOrSessionId) {
  struct Case {
    const char *text;
    const char *sanitized;
  };
  const Case kCases[] = {
      {"ZLIB-ha-nfc://[ds1] a!b?c/d.sprx@[2001:db8::7]:902?backup/pw!x",
       "ZLIB-ha-nfc://[ds1] a!b?c/d.sprx@[2001:db8::7]:902"},
      {"zela-nfcssl://[ds] v.sprx@esx:902!52-secret", "zela-nfcssl://[ds] v.sprx@esx:902"},
      {"p@h:902", "p@h:902"},
      // Whatever does not parse still loses what could be a secret.
      {"ha-nfc://p!secret", "ha-nfc://p"},
      {"ha-nfc://p@host?u/secret", "ha-nfc://p@host"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    char *sanitized = NbdSanitizeConnectionString(c.text);
    EXPECT_STREQ(sanitized, c.sanitized);
    free(sanitized);
  }
}

TEST(NbdClient, LogLinesNeverShowThePasswordOrSessionId) {
  LogLines_Attach();
  const char *const kTexts[] = {
      "ha-nfc://[ds1] vm.sprx@[::1]:1?backup/Pw-7781-secret",
      "ZLIB-zela-nfcssl://[ds1] vm.sprx@127.0.0.1:1!Sess-7781-secret",
      "[ds1] vm.sprx@[::1]:1!Sess-7781-secret",
      "ha-nfc://[ds1] vm.sprx@[::1:1!Sess-7781-secret",
      "ha-nfc://[ds1] vm.sprx@host-without-port!Sess-7781-secret",
  };
  for (const char *text : kTexts) {
    SCOPED_TRACE(text);
    LogLines_Clear();
    NBD_Context *context = nullptr;
    NBD_DiskInfo info;
    KestorError error = 1;
    EXPECT_NE(NBD_ClientOpen(text, 0, 0, &context, &info, &error), NBD_ERR_SUCCESS);
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(error, KESTOR_SUCCESS);
    EXPECT_TRUE(LogLines_Mention("NBD_ClientOpen: attempting to create connection to "));
    EXPECT_FALSE(LogLines_Mention("7781-secret"));
  }
}

TEST(NbdClient, ReadOnlyFlagIsRefusedBeforeAnythingElse) {
  LogLines_Attach();
  NBD_Context *context = nullptr;
  NBD_DiskInfo info;
  EXPECT_EQ(NBD_ClientOpen("p@127.0.0.1:1", NBD_FLAG_READONLY, 0, &context, &info, nullptr),
            NBD_ERR_INVALID_INPUT);
  EXPECT_EQ(LogLines_All(), std::vector<std::string>{"Do not support NBD readonly flag any more\n"});
}

TEST(NbdClient, CallsWithoutAContextGiveInvalidInput) {
  KestorError error;
  IOVecEntry entry = {nullptr, 0};
  EXPECT_EQ(NBD_ClientReadv(nullptr, 0, 1, &entry, &error), NBD_ERR_INVALID_INPUT);
  EXPECT_EQ(NBD_ClientWritev(nullptr, 0, 1, &entry, &error), NBD_ERR_INVALID_INPUT);
  EXPECT_EQ(NBD_ClientSync(nullptr, &error, nullptr, nullptr), NBD_ERR_INVALID_INPUT);
  EXPECT_EQ(NBD_ClientWait(nullptr, &error), NBD_ERR_INVALID_INPUT);
  EXPECT_EQ(NBD_ClientClose(nullptr, &error), NBD_ERR_INVALID_INPUT);
  char *value = nullptr;
  EXPECT_EQ(NBD_ClientDDBGet(nullptr, "k", &value), NBD_ERR_INVALID_INPUT);
  EXPECT_EQ(NBD_ClientDDBSet(nullptr, "k", "v"), NBD_ERR_INVALID_INPUT);
  char **keys = reinterpret_cast<char **>(&value);
  EXPECT_EQ(NBD_ClientDDBEnum(nullptr, &keys), NBD_ERR_KESTOR);
  EXPECT_EQ(keys, nullptr);
}

TEST(NbdClient, ResultTextsCarryTheirNameAndTheInvalidOnesOneText) {
  struct Case {
    int32_t code;
    const char *text;
  };
  const Case kCases[] = {
      {0, "@&!*@*@(msg.nbd.NBD_ERR_SUCCESS)NBD_ERR_SUCCESS"},
      {3, "@&!*@*@(msg.nbd.NBD_ERR_INSUFFICIENT_RESOURCES)NBD_ERR_INSUFFICIENT_RESOURCES"},
      {19, "@&!*@*@(msg.nbd.NBD_ERR_KESTOR)NBD_ERR_KESTOR"},
      {20, "@&!*@*@(msg.nbd.NBD_ERR_ASYNC)NBD_ERR_ASYNC"},
      {21, "@&!*@*@(msg.nbd.invalid)invalid NBD error code"},
      {-1, "@&!*@*@(msg.nbd.invalid)invalid NBD error code"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(NBD_Err2MsgString(c.code), c.text);
  }
}

}  // namespace
