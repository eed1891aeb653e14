#include "dict/dictionary.h"
#include "dict/dictll.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "misc/msgList.h"
#include "support/logLines.h"
#include "support/stateDir.h"

namespace {

/* The messages of a list, oldest first, as "id: text". */
std::vector<std::string> Texts(const MsgList *msgs) {
  std::vector<std::string> out;
  for (; msgs != nullptr; msgs = msgs->next) {
    char *text = MsgFmt_FormatArgs(nullptr, msgs->format, msgs->args, msgs->numArgs);
    out.insert(out.begin(), std::string(msgs->id) + ": " + (text != nullptr ? text : "(null)"));
    free(text);
  }
  return out;
}

class DictionaryTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    LogLines_Attach();
    dict_ = Dictionary_New();
  }
  void TearDown() override {
    Dictionary_Dispose(dict_);
    MsgList_Destroy(msgs_);
    StateDirTest::TearDown();
  }

  /* Writes the bytes as a file of the scratch directory; returns its Windows path. */
  std::string Write(const std::string &name, const std::string &bytes) {
    std::ofstream(Scratch() + "/" + name, std::ios::binary) << bytes;
    return WinScratch() + "\\" + name;
  }
  bool Load(const std::string &bytes) {
    return Dictionary_Load(dict_, Write("d.cfg", bytes).c_str(), &msgs_);
  }
  std::string Text(const char *name) {
    const char *text = Dictionary_LookupText(dict_, name);
    return text == nullptr ? "<absent>" : text;
  }

  Dictionary *dict_ = nullptr;
  MsgList *msgs_ = nullptr;
};

TEST(DictLLTest, SplitsEntryLinesAndRefusesOthers) {
  struct Case {
    const char *line;
    bool entry;
    const char *name;
    const char *value;
  };
  const Case kCases[] = {
      {"  tls.protocols = \"tls1.2\" # protocols", true, "tls.protocols", "tls1.2"},
      {"a=b", true, "a", "b"},
      {"a =", true, "a", ""},
      {"a = \"\"", true, "a", ""},
      {"\ta\t=\tb\t#x", true, "a", "b"},
      {"a = \"b c\"", true, "a", "b c"},
      {"a = \"b#c\"", true, "a", "b#c"},
      {"x = \"x|22y|7Cz\"", true, "x", "x\"y|z"},
      {"x = a|41|4a", true, "x", "aAJ"},
      {"v = |4", true, "v", "|4"},
      {"v = |zz", true, "v", "|zz"},
      {"a = \"x\" y", false, nullptr, nullptr},
      {"a = \"x", false, nullptr, nullptr},
      {"a = b c", false, nullptr, nullptr},
      {"= b", false, nullptr, nullptr},
      {"a b = c", false, nullptr, nullptr},
      {"a", false, nullptr, nullptr},
      {"", false, nullptr, nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.line);
    char *name = nullptr;
    char *value = nullptr;
    ASSERT_EQ(DictLL_UnmarshalLine(c.line, strlen(c.line), &name, &value), c.entry);
    if (c.entry) {
      EXPECT_STREQ(name, c.name);
      EXPECT_STREQ(value, c.value);
    }
    free(name);
    free(value);
  }
}

TEST(DictLLTest, NulByteEndsAnEntryOnlyInsideAComment) {
  const char kInComment[] = "a = b #\0x";
  const char kInValue[] = "a = \"b\0c\"";
  char *name = nullptr;
  char *value = nullptr;
  EXPECT_TRUE(DictLL_UnmarshalLine(kInComment, sizeof kInComment - 1, &name, &value));
  free(name);
  free(value);
  EXPECT_FALSE(DictLL_UnmarshalLine(kInValue, sizeof kInValue - 1, &name, &value));
}

TEST_F(DictionaryTest, ReadsEntriesCommentsAndLineEnds) {
  ASSERT_TRUE(
      Load("# header\n\n   \n  tls.protocols = \"tls1.2\" # c\r\na=b\rempty =\nq = \"x|22y\"\n"));
  EXPECT_EQ(Text("tls.protocols"), "tls1.2");
  EXPECT_EQ(Text("TLS.Protocols"), "tls1.2");
  EXPECT_EQ(Text("a"), "b");
  EXPECT_EQ(Text("empty"), "");
  EXPECT_EQ(Text("q"), "x\"y");
  EXPECT_EQ(Dictionary_CountEntries(dict_), 4u);
  EXPECT_TRUE(Texts(msgs_).empty());
}

TEST_F(DictionaryTest, LongLinesHaveNoLimit) {
  std::string value(100000, 'v');
  ASSERT_TRUE(Load("big = \"" + value + "\"\n"));
  EXPECT_EQ(Text("big"), value);
}

TEST_F(DictionaryTest, FailedLoadsReportTheirMessage) {
  struct Case {
    const char *what;
    std::string bytes;
    const char *message;  // first message, after the file name
    const char *kept;     // an entry read before the failure, or NULL
  };
  const Case kCases[] = {
      {"syntax", "a = 1\nb = \"x\" y\nc = 3\n",
       "msg.dictionary.read.syntaxError: File \"%s\" line 2: Syntax error.\n", "a"},
      {"unclosed quote", "a = 1\nb = \"x\n",
       "msg.dictionary.read.syntaxError: File \"%s\" line 2: Syntax error.\n", "a"},
      {"duplicate", "Name = 1\nNAME = 2\n",
       "msg.dictionary.alreadyDefined: File \"%s\" line 2: Variable \"NAME\" is already "
       "defined.\n",
       "name"},
      {"non-ASCII name", "a = 1\nn\xC3\xA9 = 2\n",
       "msg.dictionary.nameNotASCII: File \"%s\" line 2: Variable \"n\\xC3\\xA9\" is not valid "
       "ASCII.\n",
       "a"},
      {"unsupported encoding", ".encoding = \"EUC-JP\"\n",
       "msg.dictionary.unknownEncoding: File \"%s\" (line 1) specifies a character encoding "
       "(EUC-JP) that is not supported.\n",
       nullptr},
      {"second encoding", "config.encoding = UTF-8\n.encoding = windows-1252\n",
       "msg.dictionary.hasEncoding: File \"%s\" (line 2) already has encoding \"UTF-8\".\n",
       nullptr},
      {"invalid in the encoding", "preferences.encoding = utf-8\na = \"\xFF\"\n",
       "msg.dictionary.badEncodedInput: File \"%s\" line 2: Value \"\\xFF\" for variable \"a\" "
       "is not valid in encoding \"UTF-8\".\n",
       nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    Dictionary_Clear(dict_);
    MsgList_Destroy(msgs_);
    msgs_ = nullptr;
    std::string path = Write("d.cfg", c.bytes);
    EXPECT_FALSE(Dictionary_Load(dict_, path.c_str(), &msgs_));
    std::vector<std::string> texts = Texts(msgs_);
    ASSERT_FALSE(texts.empty());
    char expected[512];
    snprintf(expected, sizeof expected, c.message, path.c_str());
    EXPECT_EQ(texts[0], expected);
    if (c.kept != nullptr) {
      EXPECT_TRUE(Dictionary_IsDefined(dict_, c.kept));
    }
  }
}

TEST_F(DictionaryTest, ValuesInvalidInTheDefaultEncodingFailTheLoad) {
  std::string path = Write("d.cfg", "a = \"\xFF\"\nb = 1\n");
  EXPECT_FALSE(DictionaryLoad(dict_, path.c_str(), true, UNICODE_ENCODING_UTF8, &msgs_));
  std::vector<std::string> texts = Texts(msgs_);
  ASSERT_EQ(texts.size(), 2u);
  // The line count still stands where reading ended: at the end of the file, after line 2.
  EXPECT_EQ(
      texts[0],
      "msg.dictionary.badEncodedInput: File \"" + path +
          "\" line 3: Value \"\\xFF\" for variable \"a\" is not valid in encoding \"UTF-8\".\n");
  EXPECT_EQ(texts[1],
            "msg.dictionary.badDefaultEncoding: An error occurred while decoding file \"" + path +
                "\" using the default character encoding.\n");
}

TEST_F(DictionaryTest, AMarkOnTextThatIsNotUtf8FallsBackToTheCodePage) {
  EXPECT_TRUE(Load("\xEF\xBB\xBFv = \"\xE9\"\n"));
  EXPECT_EQ(Text("v"), "\xC3\xA9");
  EXPECT_TRUE(Texts(msgs_).empty());
}

TEST_F(DictionaryTest, SyntaxErrorIsLoggedEscaped) {
  EXPECT_FALSE(Load("bad\x01line\n"));
  bool found = false;
  for (const std::string &line : LogLines_All()) {
    found |= line == "DictionaryParseReadLine: syntax error with line, \"bad\\x01line\".\n";
  }
  EXPECT_TRUE(found);
}

TEST_F(DictionaryTest, EveryEncodingLineAndTheByteOrderMarkDecideTheDecoding) {
  struct Case {
    const char *what;
    std::string bytes;
    const char *value;
  };
  const Case kCases[] = {
      {"code page by default", "v = \"\xE9\"\n", "\xC3\xA9"},
      {"UTF-8 bytes read in the code page", "v = \"\xC3\xA9\"\n", "\xC3\x83\xC2\xA9"},
      {"byte-order mark", "\xEF\xBB\xBFv = \"\xC3\xA9\"\n", "\xC3\xA9"},
      {"config.encoding", "config.encoding = \"UTF-8\"\nv = \"\xC3\xA9\"\n", "\xC3\xA9"},
      {"preferences.encoding", "Preferences.Encoding = utf-8\nv = \"\xC3\xA9\"\n", "\xC3\xA9"},
      {"vmlist.encoding", "vmlist.encoding = \"windows-1252\"\nv = \"\xE9\"\n", "\xC3\xA9"},
      {"snapshot.encoding", "snapshot.encoding = ISO-8859-1\nv = \"\xE9\"\n", "\xC3\xA9"},
      {".encoding after the value", "v = \"\xC3\xA9\"\n.encoding = \"UTF-8\"\n", "\xC3\xA9"},
      {"escaped bytes", "v = \"|C3|A9\"\n.encoding = \"UTF-8\"\n", "\xC3\xA9"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(Load(c.bytes));
    EXPECT_EQ(Text("v"), c.value);
    EXPECT_TRUE(Texts(msgs_).empty());
  }
}

TEST_F(DictionaryTest, UnknownMetavariablesAreLoggedAndIgnored) {
  EXPECT_TRUE(Load(".other = 1\na = 2\n"));
  EXPECT_FALSE(Dictionary_IsDefined(dict_, ".other"));
  bool found = false;
  for (const std::string &line : LogLines_All()) {
    found |= line.find("line 1: unrecognized metavariable \".other\"") != std::string::npos;
  }
  EXPECT_TRUE(found);
}

TEST_F(DictionaryTest, TheHundredAndFirstDuplicateEndsTheRead) {
  std::string bytes = "a = 0\n";
  for (int i = 0; i < 101; i++) {
    bytes += "A = 1\n";
  }
  bytes += "last = 1\n";
  EXPECT_FALSE(Load(bytes));
  EXPECT_FALSE(Dictionary_IsDefined(dict_, "last"));
  EXPECT_EQ(Texts(msgs_).size(), 101u);
  bool found = false;
  for (const std::string &line : LogLines_All()) {
    found |= line.find("line 102: too many duplicate entries") != std::string::npos;
  }
  EXPECT_TRUE(found);
}

TEST_F(DictionaryTest, FilesThatCannotBeReadReportWhy) {
  std::filesystem::create_directories(Scratch() + "/dir.cfg");
  struct Case {
    std::string path;
    const char *prefix;
  };
  const Case kCases[] = {
      {WinScratch() + "\\missing.cfg", "msg.dictionary.load.openFailed: Cannot open file \""},
      // As on Windows, the runtime refuses to open a directory as a stream.
      {WinScratch() + "\\dir.cfg", "msg.dictionary.load.openFailed: Cannot open file \""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.path);
    MsgList_Destroy(msgs_);
    msgs_ = nullptr;
    Dictionary_PutTextF(dict_, "kept", "before");
    EXPECT_FALSE(Dictionary_Load(dict_, c.path.c_str(), &msgs_));
    std::vector<std::string> texts = Texts(msgs_);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind(std::string(c.prefix) + c.path, 0), 0u) << texts[0];
    EXPECT_TRUE(Dictionary_IsDefined(dict_, "before"));  // nothing is cleared before the open
  }
}

TEST_F(DictionaryTest, NullPathOnlyClears) {
  Dictionary_PutTextF(dict_, "v", "a");
  EXPECT_TRUE(DictionaryLoad(dict_, nullptr, false, UNICODE_ENCODING_DEFAULT, &msgs_));
  EXPECT_TRUE(Dictionary_IsDefined(dict_, "a"));
  EXPECT_TRUE(DictionaryLoad(dict_, nullptr, true, UNICODE_ENCODING_DEFAULT, &msgs_));
  EXPECT_FALSE(Dictionary_IsDefined(dict_, "a"));
}

/* One typed request of an untyped value read from a file. */
struct TypedCase {
  const char *text;
  int32_t type;
  int64_t defaultValue;  // as the type's storage; doubles and bools converted
  int64_t expected;
  const char *messageId;  // NULL: no message
};

int64_t RequestAs(Dictionary *dict, const TypedCase &c, MsgList **msgs) {
  bool flag = c.defaultValue != 0;
  int32_t int32 = static_cast<int32_t>(c.defaultValue);
  double real = static_cast<double>(c.defaultValue);
  int64_t int64 = c.defaultValue;
  const void *def = c.type == DICT_BOOL     ? static_cast<const void *>(&flag)
                    : c.type == DICT_DOUBLE ? static_cast<const void *>(&real)
                    : c.type == DICT_INT64  ? static_cast<const void *>(&int64)
                                            : static_cast<const void *>(&int32);
  const void *value = Dictionary_Get(dict, def, c.type, "v", msgs);
  switch (c.type) {
    case DICT_BOOL:
      return *static_cast<const bool *>(value);
    case DICT_DOUBLE:
      return static_cast<int64_t>(*static_cast<const double *>(value) * 1000);
    case DICT_INT64:
      return *static_cast<const int64_t *>(value);
    default:
      return *static_cast<const int32_t *>(value);
  }
}

TEST_F(DictionaryTest, TypedRequestsParseOnceWithTheirRules) {
  const TypedCase kCases[] = {
      {"", DICT_BOOL, 0, 1, nullptr},
      {"Yes", DICT_BOOL, 0, 1, nullptr},
      {"t", DICT_BOOL, 0, 1, nullptr},
      {"ON", DICT_BOOL, 0, 1, nullptr},
      {"1", DICT_BOOL, 0, 1, nullptr},
      {"off", DICT_BOOL, 1, 0, nullptr},
      {"N", DICT_BOOL, 1, 0, nullptr},
      {"0", DICT_BOOL, 1, 0, nullptr},
      {"01", DICT_BOOL, 1, 1, "msg.dictionary.notBoolean"},
      {"maybe", DICT_BOOL, 0, 0, "msg.dictionary.notBoolean"},
      {"0x10", DICT_LONG, 5, 16, nullptr},
      {"010", DICT_LONG, 5, 8, nullptr},
      {"-7", DICT_LONG, 5, -7, nullptr},
      {"", DICT_LONG, 5, 0, nullptr},
      {"2147483647", DICT_LONG, 5, 2147483647, nullptr},
      {"4294967295", DICT_LONG, 5, -1, nullptr},
      {"2147483648", DICT_LONG, 5, INT32_MIN, nullptr},
      {"4294967296", DICT_LONG, 5, 5, "msg.dictionary.integerTooBig"},
      {"12abc", DICT_LONG, 5, 5, "msg.dictionary.notInteger"},
      {"1.5", DICT_DOUBLE, 2, 1500, nullptr},
      {"-2.5e1", DICT_DOUBLE, 2, -25000, nullptr},
      {"1,5", DICT_DOUBLE, 2, 2000, "msg.dictionary.notFloat"},
      {"true", DICT_TRISTATE, -1, 1, nullptr},
      {"no", DICT_TRISTATE, -1, 0, nullptr},
      {"AUTO", DICT_TRISTATE, 1, -1, nullptr},
      {"DontCare", DICT_TRISTATE, 1, -1, nullptr},
      {"maybe", DICT_TRISTATE, -1, -1, "msg.dictionary.notTristate"},
      {"0x7FFFFFFFFFFFFFFF", DICT_INT64, 3, INT64_MAX, nullptr},
      {"18446744073709551615", DICT_INT64, 3, -1, nullptr},
      {"-1", DICT_INT64, 3, -1, nullptr},
      {"18446744073709551616", DICT_INT64, 3, 3, "msg.dictionary.integer64TooBig"},
      {"9x", DICT_INT64, 3, 3, "msg.dictionary.notInteger64"},
  };
  for (const TypedCase &c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " as type " + std::to_string(c.type));
    Dictionary_Clear(dict_);
    MsgList_Destroy(msgs_);
    msgs_ = nullptr;
    ASSERT_TRUE(Load(std::string("v = \"") + c.text + "\"\n"));
    EXPECT_EQ(RequestAs(dict_, c, &msgs_), c.expected);
    std::vector<std::string> texts = Texts(msgs_);
    if (c.messageId == nullptr) {
      EXPECT_TRUE(texts.empty());
    } else {
      ASSERT_EQ(texts.size(), 1u);
      EXPECT_EQ(texts[0].rfind(std::string(c.messageId) + ": Value \"" + c.text, 0), 0u)
          << texts[0];
    }
    /* Typed once: the same request again answers without a message. */
    EXPECT_EQ(RequestAs(dict_, c, &msgs_), c.expected);
    EXPECT_EQ(Texts(msgs_).size(), texts.size());
  }
}

TEST_F(DictionaryTest, MessagesNameTheDefaultUsed) {
  const TypedCase kCases[] = {
      {"maybe", DICT_TRISTATE, -1, -1, "Using value \"default\"."},
      {"maybe", DICT_BOOL, 1, 1, "Using value \"TRUE\"."},
      {"12abc", DICT_LONG, 5, 5, "Using value \"5\"."},
      {"x", DICT_DOUBLE, 2, 2000, "Using value \"2.000000\"."},
      {"x", DICT_INT64, -3, -3, "Using value \"-3\"."},
  };
  for (const TypedCase &c : kCases) {
    SCOPED_TRACE(c.messageId);
    Dictionary_Clear(dict_);
    MsgList_Destroy(msgs_);
    msgs_ = nullptr;
    Dictionary_PutTextF(dict_, c.text, "v");
    ASSERT_TRUE(Load(std::string("v = \"") + c.text + "\"\n"));
    RequestAs(dict_, c, &msgs_);
    std::vector<std::string> texts = Texts(msgs_);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("for variable \"v\""), std::string::npos) << texts[0];
    EXPECT_NE(texts[0].find(c.messageId), std::string::npos) << texts[0];
  }
}

TEST_F(DictionaryTest, AnotherTypeGetsItsDefaultNotTheStorage) {
  ASSERT_TRUE(Load("n = 0x10\nb = yes\n"));
  const int32_t five = 5;
  ASSERT_EQ(*static_cast<const int32_t *>(Dictionary_Get(dict_, &five, DICT_LONG, "n", &msgs_)),
            16);
  const bool no = false;
  EXPECT_FALSE(*static_cast<const bool *>(Dictionary_Get(dict_, &no, DICT_BOOL, "n", &msgs_)));
  const double half = 0.5;
  EXPECT_EQ(*static_cast<const double *>(Dictionary_Get(dict_, &half, DICT_DOUBLE, "n", &msgs_)),
            0.5);
  std::vector<std::string> texts = Texts(msgs_);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0],
            "msg.dictionary.notBoolean: Value \"16\" for variable \"n\" is not a valid boolean "
            "value. Using value \"FALSE\".\n");
  /* Text and untyped requests answer with the text form. */
  char *text = Dictionary_GetTextF(dict_, nullptr, "%s", "n");
  EXPECT_STREQ(text, "16");
  free(text);
  ASSERT_TRUE(*static_cast<const bool *>(Dictionary_Get(dict_, &no, DICT_BOOL, "b", &msgs_)));
  const char *none = nullptr;
  EXPECT_STREQ(*static_cast<char *const *>(Dictionary_Get(dict_, &none, DICT_ANY, "b", &msgs_)),
               "TRUE");
  EXPECT_EQ(*static_cast<const int32_t *>(Dictionary_Get(dict_, &five, DICT_LONG, "b", &msgs_)), 5);
}

TEST_F(DictionaryTest, LookupTextFormatsEveryType) {
  ASSERT_TRUE(Load("s = text\nb = off\nl = -12\nd = 2.5\nt = auto\nw = 0x100000000\nu = raw\n"));
  const char *noText = nullptr;
  const bool yes = true;
  const int32_t one = 1;
  const double one5 = 1.5;
  const int64_t one64 = 1;
  Dictionary_Get(dict_, &noText, DICT_STRING, "s", nullptr);
  Dictionary_Get(dict_, &yes, DICT_BOOL, "b", nullptr);
  Dictionary_Get(dict_, &one, DICT_LONG, "l", nullptr);
  Dictionary_Get(dict_, &one5, DICT_DOUBLE, "d", nullptr);
  Dictionary_Get(dict_, &one, DICT_TRISTATE, "t", nullptr);
  Dictionary_Get(dict_, &one64, DICT_INT64, "w", nullptr);
  struct Case {
    const char *name;
    const char *text;
  };
  const Case kCases[] = {{"s", "text"},    {"b", "FALSE"},      {"l", "-12"}, {"d", "2.5"},
                         {"t", "DEFAULT"}, {"w", "4294967296"}, {"u", "raw"}, {"none", "<absent>"}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(c.name), c.text);
  }
}

TEST_F(DictionaryTest, OnlyNonTrivialDefaultsCreateEntries) {
  ASSERT_TRUE(Load("a = 1\n"));
  const bool no = false;
  const bool yes = true;
  const int32_t zero = 0;
  const int32_t five = 5;
  const double nan = std::nan("");
  const double minusZero = -0.0;
  const char *none = nullptr;
  const char *text = "dflt";
  const int64_t big = 1LL << 40;
  EXPECT_FALSE(*static_cast<const bool *>(Dictionary_Get(dict_, &no, DICT_BOOL, "x1", nullptr)));
  EXPECT_TRUE(*static_cast<const bool *>(Dictionary_Get(dict_, &yes, DICT_BOOL, "x2", nullptr)));
  Dictionary_Get(dict_, &zero, DICT_LONG, "x3", nullptr);
  EXPECT_TRUE(std::signbit(
      *static_cast<const double *>(Dictionary_Get(dict_, &minusZero, DICT_DOUBLE, "x4", nullptr))));
  Dictionary_Get(dict_, &none, DICT_STRING, "x5", nullptr);
  for (const char *name : {"x1", "x2", "x3", "x4", "x5"}) {
    EXPECT_FALSE(Dictionary_IsDefined(dict_, name)) << name;
  }
  EXPECT_EQ(*static_cast<const int32_t *>(Dictionary_Get(dict_, &five, DICT_LONG, "y1", nullptr)),
            5);
  Dictionary_Get(dict_, &nan, DICT_DOUBLE, "y2", nullptr);
  Dictionary_Get(dict_, &big, DICT_INT64, "y3", nullptr);
  char *copy = Dictionary_GetTextF(dict_, text, "y%d", 4);
  EXPECT_STREQ(copy, "dflt");
  free(copy);
  for (const char *name : {"y1", "y2", "y3", "y4"}) {
    EXPECT_TRUE(Dictionary_IsDefined(dict_, name)) << name;
  }
  EXPECT_EQ(Dictionary_CountEntries(dict_), 1u);
  EXPECT_EQ(Text("y1"), "5");
}

TEST_F(DictionaryTest, PutTextSetsTextAndUntypedEntriesOnly) {
  ASSERT_TRUE(Load("u = raw\nn = 7\n"));
  const int32_t one = 1;
  Dictionary_Get(dict_, &one, DICT_LONG, "n", nullptr);
  Dictionary_PutTextF(dict_, "new", "%c", 'u');
  Dictionary_PutTextF(dict_, "8", "n");
  Dictionary_PutTextF(dict_, "fresh", "p%d", 1);
  Dictionary_PutTextF(dict_, nullptr, "empty");
  Dictionary_PutTextF(dict_, "", "empty");
  EXPECT_EQ(Text("u"), "new");
  EXPECT_EQ(Text("n"), "7");
  EXPECT_EQ(Text("p1"), "fresh");
  EXPECT_EQ(Text("empty"), "<absent>");  // a NULL text value
  EXPECT_TRUE(Dictionary_IsDefined(dict_, "empty"));
  EXPECT_EQ(Dictionary_CountEntries(dict_), 4u);
}

TEST_F(DictionaryTest, UnknownTypeStopsTheProcess) {
  const int32_t one = 1;
  EXPECT_DEATH(Dictionary_Get(dict_, &one, 7, "v", nullptr), "NOT_REACHED lib/dict/dictionary:");
}

}  // namespace
