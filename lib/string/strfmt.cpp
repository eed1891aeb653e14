/*
 * The printf engine. Two passes over the format: the first records the type of every argument
 * (by position), after which all arguments are read from the va_list in position order; the
 * second formats, taking each value from that table. Reading everything up front is what makes
 * positional arguments work with a va_list that can only be walked forwards.
 */
#include "string/strfmt.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "misc/util.h"
#include "string/str.h"
#include "string/strfmtInt.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

namespace {

// How an argument is read from the va_list, not how it prints. ARG_INT also covers char and short,
// which C promotes to int in a variable argument list.
enum ArgType : uint8_t { ARG_UNUSED, ARG_INT, ARG_INT64, ARG_PTR, ARG_DOUBLE };

using ArgValue = StrFmtArg;

enum : uint8_t {
  SIZE_NONE = STRFMT_SIZE_NONE,
  SIZE_HH = STRFMT_SIZE_HH,
  SIZE_H = STRFMT_SIZE_H,
  SIZE_L = STRFMT_SIZE_L,
  SIZE_64 = STRFMT_SIZE_64,
};

enum : unsigned {
  FLAG_LADJUST = STRFMT_FLAG_LADJUST,
  FLAG_ALT = STRFMT_FLAG_ALT,
  FLAG_ZEROPAD = STRFMT_FLAG_ZEROPAD,
  FLAG_GROUP = STRFMT_FLAG_GROUP,
};

/* Tables on the stack hold positions 1..7; index 0 is unused. */
constexpr int kStaticArgs = 8;

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

/* One conversion as parsed; argument numbers are positions (0: none). */
struct Conversion : StrFmtSpec {
  const char *start;  // its "%"
  const char *end;    // the byte after it
  int widthArg;
  int precisionArg;
  int valueArg;
};

// types points at local until a position of 8 or more is recorded, then at a heap block that the
// owner must free. Copying the struct would leave types pointing into the original.
struct TypeTable {
  uint8_t *types;
  int size;
  int highest;
  uint8_t local[kStaticArgs];
};

using Formatter = StrFmtFormatter;

/* Decimal digits at *p; false when the number does not fit an int. */
bool ReadNumber(const char **p, int *value) {
  // n is at most INT_MAX before a digit is added, so the 64-bit step cannot overflow. With no
  // digits the result is 0 and true, which is how "%.f" gets precision 0.
  int64_t n = 0;
  while (**p >= '0' && **p <= '9') {
    n = n * 10 + (**p - '0');
    if (n > INT_MAX) {
      return false;
    }
    (*p)++;
  }
  *value = static_cast<int>(n);
  return true;
}

/* After "*": "N$" names the argument, else the next one in sequence is taken. */
bool ReadStarArg(const char **p, int *nextArg, int *arg) {
  // Looks ahead on a copy, so digits without a "$" stay unread: in "%*5d" the star takes the next
  // argument, then 5 is parsed as a plain width.
  if (**p >= '1' && **p <= '9') {
    const char *q = *p;
    int n;
    if (!ReadNumber(&q, &n)) {
      return false;
    }
    if (*q == '$') {
      *arg = n;
      *p = q + 1;
      return true;
    }
  }
  *arg = (*nextArg)++;
  return true;
}

/* The argument of each conversion character; integers take ARG_INT64 with a 64-bit size. */
constexpr auto kArgTypes = [] {
  struct {
    uint8_t type[256];
  } table{};
  for (unsigned char ch : "diouxXDOUcC") {
    table.type[ch] = ARG_INT;
  }
  for (unsigned char ch : "sSpn") {
    table.type[ch] = ARG_PTR;
  }
  for (unsigned char ch : "eEfFgG") {
    table.type[ch] = ARG_DOUBLE;
  }
  // Ranging over a string literal also visits its closing NUL, so the loops above have set entry 0
  // too. A format that ends inside a conversion has ch '\0' and must take no argument, hence the
  // reset.
  table.type[0] = ARG_UNUSED;
  return table;
}();

// The table and the switch in FormatValue must agree. A character handled there but missing here
// would get no argument, and those after it would be numbered too low.
ArgType TypeOf(const StrFmtSpec &c) {
  auto type = static_cast<ArgType>(kArgTypes.type[static_cast<unsigned char>(c.ch)]);
  return type == ARG_INT && c.size == SIZE_64 && c.ch != 'c' && c.ch != 'C' ? ARG_INT64 : type;
}

/*
 * Parses one conversion starting after its "%" and assigns its arguments: a conversion without a
 * position takes the argument after the last one used. False when a number overflows.
 */
bool ParseConversion(const char **format, int *nextArg, Conversion *c) {
  // Every field of c is reset, since CollectTypes hands in uninitialised storage. Precision -1
  // means none was given, which differs from 0.
  const char *p = *format;
  *c = Conversion{{0, '\0', '\0', SIZE_NONE, 0, -1}, p - 1, nullptr, 0, 0, 0};
  int position = 0;
  for (;;) {
    char ch = *p++;
    switch (ch) {
      case ' ':
        // "+" wins over a blank in either order: "%+ d" and "% +d" both show a plus.
        if (c->sign == '\0') {
          c->sign = ' ';
        }
        continue;
      case '+':
        c->sign = '+';
        continue;
      case '-':
        c->flags |= FLAG_LADJUST;
        continue;
      case '#':
        c->flags |= FLAG_ALT;
        continue;
      case '0':
        c->flags |= FLAG_ZEROPAD;
        continue;
      case '\'':
        c->flags |= FLAG_GROUP;
        continue;
      case '*':
        // Stars take their numbers here, before the value gets one at the end: in "%*.*f" the
        // width is argument 1, the precision 2 and the value 3.
        if (!ReadStarArg(&p, nextArg, &c->widthArg)) {
          return false;
        }
        continue;
      case '.':
        if (*p == '*') {
          p++;
          if (!ReadStarArg(&p, nextArg, &c->precisionArg)) {
            return false;
          }
        } else if (!ReadNumber(&p, &c->precision)) {
          return false;
        }
        continue;
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9': {
        int n;
        // Steps back so that ReadNumber sees the first digit as well. Only the byte after the
        // number tells a position from a width: "%2$5d" sets position to 2, then width to 5.
        p--;
        if (!ReadNumber(&p, &n)) {
          return false;
        }
        if (*p == '$') {
          position = n;
          p++;
        } else {
          c->width = n;
          // A plain width replaces an earlier star; otherwise FormatConversion would overwrite it
          // with the argument.
          c->widthArg = 0;
        }
        continue;
      }
      case 'h':
        c->size = *p == 'h' ? SIZE_HH : SIZE_H;
        p += *p == 'h';
        continue;
      case 'l':
        c->size = *p == 'l' ? SIZE_64 : SIZE_L;
        p += *p == 'l';
        continue;
      case 'q':
      case 'L':
      case 'j':
      case 't':
      case 'z':
      case 'Z':
        c->size = SIZE_64;
        continue;
      case 'I':
        // The && stops at a NUL in p[0], so p[1] is not read beyond the format.
        if (p[0] == '6' && p[1] == '4') {
          c->size = SIZE_64;
          p += 2;
        } else if (p[0] == '3' && p[1] == '2') {
          c->size = SIZE_NONE;
          p += 2;
        } else {
          c->size = SIZE_64;
        }
        continue;
      // ch stays '\0', which tells both passes to stop. Without the step back, parsed->end would
      // lie beyond the NUL and the format length would come out one too large.
      case '\0':
        p--;  // the end of the format
        break;
      default:
        c->ch = ch;
        break;
    }
    break;
  }
  // "%%" and the like leave valueArg at 0 and use up no position. After an explicit position the
  // count goes on from there: "%3$d %d" reads arguments 3 and 4.
  if (TypeOf(*c) != ARG_UNUSED) {
    if (position > 0) {
      c->valueArg = position;
      *nextArg = position + 1;
    } else {
      c->valueArg = (*nextArg)++;
    }
  }
  c->end = p;
  *format = p;
  return true;
}

void RecordType(TypeTable *table, int position, ArgType type) {
  if (position >= table->size) {
    // Doubles the table, or goes straight to the size needed: from size 8, position 8 gives 16 and
    // position 40 gives 41.
    int64_t grown = 2 * static_cast<int64_t>(table->size);
    if (grown < static_cast<int64_t>(position) + 1) {
      grown = static_cast<int64_t>(position) + 1;
    }
    auto *types = static_cast<uint8_t *>(Util_MustMalloc(static_cast<size_t>(grown)));
    memcpy(types, table->types, static_cast<size_t>(table->size));
    memset(types + table->size, ARG_UNUSED, static_cast<size_t>(grown - table->size));
    if (table->types != table->local) {
      free(table->types);
    }
    table->types = types;
    table->size = static_cast<int>(grown);
  }
  // When a position is used more than once, the last conversion decides the type it is read with.
  table->types[position] = type;
  if (position > table->highest) {
    table->highest = position;
  }
}

/* Conversions kept from the first pass, so that the second need not parse again. */
constexpr int kKeptConversions = 16;

// What the first pass leaves for the second. The start and end pointers in kept point into the
// format string, so it must outlive this struct.
struct ParsedFormat {
  Conversion kept[kKeptConversions];
  int numKept;
  bool allKept;
  int nextArg;      // where the second pass resumes parsing after the kept ones
  const char *end;  // the format's NUL
};

/* The first pass: the type of every argument. False when a number in the format overflows. */
bool CollectTypes(const char *format, TypeTable *table, ParsedFormat *parsed) {
  int nextArg = 1;
  parsed->numKept = 0;
  parsed->allKept = true;
  parsed->nextArg = 1;
  const char *p = format;
  for (;;) {
    p = strchrnul(p, '%');
    if (*p == '\0') {
      break;
    }
    p++;
    // Parsed in place: a copy of the fresh struct would stall on its just-written bytes.
    Conversion spare;
    // Once the array is full, keep stays false, so the kept conversions are the first ones without
    // a gap and StrFmtCore can index them by its loop count.
    bool keep = parsed->numKept < kKeptConversions;
    Conversion &c = keep ? parsed->kept[parsed->numKept] : spare;
    if (!ParseConversion(&p, &nextArg, &c)) {
      return false;
    }
    if (c.widthArg > 0) {
      RecordType(table, c.widthArg, ARG_INT);
    }
    if (c.precisionArg > 0) {
      RecordType(table, c.precisionArg, ARG_INT);
    }
    if (c.valueArg > 0) {
      RecordType(table, c.valueArg, TypeOf(c));
    }
    if (keep) {
      parsed->numKept++;
      // Ends up as the number in force just before the first conversion that is not kept, so the
      // second pass numbers the rest exactly as this one did.
      parsed->nextArg = nextArg;
    } else {
      parsed->allKept = false;
    }
    // Checked only after the bookkeeping, because the second pass needs this conversion too: it
    // prints the text before the "%" and then stops.
    if (c.ch == '\0') {
      break;
    }
  }
  parsed->end = p;
  return true;
}

void ReadArgs(const TypeTable &table, va_list ap, ArgValue *args) {
  // args needs highest + 1 slots. Slot 0 stays unset; FormatConversion passes it for conversions
  // without an argument, which do not look at it.
  for (int i = 1; i <= table.highest; i++) {
    switch (table.types[i]) {
      case ARG_INT64:
        args[i].q = va_arg(ap, int64_t);
        break;
      case ARG_PTR:
        args[i].p = va_arg(ap, const void *);
        break;
      case ARG_DOUBLE:
        args[i].d = va_arg(ap, double);
        break;
      default:  // a gap in the positions is taken as an int
        args[i].i = va_arg(ap, int);
        break;
    }
  }
}

// Returns string literals because the output keeps pointers to its pieces until the next flush; a
// pointer to a local char would dangle by then.
const char *SignText(char sign) {
  return sign == '-' ? "-" : sign == '+' ? "+" : " ";
}

/* Blanks, sign, prefix and zeros before a field of realSize bytes. */
int FieldStart(Formatter *f, const StrFmtSpec &c, char sign, const char *prefix, int64_t realSize) {
  // pad is negative when the body is wider than the field. StrFmtPad then writes nothing, so a
  // width never cuts text.
  int64_t pad = c.width - realSize;
  // Blanks go before the sign, zeros after the sign and prefix: -42 gives "  -42" with "%5d" and
  // "-0042" with "%05d". With both flags neither test matches, so "-" wins and FieldEnd does the
  // padding.
  unsigned justify = c.flags & (FLAG_LADJUST | FLAG_ZEROPAD);
  if (justify == 0 && StrFmtPad(&f->out, pad, false) != 0) {
    return -1;
  }
  if (sign != '\0' && StrFmtPrint(&f->out, SignText(sign), 1) != 0) {
    return -1;
  }
  if (prefix != nullptr && StrFmtPrint(&f->out, prefix, 2) != 0) {
    return -1;
  }
  return justify == FLAG_ZEROPAD ? StrFmtPad(&f->out, pad, true) : 0;
}

// realSize must be the value given to FieldStart, or the two halves of the padding disagree.
int FieldEnd(Formatter *f, const StrFmtSpec &c, int64_t realSize) {
  return (c.flags & FLAG_LADJUST) != 0 ? StrFmtPad(&f->out, c.width - realSize, false) : 0;
}

/* A field whose body is one piece. */
int PrintField(Formatter *f, const StrFmtSpec &c, char sign, const char *text, size_t length) {
  int64_t realSize = static_cast<int64_t>(length) + (sign != '\0');
  if (FieldStart(f, c, sign, nullptr, realSize) != 0 || StrFmtPrint(&f->out, text, length) != 0) {
    return -1;
  }
  return FieldEnd(f, c, realSize);
}

int FormatInteger(Formatter *f, StrFmtSpec c, const ArgValue &arg) {
  uint64_t value;
  char sign = '\0';
  int base = 10;
  const char *digits = kLowerDigits;
  const char *prefix = nullptr;
  bool isSigned = c.ch == 'd' || c.ch == 'i' || c.ch == 'D';
  if (c.ch == 'p') {
    value = reinterpret_cast<uintptr_t>(arg.p);
  } else if (isSigned) {
    // The narrow sizes cut the promoted int back first: 200 prints as -56 with "%hhd", and 300 as
    // 44 with "%hhu".
    int64_t v = c.size == SIZE_64   ? arg.q
                : c.size == SIZE_HH ? static_cast<signed char>(arg.i)
                : c.size == SIZE_H  ? static_cast<short>(arg.i)
                                    : arg.i;
    // Negating after the cast to unsigned also works for INT64_MIN, whose magnitude does not fit
    // an int64_t.
    value = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    sign = v < 0 ? '-' : c.sign;
  } else {
    value = c.size == SIZE_64   ? static_cast<uint64_t>(arg.q)
            : c.size == SIZE_HH ? static_cast<unsigned char>(arg.i)
            : c.size == SIZE_H  ? static_cast<unsigned short>(arg.i)
                                : static_cast<uint32_t>(arg.i);
  }
  switch (c.ch) {
    case 'o':
    case 'O':
      base = 8;
      break;
    case 'x':
      base = 16;
      prefix = (c.flags & FLAG_ALT) != 0 && value != 0 ? "0x" : nullptr;
      break;
    case 'X':
      base = 16;
      digits = kUpperDigits;
      prefix = (c.flags & FLAG_ALT) != 0 && value != 0 ? "0X" : nullptr;
      break;
    // Pointers print as bare uppercase hex, without a prefix even under "#": 0x1f gives "1F".
    case 'p':
      base = 16;
      digits = kUpperDigits;
      break;
    default:
      break;
  }
  // The precision already sets the number of zeros, so the rest of the width is blank: "%08.3d"
  // with 5 gives five blanks and "005".
  if (c.precision >= 0) {
    c.flags &= ~FLAG_ZEROPAD;
  }
  char *end = f->number + sizeof f->number;
  char *cp = end;
  bool alt = (c.flags & FLAG_ALT) != 0;
  // Zero with precision 0 prints no digits, except that "%#.0o" still shows one "0".
  if (value != 0 || c.precision != 0) {
    cp = StrFmtUlongToText(value, end, base, alt && base == 8, digits,
                           (c.flags & FLAG_GROUP) != 0 && base == 10, f->locale.thousandsSep[0],
                           f->locale.grouping);
  } else if (alt && base == 8) {
    *--cp = '0';
  }
  // Sign and prefix count towards the width but not the precision. "%#8.4x" with 255 has length 2,
  // gets two zeros and "0x", and so fills 6 of the 8 bytes.
  int64_t length = end - cp;
  int64_t realSize =
      (c.precision > length ? c.precision : length) + (sign != '\0') + (prefix != nullptr ? 2 : 0);
  if (FieldStart(f, c, sign, prefix, realSize) != 0 ||
      StrFmtPad(&f->out, c.precision - length, true) != 0 ||
      StrFmtPrint(&f->out, cp, static_cast<size_t>(length)) != 0) {
    return -1;
  }
  return FieldEnd(f, c, realSize);
}

/* digits[from, from + count) of a digit string of `length` bytes, zeros beyond its end. */
int PrintDigits(Formatter *f, const char *digits, int length, int from, int count) {
  // Digit strings may be shorter than the places to fill: "1" with from 0 and count 6 prints
  // "100000", and a from at or past length prints zeros only.
  int available = length > from ? length - from : 0;
  if (available > count) {
    available = count;
  }
  if (available > 0 && StrFmtPrint(&f->out, digits + from, static_cast<size_t>(available)) != 0) {
    return -1;
  }
  return StrFmtPad(&f->out, count - available, true);
}

/* The "f" style: the digits with the point `decimalPos` digits in, `fraction` digits after it. */
int PrintFixed(Formatter *f, const StrFmtSpec &c, char sign, const char *digits, int length,
               int decimalPos, int fraction) {
  bool point = fraction > 0 || (c.flags & FLAG_ALT) != 0;
  int lead = decimalPos > 0 ? decimalPos : 1;
  int separators = 0;
  int repeats = 0;
  const auto *group = reinterpret_cast<const unsigned char *>(f->locale.grouping);
  if ((c.flags & FLAG_GROUP) != 0 && decimalPos > 0) {
    // Peels groups off the right until lead holds the leftmost one. separators counts moves to a
    // further size, repeats the reuse of the last size. Seven digits with sizes 3 and 2 take lead
    // through 7, 4 and 2, with one of each, for "12,34,567".
    while (*group != 0 && *group < 127 && lead > *group) {
      lead -= *group;
      if (group[1] != 0) {
        separators++;
        group++;
      } else {
        repeats++;
      }
    }
  }
  // Has to match the bytes printed below exactly, or the padding is off. A value below 1 counts
  // one byte for its leading "0".
  int64_t realSize = static_cast<int64_t>(decimalPos > 0 ? decimalPos : 1) + separators + repeats +
                     (point ? static_cast<int64_t>(f->locale.decimalPointLength) : 0) + fraction +
                     (sign != '\0');
  if (FieldStart(f, c, sign, nullptr, realSize) != 0) {
    return -1;
  }
  if (decimalPos > 0) {
    int from = lead;
    if (PrintDigits(f, digits, length, 0, lead) != 0) {
      return -1;
    }
    // Undoes the loop above from left to right: first the repeats of the last size, then one step
    // back in grouping for each separator.
    while (separators > 0 || repeats > 0) {
      if (repeats > 0) {
        repeats--;
      } else {
        group--;
        separators--;
      }
      if (StrFmtPrint(&f->out, f->locale.thousandsSep, 1) != 0 ||
          PrintDigits(f, digits, length, from, *group) != 0) {
        return -1;
      }
      from += *group;
    }
  } else if (StrFmtPrint(&f->out, "0", 1) != 0) {
    return -1;
  }
  if (point && StrFmtPrint(&f->out, f->locale.decimalPoint, f->locale.decimalPointLength) != 0) {
    return -1;
  }
  // Zeros between the point and the first digit, capped at fraction. 0.00123 has digits "123" and
  // decimalPos -2, so "%.5f" prints two zeros and then three digits.
  int zeros = decimalPos < 0 ? (-decimalPos < fraction ? -decimalPos : fraction) : 0;
  if (StrFmtPad(&f->out, zeros, true) != 0 ||
      PrintDigits(f, digits, length, decimalPos > 0 ? decimalPos : 0, fraction - zeros) != 0) {
    return -1;
  }
  return FieldEnd(f, c, realSize);
}

/* The "e" style: one digit, the point, `fraction` digits and the exponent. */
int PrintExponential(Formatter *f, const StrFmtSpec &c, char sign, const char *digits, int length,
                     int exponent, int fraction, char letter) {
  bool point = fraction > 0 || (c.flags & FLAG_ALT) != 0;
  // Built before anything is printed, since its length is part of the field: 4 bytes for "e+05", 5
  // for "e+123".
  int exponentLength = StrFmtExponent(f->exponent, exponent, letter);
  int64_t realSize = 1 + (point ? static_cast<int64_t>(f->locale.decimalPointLength) : 0) +
                     fraction + exponentLength + (sign != '\0');
  if (FieldStart(f, c, sign, nullptr, realSize) != 0 || PrintDigits(f, digits, length, 0, 1) != 0 ||
      (point && StrFmtPrint(&f->out, f->locale.decimalPoint, f->locale.decimalPointLength) != 0) ||
      PrintDigits(f, digits, length, 1, fraction) != 0 ||
      StrFmtPrint(&f->out, f->exponent, static_cast<size_t>(exponentLength)) != 0) {
    return -1;
  }
  return FieldEnd(f, c, realSize);
}

int FormatFloat(Formatter *f, StrFmtSpec c, double value) {
  // Allocated at the first floating-point conversion and reused by later ones.
  // StrFmtFormatterFinish frees it.
  if (f->floatDigits == nullptr) {
    f->floatDigits = static_cast<char *>(malloc(STRFMT_DIGIT_BUF_SIZE));
    if (f->floatDigits == nullptr) {
      return -1;
    }
  }
  bool upper = c.ch >= 'A' && c.ch <= 'Z';
  char style = static_cast<char>(c.ch | 0x20);
  int precision = c.precision < 0 ? 6 : c.precision;
  int significant = precision == 0 ? 1 : precision;  // "g"
  // "e" needs one digit more than its precision, for the place before the point. For "f" the count
  // covers only digits after the point, and "g" treats precision 0 as 1.
  int count = style == 'e' ? precision + 1 : style == 'f' ? precision : significant;
  int decimalPos;
  int negative;
  char *digits = f->floatDigits;
  if (StrFmtFloatDigits(value, style == 'f' ? 'f' : 'e', count, digits, &decimalPos, &negative) !=
      0) {
    return -1;
  }
  const char *text = digits[0] == '-' ? digits + 1 : digits;
  // 9999 or a letter marks infinity or NaN; a finite double has at most 309 digits before the
  // point. Zero padding is dropped for these words, and only infinity shows a sign.
  if (decimalPos == 9999 || (*text >= 'A' && *text <= 'z')) {
    bool infinite = *text == 'i' || *text == 'I';
    c.flags &= ~FLAG_ZEROPAD;
    char sign = !infinite ? '\0' : negative != 0 || digits[0] == '-' ? '-' : c.sign;
    return PrintField(f, c, sign, infinite ? (upper ? "INF" : "inf") : (upper ? "NAN" : "nan"), 3);
  }
  char sign = negative != 0 ? '-' : c.sign;
  int length = static_cast<int>(strlen(digits));
  if (value == 0 && style != 'f') {
    decimalPos = 1;  // zero is 0.000 times 10 to the 0
  }
  bool alt = (c.flags & FLAG_ALT) != 0;
  if (style == 'f') {
    if (length == 0 && decimalPos < -precision) {
      decimalPos = -precision;
    }
    return PrintFixed(f, c, sign, digits, length, decimalPos, precision);
  }
  if (style == 'e') {
    return PrintExponential(f, c, sign, digits, length, decimalPos - 1, precision,
                            upper ? 'E' : 'e');
  }
  // "g" drops trailing zeros unless "#" is given. Only length shrinks; PrintDigits puts back those
  // before the point, so 100000 is cut to "1" with decimalPos 6 and still prints in full.
  if (!alt) {
    while (length > 0 && digits[length - 1] == '0') {
      length--;
    }
  }
  int kept = alt ? significant : length;
  int exponent = decimalPos - 1;
  // With 6 significant digits, 0.0001 has exponent -4 and stays fixed, while 1234567 has exponent
  // 6 and becomes "1.23457e+06". fraction is negative when the point lies beyond the kept digits.
  if (exponent >= -4 && exponent < significant) {
    int fraction = kept - decimalPos;
    return PrintFixed(f, c, sign, digits, length, decimalPos, fraction > 0 ? fraction : 0);
  }
  return PrintExponential(f, c, sign, digits, length, exponent, kept > 1 ? kept - 1 : 0,
                          upper ? 'E' : 'e');
}

int FormatString(Formatter *f, const StrFmtSpec &c, const char *text) {
  if (text == nullptr) {
    // Substituted before the precision is applied, so "%.3s" cuts this text as well.
    text = "(null)";
  }
  size_t length;
  if (c.precision >= 0) {
    length = Str_BoundedLen(text, static_cast<size_t>(c.precision));
    length = Str_Utf8BoundaryLength(text, length);
  } else {
    length = strlen(text);
  }
  return PrintField(f, c, '\0', text, length);
}

int FormatWideString(Formatter *f, const StrFmtSpec &c, const char16_t *text) {
  if (text == nullptr) {
    return FormatString(f, c, nullptr);
  }
  size_t length;
  // The precision limits the UTF-8 bytes produced, not the UTF-16 units read.
  char *utf8 = StrFmtWideToUtf8(text, c.precision, &length);
  if (utf8 == nullptr) {
    return -1;
  }
  int rc = PrintField(f, c, '\0', utf8, length);
  if (rc == 0) {
    rc = StrFmtFlushPending(&f->out);  // the pieces point into utf8
  }
  free(utf8);
  return rc;
}

// The size must match the object pointed to: "%lln" stores 8 bytes, "%n" and "%ln" 4. Narrow sizes
// keep the low bits, so 300 becomes 44 with "%hhn".
void StoreCount(const StrFmtSpec &c, const ArgValue &arg, int64_t count) {
  switch (c.size) {
    case SIZE_HH:
      *static_cast<signed char *>(const_cast<void *>(arg.p)) = static_cast<signed char>(count);
      break;
    case SIZE_H:
      *static_cast<short *>(const_cast<void *>(arg.p)) = static_cast<short>(count);
      break;
    case SIZE_64:
      *static_cast<int64_t *>(const_cast<void *>(arg.p)) = count;
      break;
    default:
      *static_cast<int32_t *>(const_cast<void *>(arg.p)) = static_cast<int32_t>(count);
      break;
  }
}

/* One conversion with its value. *transient is set when its pieces point into scratch buffers. */
int FormatValue(Formatter *f, const StrFmtSpec &spec, const ArgValue &arg, bool *transient) {
  StrFmtSpec c = spec;
  *transient = true;
  switch (c.ch) {
    case 'D':
    case 'O':
    case 'U':
      // The capital forms ignore "h" and "hh" and use the whole int. A 64-bit size has to stay,
      // because TypeOf had the argument read as int64_t.
      if (c.size != SIZE_64) {
        c.size = SIZE_L;
      }
      return FormatInteger(f, c, arg);
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
    case 'p':
      return FormatInteger(f, c, arg);
    case 'c':
      if (c.size != SIZE_L) {
        // The length is given as 1 rather than measured, so a zero character is written too.
        f->number[0] = static_cast<char>(arg.i);
        return PrintField(f, c, '\0', f->number, 1);
      }
      [[fallthrough]];
    case 'C': {
      size_t n = WinCrt_wcrtomb(f->number, static_cast<char16_t>(arg.i), nullptr);
      return n == static_cast<size_t>(-1) ? -1 : PrintField(f, c, '\0', f->number, n);
    }
    case 's':
      if (c.size == SIZE_L) {
        return FormatWideString(f, c, static_cast<const char16_t *>(arg.p));
      }
      *transient = false;
      // The pieces point at the caller's string, so it must stay unchanged until they are flushed.
      return FormatString(f, c, static_cast<const char *>(arg.p));
    case 'S':
      return FormatWideString(f, c, static_cast<const char16_t *>(arg.p));
    case 'n':
      *transient = false;
      StoreCount(c, arg, f->out.total);
      return 0;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      return FormatFloat(f, c, arg.d);
    // TypeOf gave these characters no argument, so arg is not touched. The width still applies:
    // "%5%" prints four blanks and "%".
    default:  // the character itself
      f->number[0] = c.ch;
      return PrintField(f, c, '\0', f->number, 1);
  }
}

/* Formats one conversion, its width and precision arguments resolved. */
int FormatConversion(Formatter *f, Conversion c, const ArgValue *args) {
  if (c.widthArg > 0) {
    int width = args[c.widthArg].i;
    // A negative width argument acts like the "-" flag: -8 means "%-8". INT_MIN cannot be negated
    // in an int, so INT_MAX is used.
    if (width < 0) {
      c.flags |= FLAG_LADJUST;
      width = width == INT_MIN ? INT_MAX : -width;
    }
    c.width = width;
  }
  if (c.precisionArg > 0) {
    // A negative precision argument counts as not given.
    c.precision = args[c.precisionArg].i < 0 ? -1 : args[c.precisionArg].i;
  }
  return StrFmtConvert(f, c, args[c.valueArg]);
}

// Failures after the formatter has started only clear ok, so control still reaches
// StrFmtFormatterFinish, which releases the output or ends a fixed buffer with its NUL.
int32_t StrFmtCore(char **outBuf, size_t size, const char *format, va_list args,
                   const StrFmtLocale &locale) {
  TypeTable types;
  types.types = types.local;
  types.size = kStaticArgs;
  types.highest = 0;
  memset(types.local, ARG_UNUSED, sizeof types.local);
  ParsedFormat parsed;
  bool ok = CollectTypes(format, &types, &parsed);

  Formatter f;
  if (!StrFmtFormatterStart(&f, locale, *outBuf, size,
                            ok ? static_cast<size_t>(parsed.end - format) : 0)) {
    if (types.types != types.local) {
      free(types.types);
    }
    return -1;
  }
  ArgValue localArgs[kStaticArgs];
  ArgValue *argTable = localArgs;
  // Positions start at 1, so 7 is the last that fits localArgs and 8 needs the heap.
  if (ok && types.highest >= kStaticArgs) {
    argTable = static_cast<ArgValue *>(
        malloc(sizeof(ArgValue) * (static_cast<size_t>(types.highest) + 1)));
    ok = argTable != nullptr;
  }
  if (ok) {
    va_list ap;
    // Reading from a copy leaves the caller's va_list where it was.
    va_copy(ap, args);
    ReadArgs(types, ap, argTable);
    va_end(ap);
  }
  if (types.types != types.local) {
    free(types.types);
  }

  int nextArg = ok ? parsed.nextArg : 1;
  const char *p = format;
  for (int i = 0; ok; i++) {
    Conversion c;
    // Kept conversions are used by index first. After them either only literal text remains, or
    // parsing resumes at p, the end of the last kept one.
    if (i < parsed.numKept) {
      c = parsed.kept[i];
    } else if (parsed.allKept) {
      ok = StrFmtPrint(&f.out, p, static_cast<size_t>(parsed.end - p)) == 0;
      break;
    } else {
      const char *q = strchrnul(p, '%');
      if (*q == '\0') {
        ok = StrFmtPrint(&f.out, p, static_cast<size_t>(q - p)) == 0;
        break;
      }
      q++;
      ParseConversion(&q, &nextArg, &c);  // cannot fail: the first pass parsed the same text
    }
    ok = StrFmtPrint(&f.out, p, static_cast<size_t>(c.start - p)) == 0;
    if (c.ch == '\0') {
      break;
    }
    ok = ok && FormatConversion(&f, c, argTable) == 0;
    p = c.end;
  }

  int32_t result = StrFmtFormatterFinish(&f, ok, outBuf);
  if (argTable != localArgs) {
    free(argTable);
  }
  return result;
}

}  // namespace

StrFmtLocale StrFmtCurrentLocale() {
  // The result points into the CRT's lconv and copies no text, so it is good only as long as those
  // strings are.
  const WinCrt_lconv *lc = WinCrt_localeconv();
  StrFmtLocale locale;
  locale.decimalPoint = lc->decimal_point;
  locale.decimalPointLength = strlen(lc->decimal_point);
  locale.thousandsSep = lc->thousands_sep;
  // An empty grouping string groups nothing: one size meaning "no further groups".
  locale.grouping = lc->grouping[0] != '\0' ? lc->grouping : "\177";
  return locale;
}

bool StrFmtFormatterStart(StrFmtFormatter *f, const StrFmtLocale &locale, char *buf, size_t size,
                          size_t formatLength) {
  f->locale = locale;
  f->floatDigits = nullptr;
  return StrFmtOutputStart(&f->out, buf, size, formatLength);
}

int32_t StrFmtFormatterFinish(StrFmtFormatter *f, bool ok, char **result) {
  // Comes before the free because it may still flush pieces that point into floatDigits, left by a
  // conversion that failed halfway.
  int32_t length = StrFmtOutputFinish(&f->out, ok, result);
  free(f->floatDigits);
  f->floatDigits = nullptr;
  return length;
}

int StrFmtConvert(StrFmtFormatter *f, const StrFmtSpec &spec, const StrFmtArg &value) {
  bool transient;
  // The next conversion reuses the scratch buffers, so pieces in them are copied out at once.
  // Other pieces can wait and be gathered.
  if (FormatValue(f, spec, value, &transient) != 0) {
    return -1;
  }
  return transient ? StrFmtFlushPending(&f->out) : 0;
}

// The null buffer selects allocate mode. After a successful start come literals and conversions in
// any order, then Str_FormatterFinish exactly once, even after a failure, because it frees f.
StrFmtFormatter *Str_FormatterStart(size_t formatLength) {
  auto *f = static_cast<StrFmtFormatter *>(malloc(sizeof(StrFmtFormatter)));
  if (f != nullptr && !StrFmtFormatterStart(f, StrFmtCurrentLocale(), nullptr, 0, formatLength)) {
    free(f);
    f = nullptr;
  }
  return f;
}

// text may be kept as a pointer until a later flush, so it must stay valid until
// Str_FormatterFinish.
bool Str_FormatterLiteral(StrFmtFormatter *f, const char *text, size_t length) {
  return StrFmtPrint(&f->out, text, length) == 0;
}

// The caller has to carry a false result on to Str_FormatterFinish as ok.
bool Str_FormatterConvert(StrFmtFormatter *f, const StrFmtSpec &spec, const StrFmtArg &value) {
  return StrFmtConvert(f, spec, value) == 0;
}

char *Str_FormatterFinish(StrFmtFormatter *f, bool ok, size_t *length) {
  char *text = nullptr;
  int32_t textLength = StrFmtFormatterFinish(f, ok, &text);
  // f is gone from here on, whatever the outcome. The text is a separate block that passes to the
  // caller; on failure the result is null and *length is left alone.
  free(f);
  if (textLength < 0) {
    return nullptr;
  }
  if (length != nullptr) {
    *length = static_cast<size_t>(textLength);
  }
  return text;
}

int32_t StrFmt_VFormat(char **out, size_t size, const char *format, va_list args) {
  return StrFmtCore(out, size, format, args, StrFmtCurrentLocale());
}
