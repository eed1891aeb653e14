/*
 * The message-format engine: captures the arguments of a printf-style format into an array of
 * typed values, so that a message can be formatted later (in another order of arguments, or with
 * another format of the same arguments) without its caller's va_list.
 *
 * Formats are the system's own constants, never outside text: a format chooses how many values
 * are read from the va_list. "%n", a "*" width or precision, "L" and "j" on floating point, and
 * formats that mix positional ("%2$s") and sequential conversions are refused. Either every
 * conversion has a position or none has.
 *
 * Ownership: the array and its string copies (types STRING, WSTRING and ERROR) belong to the
 * caller, who releases them with MsgFmt_ReleaseArgs. Texts returned by MsgFmt_FormatArgs and error
 * texts of MsgFmt_GetArgs are the caller's, freed with free(). No state.
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

/* The marker that starts a text with a message id: "@&!*@*@(id)text". */
#define MSG_MAGIC "@&!*@*@"
constexpr size_t MSG_MAGIC_LEN = sizeof MSG_MAGIC - 1;

enum MsgFmtArgType : int32_t {
  MSGFMT_ARG_INVALID = 0,
  MSGFMT_ARG_INT32 = 1,  // also "c" and "C"
  MSGFMT_ARG_INT64 = 2,
  MSGFMT_ARG_PTR = 4,
  MSGFMT_ARG_DOUBLE = 5,
  MSGFMT_ARG_STRING = 6,   // a UTF-8 copy
  MSGFMT_ARG_WSTRING = 7,  // a UTF-16 copy
  MSGFMT_ARG_ERROR = 9,    // a UTF-8 copy of an error text, with its error code
};

/* The kind of error behind a MSGFMT_ARG_ERROR value. */
constexpr int32_t MSGFMT_ERROR_OS = 2;

struct MsgFmtArg {
  int32_t type;
  union {
    int32_t signed32;
    int64_t signed64;
    const void *ptr;
    double float64;
    char *string8;  // NULL stays NULL
    char16_t *string16;
  } value;
  int32_t errorKind;  // MSGFMT_ERROR_OS for MSGFMT_ARG_ERROR
  int32_t errorCode;
  const char *substitute;  // when set, "%s" of this argument prints it instead; NULL after capture
};

/*
 * The text after the message id of `text` (the marker, "(", the id, the first ")"), or NULL when
 * it carries none.
 */
const char *MsgFmt_TextAfterId(const char *text);

/*
 * Captures the arguments `format` names from `args`. True with a new array and its count (NULL
 * and 0 for a format without conversions); false with a new error text in *error and no array.
 * Strings are copied (up to a precision when one is given); a string that is the text of an
 * operating-system error (Err_TextToCode) becomes MSGFMT_ARG_ERROR.
 */
bool MsgFmt_GetArgs(const char *format, va_list args, MsgFmtArg **argsOut, int32_t *numArgs,
                    char **error);
/*
 * Formats `format` with the printf engine, each conversion taking its value from the array at its
 * position. NULL when a conversion's argument is missing or of another type, or memory runs out;
 * else a new text, its length in *length when given. A "%s" argument that carries a message id
 * prints without it.
 */
char *MsgFmt_FormatArgs(size_t *length, const char *format, const MsgFmtArg *args, int32_t numArgs);
/* Releases the string copies and the array (only the array when numArgs < 1). NULL is allowed. */
void MsgFmt_ReleaseArgs(MsgFmtArg *args, int32_t numArgs);
