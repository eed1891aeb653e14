/*
 * Checks the two halves of message formatting: capturing the arguments that a printf format calls
 * for, and producing text from them later. MsgFmt_GetArgs reads a va_list into an array of typed
 * values, and MsgFmt_FormatArgs combines that array with a format, which may be a different one.
 * Capture and Captured carry the array from one half to the other and release it at the end.
 * Refused formats give an error text during capture and a null result during formatting.
 */
#include "misc/msgfmt.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "err/err.h"

namespace {

/* The outcome of one capture, released with it. */
struct Captured {
  bool ok = false;
  MsgFmtArg *args = nullptr;
  int32_t numArgs = 0;
  std::string error;
  std::string format;

  Captured() = default;
  // The destructor releases the arguments, so a copy would release the same array a second time.
  Captured(const Captured &) = delete;
  Captured &operator=(const Captured &) = delete;
  ~Captured() { MsgFmt_ReleaseArgs(args, numArgs); }

  // The types in argument order, which differs from the order in the format when positions are
  // used: "%2$s is %1$d" gives {1, 6}.
  std::vector<int32_t> Types() const {
    std::vector<int32_t> types;
    for (int32_t i = 0; i < numArgs; i++) {
      types.push_back(args[i].type);
    }
    return types;
  }
  /* "<NULL>" when formatting fails. */
  std::string Format() const { return FormatWith(format.c_str()); }
  std::string FormatWith(const char *other) const {
    size_t length = 0;
    char *text = MsgFmt_FormatArgs(&length, other, args, numArgs);
    if (text == nullptr) {
      return "<NULL>";
    }
    std::string result(text);
    // The string is measured up to its terminator, so this also shows that the reported length
    // leaves the terminator out.
    EXPECT_EQ(length, result.size());
    free(text);
    return result;
  }
};

// Fills an object of the caller, since a Captured cannot be copied. The variadic arguments have to
// match `format`, as with printf.
void Capture(Captured *out, const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *error = nullptr;
  // Stored before the capture, so that a failing case can still be named in the trace.
  out->format = format;
  out->ok = MsgFmt_GetArgs(format, args, &out->args, &out->numArgs, &error);
  va_end(args);
  if (error != nullptr) {
    out->error = error;
    // The error text belongs to the caller once it is set.
    free(error);
  }
}

TEST(MsgFmt, CaptureThenFormatGivesThePrintfText) {
  struct Case {
    // A variadic argument list cannot be kept in a table, so each case is a function that makes
    // the call itself.
    void (*capture)(Captured *);
    std::vector<int32_t> types;
    const char *expected;
  };
  // Static, so that the lambda below can use it without a capture and still convert to a plain
  // function pointer.
  static const char *const kErrorText = Err_CodeToText(5);
  // Type 1 stands for 32-bit integers and characters, 2 for 64-bit integers, 4 for pointers, 5 for
  // floating point, 6 for narrow and 7 for wide strings. "%ld" gives type 1, since long has 32
  // bits here, while "%zu" and "%td" give 2. The short forms cut their value down: 65537 as "%hd"
  // and 257 as "%hhu" both print 1.
  const Case kCases[] = {
      {[](Captured *c) { Capture(c, "%2$s is %1$d", 5, "x"); }, {1, 6}, "x is 5"},
      {[](Captured *c) { Capture(c, "100%%"); }, {}, "100%"},
      {[](Captured *c) { Capture(c, "%.3s|", "abcdef"); }, {6}, "abc|"},
      {[](Captured *c) { Capture(c, "%lld %I64u", int64_t{-1}, uint64_t{1} << 40); },
       {2, 2},
       "-1 1099511627776"},
      {[](Captured *c) { Capture(c, "%zu %Id %td %ld", size_t{7}, int64_t{-8}, int64_t{9}, -10); },
       {2, 2, 2, 1},
       "7 -8 9 -10"},
      {[](Captured *c) { Capture(c, "%hd %hhu %u", 65537, 257, -1); }, {1, 1, 1}, "1 1 4294967295"},
      {[](Captured *c) {
         // 2.25 lies exactly between two results and rounds to the even digit, giving "002.2". The
         // ' flag is accepted but adds no grouping to 1234567.
         Capture(c, "[%-4d|%+d|%05.1f|%#x|%#o|%'d]", 7, 3, 2.25, 255, 8, 1234567);
       },
       {1, 1, 5, 1, 1, 1},
       "[7   |+3|002.2|0xff|010|1234567]"},
      {[](Captured *c) { Capture(c, "%e %g %G", 100000.0, 0.5, 1e-10); },
       {5, 5, 5},
       "1.000000e+05 0.5 1E-10"},
      // Wide characters become bytes of the current code page (1252), as the runtime's wcrtomb.
      {[](Captured *c) { Capture(c, "%c%lc%C", 'a', u'\u00e9', u'\u00fc'); },
       {1, 1, 1},
       "a\xe9\xfc"},
      {[](Captured *c) { Capture(c, "%ls|%S|%.2ls", u"wide", u"x", u"abc"); },
       {7, 7, 7},
       "wide|x|ab"},
      {[](Captured *c) { Capture(c, "%p", reinterpret_cast<void *>(0x1A2B)); }, {4}, "1A2B"},
      {[](Captured *c) { Capture(c, "%s|%ls", static_cast<char *>(nullptr), nullptr); },
       {6, 7},
       "(null)|(null)"},
      // A message-id text given as an argument prints without its id.
      {[](Captured *c) { Capture(c, "[%s]", MSG_MAGIC "(msg.a)inner"); }, {6}, "[inner]"},
      {[](Captured *c) { Capture(c, "[%s]", MSG_MAGIC "(no end"); }, {6}, "[" MSG_MAGIC "(no end]"},
      // A string used with two precisions is kept as far as the longer one needs.
      {[](Captured *c) { Capture(c, "%1$.2s %1$s", "abcd"); }, {6}, "ab abcd"},
      {[](Captured *c) { Capture(c, "%1$.2s %1$.3s", "abcd"); }, {6}, "ab abc"},
      {[](Captured *c) { Capture(c, "%s", kErrorText); }, {MSGFMT_ARG_ERROR}, kErrorText},
  };
  for (const Case &c : kCases) {
    Captured captured;
    c.capture(&captured);
    SCOPED_TRACE(captured.format);
    // Stops here on failure, since without captured arguments the checks below would say nothing
    // useful.
    ASSERT_TRUE(captured.ok) << captured.error;
    EXPECT_EQ(captured.Types(), c.types);
    EXPECT_EQ(captured.Format(), c.expected);
  }
}

TEST(MsgFmt, CapturedStringsAreCopiesAndErrorTextsKeepTheirCode) {
  char text[] = "abcdef";
  Captured captured;
  Capture(&captured, "%.3s %s", text, Err_CodeToText(5));
  ASSERT_TRUE(captured.ok);
  // Changing the source after the capture shows that the argument holds its own copy. The
  // precision limits that copy to "abc".
  text[0] = 'X';
  EXPECT_STREQ(captured.args[0].value.string8, "abc");
  EXPECT_EQ(captured.args[1].type, MSGFMT_ARG_ERROR);
  EXPECT_EQ(captured.args[1].errorKind, MSGFMT_ERROR_OS);
  // The code is kept beside the text, so the error can still be identified after capture.
  EXPECT_EQ(captured.args[1].errorCode, 5);
  EXPECT_EQ(captured.args[0].substitute, nullptr);
  // A copy of an error text is not the cached text: it stays a plain string.
  Captured copy;
  Capture(&copy, "%s", captured.args[1].value.string8);
  EXPECT_EQ(copy.Types(), std::vector<int32_t>{MSGFMT_ARG_STRING});
}

TEST(MsgFmt, RefusedFormatsGiveTheirErrorText) {
  struct Case {
    const char *format;
    const char *error;
  };
  // A format must not mix numbered and unnumbered arguments, and numbered ones must leave no gap;
  // the message names the first missing position. Statuses 1, 2 and 3 report a position, a width
  // and a precision above the 32-bit limit of 2147483647, and status 4 reports characters that do
  // not form a valid conversion. In the messages, "pos" is the text before the "$" and "type" is
  // the rest of the specifier.
  const Case kCases[] = {
      {"%1$s %s", "MsgFmt_GetArgs: error in format string"},
      {"%s %1$s", "MsgFmt_GetArgs: error in format string"},
      {"%*d", "MsgFmt_GetArgs: error in format string"},
      {"%.*s", "MsgFmt_GetArgs: error in format string"},
      {"%D", "MsgFmt_GetArgs: error in format string"},
      {"%0$d", "MsgFmt_GetArgs: error in format string"},
      {"ends in %5", "MsgFmt_GetArgs: error in format string"},
      {"%3$d", "MsgFmt_GetArgs: gap in arguments at position 1"},
      {"%1$d %3$d", "MsgFmt_GetArgs: gap in arguments at position 2"},
      {"%1$d %1$s",
       "MsgFmtGetArg1: incompatible specifiers for argument 1, old type 1, new type 6, pos \"1\", "
       "type \"s\""},
      {"%n", "MsgFmtGetArg1: %n not supported, pos \"\", type \"n\""},
      {"%Lf", "MsgFmtGetArg1: %Lf not supported, pos \"\", type \"Lf\""},
      {"%2$-8jg %1$d", "MsgFmtGetArg1: %jg not supported, pos \"2\", type \"-8jg\""},
      {"%3000000000$d", "MsgFmtGetArg1: bad specifier, status 1, pos \"3000000000\", type \"d\""},
      {"%99999999999d", "MsgFmtGetArg1: bad specifier, status 2, pos \"\", type \"99999999999d\""},
      {"%.3000000000s", "MsgFmtGetArg1: bad specifier, status 3, pos \"\", type \".3000000000s\""},
      {"%l5d", "MsgFmtGetArg1: bad specifier, status 4, pos \"\", type \"l5d\""},
      {"%hhhd", "MsgFmtGetArg1: bad specifier, status 4, pos \"\", type \"hhhd\""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.format);
    Captured captured;
    // No arguments follow the format, so each case depends on the refusal coming before an
    // argument is read.
    Capture(&captured, c.format);
    EXPECT_FALSE(captured.ok);
    // With no array left behind, the destructor has nothing to release.
    EXPECT_EQ(captured.args, nullptr);
    EXPECT_EQ(captured.error, c.error);
  }
}

// This helper and the next two build arguments by hand, which allows pairs of type and conversion
// that a capture would not produce.
MsgFmtArg Int32(int32_t value) {
  MsgFmtArg arg{};
  arg.type = MSGFMT_ARG_INT32;
  arg.value.signed32 = value;
  return arg;
}

MsgFmtArg Int64(int64_t value) {
  MsgFmtArg arg{};
  arg.type = MSGFMT_ARG_INT64;
  arg.value.signed64 = value;
  return arg;
}

// Stores the pointer without copying the text, so the text has to outlive the argument.
MsgFmtArg Text(int32_t type, const void *text) {
  MsgFmtArg arg{};
  arg.type = type;
  arg.value.ptr = text;
  return arg;
}

TEST(MsgFmt, FormattingChecksEachArgumentAgainstItsConversion) {
  static char narrow[] = "n";
  static char16_t wide[] = u"w";
  MsgFmtArg substituted = Text(MSGFMT_ARG_STRING, narrow);
  // A substitute is printed in place of the argument's own string, so the case below expects "sub"
  // and not "n".
  substituted.substitute = "sub";
  struct Case {
    const char *format;
    MsgFmtArg arg;
    const char *expected;
  };
  // "%lld" and "%jd" require a 64-bit argument and "%d" a 32-bit one, while "%zd" takes either.
  // "%ld" accepts a 64-bit value but prints its low 32 bits: 2^32 + 5 becomes 5. "%2$d" and "%d
  // %d" ask for a second argument where there is one, and fail.
  const Case kCases[] = {
      {"%lld", Int32(1), "<NULL>"},
      {"%jd", Int32(1), "<NULL>"},
      {"%d", Int64(1), "<NULL>"},
      {"%ld", Int64((int64_t{1} << 32) + 5), "5"},
      {"%zd", Int32(-3), "-3"},
      {"%zd", Int64(-3), "-3"},
      {"%td", Int32(4), "4"},
      {"%s", Text(MSGFMT_ARG_WSTRING, wide), "<NULL>"},
      {"%ls", Text(MSGFMT_ARG_STRING, narrow), "<NULL>"},
      {"%S", Text(MSGFMT_ARG_WSTRING, wide), "w"},
      {"%s", Text(MSGFMT_ARG_ERROR, narrow), "n"},
      {"%s", substituted, "sub"},
      {"%p", Int64(1), "<NULL>"},
      {"%f", Int32(1), "<NULL>"},
      {"%Lf", Int32(1), "<NULL>"},
      {"%n", Int32(1), "<NULL>"},
      {"%2$d", Int32(1), "<NULL>"},
      {"%1$d %d", Int32(1), "<NULL>"},
      {"%d %d", Int32(1), "<NULL>"},
      {"%*d", Int32(1), "<NULL>"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.format);
    Captured captured;
    // On the heap because the destructor of `captured` passes the array to MsgFmt_ReleaseArgs.
    captured.args = static_cast<MsgFmtArg *>(malloc(sizeof(MsgFmtArg)));
    *captured.args = c.arg;
    captured.numArgs = 0;  // the strings are the test's own: release only the array
    size_t length;
    // The count is given as 1 directly, since `captured.numArgs` is 0 for the sake of the release.
    char *text = MsgFmt_FormatArgs(&length, c.format, captured.args, 1);
    EXPECT_EQ(text != nullptr ? std::string(text) : "<NULL>", c.expected);
    free(text);
  }
}

TEST(MsgFmt, ArgumentsFormatInAnotherOrderWithAnotherFormat) {
  Captured captured;
  Capture(&captured, "%s copied %d files", "job", 3);
  ASSERT_TRUE(captured.ok);
  // Positions refer to the order of capture, so "%1$s" is still "job" wherever it stands in the
  // new format.
  EXPECT_EQ(captured.FormatWith("%2$d files copied by %1$s"), "3 files copied by job");
  // An empty format gives an empty text, not the null that signals failure, and leaving arguments
  // unused is accepted.
  EXPECT_EQ(captured.FormatWith(""), "");
}

}  // namespace
