/*
 * The message-format engine. One scanner walks a format for both halves: capture records the
 * type each position calls for and then reads the va_list in position order; formatting checks
 * each conversion against the array and hands its layout and value to the printf engine.
 */
#include "misc/msgfmt.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "err/err.h"
#include "misc/util.h"
#include "public/verify.h"
#include "string/str.h"
#include "win32/winCrtPoison.h"

namespace {

/* What may stand between "%" (and its position) and the conversion letter. */
constexpr char kSpecChars[] = "0123456789.#- +'LlhzZtqjI";
constexpr char kConversionLetters[] = "ACEFGSXacdefginopsux";

enum Modifier : uint8_t {
  MOD_NONE,  // also "I32"
  MOD_HH,
  MOD_H,
  MOD_L,            // "l"
  MOD_64,           // "ll", "q", "I64"
  MOD_LONG_DOUBLE,  // "L"
  MOD_J,
  MOD_T,
  MOD_SIZE,  // "z", "Z", "I"
};

/* The status of the bad-specifier message: what of the conversion is malformed. */
enum : int {
  SPEC_OK = 0,
  SPEC_BAD_POSITION = 1,
  SPEC_BAD_WIDTH = 2,
  SPEC_BAD_PRECISION = 3,
  SPEC_BAD_END = 4
};

enum ScanStatus { SCAN_OK, SCAN_FORMAT_ERROR, SCAN_STOPPED };

struct MsgFmtConversion {
  const char *pos;  // the position's digits, without "$"
  int posLength;
  const char *type;  // flags through the conversion letter
  int typeLength;
  int32_t position;  // from 1
  Modifier modifier;
  StrFmtSpec layout;  // the engine's size is chosen at formatting, from the argument
};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

/* Decimal digits at p into *value; NULL when the number needs more than 31 bits. */
const char *MsgFmtReadNumber(const char *p, int32_t *value) {
  int64_t n = 0;
  for (; IsDigit(*p); p++) {
    n = n * 10 + (*p - '0');
    if (n > INT32_MAX) {
      return nullptr;
    }
  }
  *value = static_cast<int32_t>(n);
  return p;
}

Modifier SingleCharModifier(char c) {
  switch (c) {
    case 'q':
      return MOD_64;
    case 'L':
      return MOD_LONG_DOUBLE;
    case 'j':
      return MOD_J;
    case 't':
      return MOD_T;
    case 'z':
    case 'Z':
      return MOD_SIZE;
    default:
      return MOD_NONE;
  }
}

/* Flags, width, precision and length modifier of c->type; SPEC_OK or what is malformed. */
int MsgFmtParseSpec(MsgFmtConversion *c) {
  const char *letter = c->type + c->typeLength - 1;
  c->layout = StrFmtSpec{0, '\0', *letter, STRFMT_SIZE_NONE, 0, -1};
  c->modifier = MOD_NONE;
  const char *p = c->type;
  for (;; p++) {
    if (*p == ' ') {
      c->layout.sign = c->layout.sign == '\0' ? ' ' : c->layout.sign;
    } else if (*p == '+') {
      c->layout.sign = '+';
    } else if (*p == '-') {
      c->layout.flags |= STRFMT_FLAG_LADJUST;
    } else if (*p == '#') {
      c->layout.flags |= STRFMT_FLAG_ALT;
    } else if (*p == '0') {
      c->layout.flags |= STRFMT_FLAG_ZEROPAD;
    } else if (*p == '\'') {
      c->layout.flags |= STRFMT_FLAG_GROUP;
    } else {
      break;
    }
  }
  if (*p >= '1' && *p <= '9' && (p = MsgFmtReadNumber(p, &c->layout.width)) == nullptr) {
    return SPEC_BAD_WIDTH;
  }
  if (*p == '.' && (p = MsgFmtReadNumber(p + 1, &c->layout.precision)) == nullptr) {
    return SPEC_BAD_PRECISION;
  }
  switch (*p) {
    case 'I':
      if (p[1] == '6' && p[2] == '4') {
        c->modifier = MOD_64;
        p += 3;
      } else if (p[1] == '3' && p[2] == '2') {
        p += 3;
      } else {
        c->modifier = MOD_SIZE;
        p++;
      }
      break;
    case 'h':
      c->modifier = p[1] == 'h' ? MOD_HH : MOD_H;
      p += p[1] == 'h' ? 2 : 1;
      break;
    case 'l':
      c->modifier = p[1] == 'l' ? MOD_64 : MOD_L;
      p += p[1] == 'l' ? 2 : 1;
      break;
    default:
      c->modifier = SingleCharModifier(*p);
      p += c->modifier != MOD_NONE;
      break;
  }
  return p == letter ? SPEC_OK : SPEC_BAD_END;
}

/*
 * Walks the format: literal text (a doubled "%" as one "%") goes to visitor->Literal, each
 * conversion, with the status of its parse, to visitor->Convert. Either stops the walk by
 * returning false (SCAN_STOPPED).
 */
template <typename Visitor>
ScanStatus MsgFmtScan(const char *format, Visitor *visitor) {
  int32_t nextPosition = 1;
  int positional = -1;  // unknown until the first conversion
  const char *p = format;
  for (;;) {
    const char *percent = strchrnul(p, '%');
    if (!visitor->Literal(p, static_cast<size_t>(percent - p))) {
      return SCAN_STOPPED;
    }
    if (*percent == '\0') {
      return SCAN_OK;
    }
    if (percent[1] == '%') {
      if (!visitor->Literal(percent, 1)) {
        return SCAN_STOPPED;
      }
      p = percent + 2;
      continue;
    }
    MsgFmtConversion c;
    const char *q = percent + 1;
    while (IsDigit(*q)) {
      q++;
    }
    bool hasPosition = q > percent + 1 && *q == '$' && percent[1] != '0';
    c.pos = percent + 1;
    c.posLength = hasPosition ? static_cast<int>(q - c.pos) : 0;
    q = hasPosition ? q + 1 : c.pos;
    c.type = q;
    while (*q != '\0' && strchr(kSpecChars, *q) != nullptr) {
      q++;
    }
    if (*q == '\0' || strchr(kConversionLetters, *q) == nullptr) {
      return SCAN_FORMAT_ERROR;
    }
    if (positional >= 0 && positional != static_cast<int>(hasPosition)) {
      return SCAN_FORMAT_ERROR;
    }
    positional = hasPosition;
    c.typeLength = static_cast<int>(q + 1 - c.type);
    int status = MsgFmtParseSpec(&c);
    if (!hasPosition) {
      c.position = nextPosition++;
    } else if (MsgFmtReadNumber(c.pos, &c.position) == nullptr) {
      status = SPEC_BAD_POSITION;
    }
    if (!visitor->Convert(c, status)) {
      return SCAN_STOPPED;
    }
    p = q + 1;
  }
}

bool IsIntegerConversion(char ch) {
  return strchr("diouxX", ch) != nullptr;
}

bool IsWideStringModifier(Modifier m) {
  return m == MOD_L || m == MOD_LONG_DOUBLE || m == MOD_J;
}

/* The argument type of a conversion; MSGFMT_ARG_INVALID for "%n" and "L" or "j" on floats. */
MsgFmtArgType MsgFmtTypeOf(const MsgFmtConversion &c) {
  if (IsIntegerConversion(c.layout.ch)) {
    return c.modifier == MOD_64 || c.modifier == MOD_J || c.modifier == MOD_T ||
                   c.modifier == MOD_SIZE
               ? MSGFMT_ARG_INT64
               : MSGFMT_ARG_INT32;
  }
  switch (c.layout.ch) {
    case 'c':
    case 'C':
      return MSGFMT_ARG_INT32;
    case 'p':
      return MSGFMT_ARG_PTR;
    case 's':
      return IsWideStringModifier(c.modifier) ? MSGFMT_ARG_WSTRING : MSGFMT_ARG_STRING;
    case 'S':
      return MSGFMT_ARG_WSTRING;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      return c.modifier == MOD_LONG_DOUBLE || c.modifier == MOD_J ? MSGFMT_ARG_INVALID
                                                                  : MSGFMT_ARG_DOUBLE;
    case 'n':
      return MSGFMT_ARG_INVALID;
    default:
      NOT_REACHED();
  }
}

/* The capture half: the type and copy limit of every position, then the values. */
struct Capture {
  MsgFmtArg *args = nullptr;
  int32_t *limits = nullptr;  // bytes or units to copy of a string; -1 all
  int32_t numArgs = 0;
  int32_t allocated = 0;
  char *error = nullptr;

  bool Literal(const char *, size_t) { return true; }
  bool Convert(const MsgFmtConversion &c, int status);
  bool Grow(int32_t position);
};

bool Capture::Grow(int32_t position) {
  if (position > allocated) {
    int64_t grown = 2 * static_cast<int64_t>(allocated);
    grown = grown < position ? position : grown;
    grown = grown < 4 ? 4 : grown;
    grown = grown > INT32_MAX ? INT32_MAX : grown;
    auto *moreArgs =
        static_cast<MsgFmtArg *>(realloc(args, static_cast<size_t>(grown) * sizeof(MsgFmtArg)));
    if (moreArgs == nullptr) {
      return false;
    }
    args = moreArgs;
    auto *moreLimits =
        static_cast<int32_t *>(realloc(limits, static_cast<size_t>(grown) * sizeof(int32_t)));
    if (moreLimits == nullptr) {
      return false;
    }
    limits = moreLimits;
    memset(args + allocated, 0, static_cast<size_t>(grown - allocated) * sizeof(MsgFmtArg));
    allocated = static_cast<int32_t>(grown);
  }
  numArgs = position > numArgs ? position : numArgs;
  return true;
}

/* MsgFmtGetArg1: records the type one conversion calls for at its position. */
bool Capture::Convert(const MsgFmtConversion &c, int status) {
  if (status != SPEC_OK) {
    error = Str_AllocFormatOrPanic(
        nullptr, "MsgFmtGetArg1: bad specifier, status %d, pos \"%.*s\", type \"%.*s\"", status,
        c.posLength, c.pos, c.typeLength, c.type);
    return false;
  }
  MsgFmtArgType type = MsgFmtTypeOf(c);
  if (type == MSGFMT_ARG_INVALID) {
    if (c.layout.ch == 'n') {
      error = Str_AllocFormatOrPanic(
          nullptr, "MsgFmtGetArg1: %%n not supported, pos \"%.*s\", type \"%.*s\"", c.posLength,
          c.pos, c.typeLength, c.type);
    } else {
      error = Str_AllocFormatOrPanic(
          nullptr, "MsgFmtGetArg1: %%%c%c not supported, pos \"%.*s\", type \"%.*s\"",
          c.type[c.typeLength - 2], c.layout.ch, c.posLength, c.pos, c.typeLength, c.type);
    }
    return false;
  }
  if (!Grow(c.position)) {
    error = Str_AllocFormatOrPanic(nullptr, "MsgFmtGetArg1: out of memory at arg %d", c.position);
    return false;
  }
  MsgFmtArg *arg = &args[c.position - 1];
  int32_t *limit = &limits[c.position - 1];
  if (arg->type == MSGFMT_ARG_INVALID) {
    arg->type = type;
    *limit = c.layout.precision;
  } else if (arg->type != type) {
    error = Str_AllocFormatOrPanic(nullptr,
                                   "MsgFmtGetArg1: incompatible specifiers for argument %d, old "
                                   "type %d, new type %d, pos \"%.*s\", type \"%.*s\"",
                                   c.position, arg->type, type, c.posLength, c.pos, c.typeLength,
                                   c.type);
    return false;
  } else if (*limit >= 0) {
    // A string used twice is copied as far as the longer use needs.
    *limit = c.layout.precision < 0 || c.layout.precision > *limit ? c.layout.precision : *limit;
  }
  return true;
}

char16_t *MsgFmtCopyWide(const char16_t *text, int32_t limit) {
  size_t units = 0;
  while ((limit < 0 || units < static_cast<size_t>(limit)) && text[units] != 0) {
    units++;
  }
  auto *copy = static_cast<char16_t *>(Util_MustMalloc((units + 1) * sizeof(char16_t)));
  memcpy(copy, text, units * sizeof(char16_t));
  copy[units] = 0;
  return copy;
}

/* Reads every position's value; all positions have a type. */
void MsgFmtReadValues(Capture *capture, va_list ap) {
  for (int32_t i = 0; i < capture->numArgs; i++) {
    MsgFmtArg *arg = &capture->args[i];
    int32_t limit = capture->limits[i];
    switch (arg->type) {
      case MSGFMT_ARG_INT32:
        arg->value.signed32 = va_arg(ap, int32_t);
        break;
      case MSGFMT_ARG_INT64:
        arg->value.signed64 = va_arg(ap, int64_t);
        break;
      case MSGFMT_ARG_PTR:
        arg->value.ptr = va_arg(ap, const void *);
        break;
      case MSGFMT_ARG_DOUBLE:
        arg->value.float64 = va_arg(ap, double);
        break;
      case MSGFMT_ARG_STRING: {
        const char *text = va_arg(ap, const char *);
        if (text == nullptr) {
          break;
        }
        arg->value.string8 =
            limit < 0 ? Util_MustStrdup(text) : Util_MustStrndup(text, static_cast<size_t>(limit));
        // The error-text cache knows its texts by address, so the original is looked up.
        int64_t code = Err_TextToCode(text);
        if (code != -1) {
          arg->type = MSGFMT_ARG_ERROR;
          arg->errorKind = MSGFMT_ERROR_OS;
          arg->errorCode = static_cast<int32_t>(code);
        }
        break;
      }
      case MSGFMT_ARG_WSTRING: {
        const auto *text = va_arg(ap, const char16_t *);
        arg->value.string16 = text != nullptr ? MsgFmtCopyWide(text, limit) : nullptr;
        break;
      }
      default:
        NOT_REACHED();
    }
  }
}

/* The formatting half: each conversion through the printf engine, checked against the array. */
struct Render {
  StrFmtFormatter *f;
  const MsgFmtArg *args;
  int32_t numArgs;

  bool Literal(const char *text, size_t length) { return Str_FormatterLiteral(f, text, length); }
  bool Convert(const MsgFmtConversion &c, int status);
};

/* Whether an argument of `type` serves the conversion, as the engine will read it. */
bool MsgFmtAccepts(const MsgFmtConversion &c, int32_t type) {
  if (IsIntegerConversion(c.layout.ch)) {
    if (c.modifier == MOD_64 || c.modifier == MOD_J) {
      return type == MSGFMT_ARG_INT64;
    }
    if (c.modifier == MOD_SIZE || c.modifier == MOD_T || c.modifier == MOD_L) {
      return type == MSGFMT_ARG_INT32 || type == MSGFMT_ARG_INT64;
    }
    return type == MSGFMT_ARG_INT32;
  }
  if (c.layout.ch == 's' && !IsWideStringModifier(c.modifier)) {
    return type == MSGFMT_ARG_STRING || type == MSGFMT_ARG_ERROR;
  }
  MsgFmtArgType wanted = MsgFmtTypeOf(c);
  return wanted != MSGFMT_ARG_INVALID && type == wanted;
}

uint8_t EngineSize(Modifier m) {
  return m == MOD_HH  ? STRFMT_SIZE_HH
         : m == MOD_H ? STRFMT_SIZE_H
         : m == MOD_L ? STRFMT_SIZE_L
                      : STRFMT_SIZE_NONE;
}

bool Render::Convert(const MsgFmtConversion &c, int status) {
  if (status != SPEC_OK || c.position > numArgs || !MsgFmtAccepts(c, args[c.position - 1].type)) {
    return false;
  }
  const MsgFmtArg &arg = args[c.position - 1];
  StrFmtSpec spec = c.layout;
  StrFmtArg value;
  switch (arg.type) {
    case MSGFMT_ARG_INT32:
      spec.size = EngineSize(c.modifier);
      value.i = arg.value.signed32;
      break;
    case MSGFMT_ARG_INT64:
      // "l" is 32 bits: the engine reads the low half, as it would from a va_list.
      spec.size = c.modifier == MOD_L ? STRFMT_SIZE_L : STRFMT_SIZE_64;
      if (c.modifier == MOD_L) {
        value.i = static_cast<int32_t>(arg.value.signed64);
      } else {
        value.q = arg.value.signed64;
      }
      break;
    case MSGFMT_ARG_PTR:
      value.p = arg.value.ptr;
      break;
    case MSGFMT_ARG_DOUBLE:
      value.d = arg.value.float64;
      break;
    case MSGFMT_ARG_WSTRING:
      spec.size = STRFMT_SIZE_L;
      value.p = arg.value.string16;
      break;
    default: {  // a UTF-8 string or error text
      const char *text = arg.substitute != nullptr ? arg.substitute : arg.value.string8;
      const char *afterId = text != nullptr ? MsgFmt_TextAfterId(text) : nullptr;
      spec.size = STRFMT_SIZE_NONE;
      value.p = afterId != nullptr ? afterId : text;
      break;
    }
  }
  return Str_FormatterConvert(f, spec, value);
}

}  // namespace

const char *MsgFmt_TextAfterId(const char *text) {
  if (strncmp(text, MSG_MAGIC "(", MSG_MAGIC_LEN + 1) != 0) {
    return nullptr;
  }
  const char *close = strchr(text + MSG_MAGIC_LEN + 1, ')');
  return close != nullptr ? close + 1 : nullptr;
}

bool MsgFmt_GetArgs(const char *format, va_list args, MsgFmtArg **argsOut, int32_t *numArgs,
                    char **error) {
  Capture capture;
  ScanStatus status = MsgFmtScan(format, &capture);
  for (int32_t i = 0; status == SCAN_OK && i < capture.numArgs; i++) {
    if (capture.args[i].type == MSGFMT_ARG_INVALID) {
      capture.error =
          Str_AllocFormatOrPanic(nullptr, "MsgFmt_GetArgs: gap in arguments at position %d", i + 1);
      status = SCAN_STOPPED;
    }
  }
  if (status != SCAN_OK) {
    *error = capture.error != nullptr ? capture.error
                                      : Util_MustStrdup("MsgFmt_GetArgs: error in format string");
    free(capture.args);
    free(capture.limits);
    *argsOut = nullptr;
    *numArgs = 0;
    return false;
  }
  va_list ap;
  va_copy(ap, args);
  MsgFmtReadValues(&capture, ap);
  va_end(ap);
  free(capture.limits);
  *argsOut = capture.args;
  *numArgs = capture.numArgs;
  return true;
}

char *MsgFmt_FormatArgs(size_t *length, const char *format, const MsgFmtArg *args,
                        int32_t numArgs) {
  Render render;
  render.f = Str_FormatterStart(strlen(format));
  render.args = args;
  render.numArgs = numArgs;
  if (render.f == nullptr) {
    return nullptr;
  }
  bool ok = MsgFmtScan(format, &render) == SCAN_OK;
  return Str_FormatterFinish(render.f, ok, length);
}

void MsgFmt_ReleaseArgs(MsgFmtArg *args, int32_t numArgs) {
  for (int32_t i = 0; i < numArgs; i++) {
    switch (args[i].type) {
      case MSGFMT_ARG_STRING:
      case MSGFMT_ARG_ERROR:
        free(args[i].value.string8);
        break;
      case MSGFMT_ARG_WSTRING:
        free(args[i].value.string16);
        break;
      default:
        break;
    }
  }
  free(args);
}
