/*
 * Checks how results of the lower libraries become KestorError values and how those values turn
 * back into message texts. The low byte of a KestorError is its code, and nesting codes carry the
 * lower error above it, starting at bit 8, 12 or 16 depending on the code. Most conversions are
 * tables of input and expected value, and many run both through the library's own converter and
 * through Kestor_ComposeError, which must agree. A generic file failure depends on the thread's
 * last error, so the tests set that before converting. The fixture at the end injects faults into
 * file operations of the object library and follows their results into the same converters.
 */
#include "kestor/kestorError.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "crypto/crypto.h"
#include "err/err.h"
#include "keySafe/keySafe.h"
#include "misc/msgfmt.h"
#include "public/filtlib_error.h"
#include "support/logLines.h"
#include "support/objLibFaultOp.h"
#include "support/stateDir.h"
#include "win32/win32.h"

namespace {

// Expected value for codes that nest from bit 8. The shift is done in 32 bits, so the top 8 bits
// of the sub-error are lost: 0x23456789 leaves 0x456789 above the code byte.
constexpr KestorError Nest(uint32_t sub, uint32_t code) {
  return (sub << 8) | code;
}

// What a generic file failure becomes when the last error is 0 and there is no system error to
// report. File statuses nest from bit 12.
constexpr KestorError kFileIOGeneric = (FILEIO_ERROR << 12) | KESTOR_FILEIO;

/* Runs a conversion with the thread's last error set as a failed call left it. */
template <typename Convert>
KestorError WithLastError(uint32_t lastError, Convert convert) {
  // Set directly before the conversion, because other calls in between, such as those that build a
  // trace message, could change the last error.
  SetLastError(lastError);
  return convert();
}

TEST(KestorError, ComposeGoesThroughTheConverterOfTheNestingCodes) {
  struct Case {
    uint32_t code;
    // Signed and 64 bits wide so that a row can hold -1 as well as 0x123456789. The latter is cut
    // to 0x23456789, and the shift by 8 then leaves 0x45678900 for the code to be put in.
    int64_t sub;
    KestorError expected;
  };
  const Case kCases[] = {
      {KESTOR_SUCCESS, 0, KESTOR_SUCCESS},                // what every operation starts from
      {KESTOR_FILEIO, FILEIO_EXISTS, KESTOR_FILEEXISTS},  // plain, not a nested FILEIO
      {KESTOR_FILEIO, FILEIO_EOF, (FILEIO_EOF << 12) | KESTOR_FILEIO},
      {KESTOR_SYSTEM, ERROR_DISK_FULL, KESTOR_NOSPACE},
      {KESTOR_SYSTEM, ERROR_ACCESS_DENIED, (ERROR_ACCESS_DENIED << 16) | KESTOR_SYSTEM},
      {KESTOR_SYSTEM, 0, KESTOR_SUCCESS},  // the plain conversion of 0
      {KESTOR_FILTLIB, FILTLIB_BAD_PARAM, KESTOR_INVAL},
      {KESTOR_FILTLIB, FILTLIB_FAILURE, Nest(FILTLIB_FAILURE, KESTOR_FILTLIB)},
      // Every other code, NBD included, nests the sub-error from bit 8.
      {KESTOR_NBD, 5, Nest(5, KESTOR_NBD)},
      {KESTOR_CRYPTO, CRYPTO_ERROR_BAD_PASSWORD, Nest(CRYPTO_ERROR_BAD_PASSWORD, KESTOR_CRYPTO)},
      {KESTOR_INVAL, 0, KESTOR_INVAL},
      {KESTOR_SNAPSHOT, 5, Nest(5, KESTOR_SNAPSHOT)},
      {KESTOR_CHANGETRACK, 0x123456789, Nest(0x456789, KESTOR_CHANGETRACK)},  // cut to 32 bits
      {KESTOR_NBD, -1, 0xFFFFFF00u | KESTOR_NBD},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << c.sub);
    EXPECT_EQ(Kestor_ComposeError(c.code, c.sub), c.expected);
  }
}

// Statuses with a Kestor code of their own convert to that plain code, and the others keep the
// status from bit 12. Two statuses may share a code, as no space and quota exceeded do.
// FILEIO_ERROR is not in this table because its result depends on the last error.
TEST(KestorError, FileIOStatusConversion) {
  struct Case {
    FileIOStatus status;
    KestorError expected;
  };
  const Case kCases[] = {
      {FILEIO_SUCCESS, KESTOR_SUCCESS},
      {FILEIO_CANCELLED, (FILEIO_CANCELLED << 12) | KESTOR_FILEIO},
      {FILEIO_EXISTS, KESTOR_FILEEXISTS},
      {FILEIO_LOCK_FAILED, (FILEIO_LOCK_FAILED << 12) | KESTOR_FILEIO},
      {FILEIO_EOF, (FILEIO_EOF << 12) | KESTOR_FILEIO},
      {FILEIO_NOT_FOUND, KESTOR_FILENOTFOUND},
      {FILEIO_NO_PERMISSION, KESTOR_FILENOPERMISSION},
      {FILEIO_NAME_TOO_LONG, KESTOR_NAMETOOLONG},
      {FILEIO_FILE_TOO_BIG, (FILEIO_FILE_TOO_BIG << 12) | KESTOR_FILEIO},
      {FILEIO_NO_SPACE, KESTOR_NOSPACE},
      {FILEIO_QUOTA_EXCEEDED, KESTOR_NOSPACE},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(Kestor_FileIOErrorToKestor(c.status), c.expected);
    // Composing with the nesting code must give the same value, also where the result is a plain
    // code and no longer a KESTOR_FILEIO.
    EXPECT_EQ(Kestor_ComposeError(KESTOR_FILEIO, c.status), c.expected);
  }
}

// FILEIO_ERROR says only that something failed, so the system's last error supplies the reason:
// ERROR_DISK_FULL gives KESTOR_NOSPACE. With a last error of 0 the plain system conversion would
// report success, hence the separate fallback value.
TEST(KestorError, GenericFileStatusReadsTheLastErrorAndStaysAFailureWhenItIsZero) {
  struct Case {
    uint32_t lastError;
    KestorError expected;
  };
  const Case kCases[] = {
      {ERROR_FILE_NOT_FOUND, KESTOR_FILENOTFOUND},
      {ERROR_DISK_FULL, KESTOR_NOSPACE},
      {ERROR_SHARING_VIOLATION, (ERROR_SHARING_VIOLATION << 16) | KESTOR_SYSTEM},
      {0, kFileIOGeneric},  // a failed call that left no error behind is still a failure
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.lastError);
    // The last error is set anew for each of the two conversions, so the second does not depend on
    // what the first left behind.
    EXPECT_EQ(WithLastError(c.lastError, [] { return Kestor_FileIOErrorToKestor(FILEIO_ERROR); }),
              c.expected);
    EXPECT_EQ(
        WithLastError(c.lastError, [] { return Kestor_ComposeError(KESTOR_FILEIO, FILEIO_ERROR); }),
        c.expected);
  }
  EXPECT_STREQ(Kestor_ErrorText(kFileIOGeneric), FileIO_ResultText(FILEIO_ERROR));
}

// System errors without a code of their own nest from bit 16. That leaves 16 bits for them, and
// the row with 0xFFFF fills these completely.
TEST(KestorError, OperatingSystemErrorConversion) {
  struct Case {
    uint32_t osError;
    KestorError expected;
  };
  const Case kCases[] = {
      {0, KESTOR_SUCCESS},
      {ERROR_FILE_NOT_FOUND, KESTOR_FILENOTFOUND},
      {4, KESTOR_TOOMANYOPENFILES},
      {ERROR_INVALID_ACCESS, KESTOR_FILENOPERMISSION},
      {ERROR_FILE_EXISTS, KESTOR_FILEEXISTS},
      {ERROR_DISK_FULL, KESTOR_NOSPACE},
      {ERROR_FILENAME_EXCED_RANGE, KESTOR_NAMETOOLONG},
      {ERROR_PATH_NOT_FOUND, (ERROR_PATH_NOT_FOUND << 16) | KESTOR_SYSTEM},
      {ERROR_HANDLE_EOF, (ERROR_HANDLE_EOF << 16) | KESTOR_SYSTEM},
      {0xFFFF, 0xFFFF0000u | KESTOR_SYSTEM},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.osError);
    EXPECT_EQ(Kestor_Win32ErrorToKestor(c.osError), c.expected);
  }
}

// Builds the raw composite without normalising. Aio(AIOMGR_ERROR_OS, 0) is therefore still a
// failure, while AIOMgr_MakeError with the same arguments gives a value that converts to success.
constexpr AIOMgrError Aio(uint32_t code, uint64_t detail) {
  return AIOMGR_ERROR_COMPOSE(code, detail);
}

// The detail starts at bit 16 and is wide enough to hold a whole I/O manager result.
// Obj(OBJLIB_ENCFILE, 7), for example, is 0x70003.
constexpr ObjLibError Obj(uint32_t code, uint64_t detail) {
  return (detail << 16) | code;
}

/* A composite result converted with the thread's last error as a failed call left it. */
struct CompositeCase {
  uint64_t composite;
  // Matters for rows that carry FILEIO_ERROR; the other rows leave it at 0.
  uint32_t lastError;
  KestorError expected;
};

/* Each case through the converter and through Kestor_ComposeError with the nesting code. */
template <size_t N>
void ExpectConversions(const CompositeCase (&cases)[N], KestorError (*convert)(uint64_t),
                       uint32_t code) {
  // The array is taken by reference so that its length is known here and a new row needs no count.
  for (const CompositeCase &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.composite << " last " << c.lastError);
    // Each conversion gets its own SetLastError, so both start from the same state.
    EXPECT_EQ(WithLastError(c.lastError, [&] { return convert(c.composite); }), c.expected);
    EXPECT_EQ(
        WithLastError(c.lastError,
                      [&] { return Kestor_ComposeError(code, static_cast<int64_t>(c.composite)); }),
        c.expected);
  }
}

// Success is decided by the code byte alone, whatever the detail says. The reverse holds too: a
// failure code with a detail of 0 or FILEIO_SUCCESS must not turn into success and gives the
// generic file failure.
TEST(KestorError, IoManagerConversion) {
  const CompositeCase kCases[] = {
      {Aio(AIOMGR_ERROR_SUCCESS, 0), 0, KESTOR_SUCCESS},
      {Aio(AIOMGR_ERROR_SUCCESS, 0xFFFF), 0, KESTOR_SUCCESS},  // the code byte decides
      {Aio(AIOMGR_ERROR_OS, ERROR_ACCESS_DENIED), 0, (ERROR_ACCESS_DENIED << 16) | KESTOR_SYSTEM},
      {Aio(AIOMGR_ERROR_OS, ERROR_DISK_FULL), 0, KESTOR_NOSPACE},
      {Aio(AIOMGR_ERROR_OS, 0), 0, kFileIOGeneric},  // a failure nesting error 0 stays one
      {Aio(AIOMGR_ERROR_FILEIO, FILEIO_NOT_FOUND), 0, KESTOR_FILENOTFOUND},
      {Aio(AIOMGR_ERROR_FILEIO, FILEIO_LOCK_FAILED), 0, (FILEIO_LOCK_FAILED << 12) | KESTOR_FILEIO},
      {Aio(AIOMGR_ERROR_FILEIO, FILEIO_ERROR), 0, kFileIOGeneric},
      {Aio(AIOMGR_ERROR_FILEIO, FILEIO_ERROR), ERROR_DISK_FULL, KESTOR_NOSPACE},
      {Aio(AIOMGR_ERROR_FILEIO, FILEIO_SUCCESS), 0, kFileIOGeneric},
      {Aio(AIOMGR_ERROR_RDONLY, 0), 0, KESTOR_RDONLY},
      {Aio(AIOMGR_ERROR_EOF, 0), 0, Nest(AIOMGR_ERROR_EOF, KESTOR_IOMGR)},
      {Aio(AIOMGR_ERROR_ASYNC, 0), 0, Nest(AIOMGR_ERROR_ASYNC, KESTOR_IOMGR)},
      {Aio(AIOMGR_ERROR_SECTORCHECK, 0), 0, Nest(AIOMGR_ERROR_SECTORCHECK, KESTOR_IOMGR)},
      // Shifted by 8 and cut to 32 bits: the detail keeps its low 8 bits, from bit 24.
      {Aio(AIOMGR_ERROR_HTTP, 0x1207), 0, 0x07000D00u | KESTOR_IOMGR},
  };
  // In the HTTP row the composite 0x1207000D shifted by 8 is 0x1207000D00. Cut to 32 bits that is
  // 0x07000D00, and the code fills the low byte.
  ExpectConversions(kCases, Kestor_IoMgrErrorToKestor, KESTOR_IOMGR);
}

// Results that wrap another library's error are unwrapped and converted by that library's rules,
// some codes map to a plain Kestor code, and the rest nest whole. A wrapper around a success or
// around error 0 is still a failure.
TEST(KestorError, ObjectLibraryConversion) {
  const CompositeCase kCases[] = {
      {OBJLIB_SUCCESS, 0, KESTOR_SUCCESS},
      {Obj(OBJLIB_SUCCESS, 77), 0, KESTOR_SUCCESS},
      // Nested I/O-manager results go through that converter.
      {Obj(OBJLIB_AIOMGR, Aio(AIOMGR_ERROR_OS, ERROR_ACCESS_DENIED)), 0,
       (ERROR_ACCESS_DENIED << 16) | KESTOR_SYSTEM},
      {Obj(OBJLIB_AIOMGR, Aio(AIOMGR_ERROR_FILEIO, FILEIO_ERROR)), 0, kFileIOGeneric},
      {Obj(OBJLIB_AIOMGR, Aio(AIOMGR_ERROR_OS, 0)), 0, kFileIOGeneric},
      {Obj(OBJLIB_AIOMGR, Aio(AIOMGR_ERROR_SUCCESS, 0)), 0, kFileIOGeneric},
      {Obj(OBJLIB_AIOMGR, Aio(AIOMGR_ERROR_RDONLY, 0)), 0, KESTOR_RDONLY},
      {Obj(OBJLIB_AIOMGR, Aio(AIOMGR_ERROR_CORRUPT, 0)), 0,
       Nest(AIOMGR_ERROR_CORRUPT, KESTOR_IOMGR)},
      {OBJLIB_ASYNC, 0, Nest(AIOMGR_ERROR_ASYNC, KESTOR_IOMGR)},
      // A nested file status: "no space" becomes plain NOSPACE.
      {Obj(OBJLIB_FILEIO, FILEIO_NO_SPACE), 0, KESTOR_NOSPACE},
      {Obj(OBJLIB_FILEIO, FILEIO_FILE_TOO_BIG), 0, (FILEIO_FILE_TOO_BIG << 12) | KESTOR_FILEIO},
      {Obj(OBJLIB_FILEIO, FILEIO_ERROR), 0, kFileIOGeneric},
      {Obj(OBJLIB_FILEIO, FILEIO_ERROR), ERROR_FILE_NOT_FOUND, KESTOR_FILENOTFOUND},
      {Obj(OBJLIB_SYSTEM, ERROR_ACCESS_DENIED), 0, (ERROR_ACCESS_DENIED << 16) | KESTOR_SYSTEM},
      {Obj(OBJLIB_SYSTEM, ERROR_FILE_EXISTS), 0, KESTOR_FILEEXISTS},
      {Obj(OBJLIB_SYSTEM, 0), 0, kFileIOGeneric},
      {OBJLIB_READONLY, 0, KESTOR_RDONLY},
      {OBJLIB_INVALID, 0, KESTOR_INVAL},
      {OBJLIB_UNSUPPORTED, 0, KESTOR_UNSUPPORTEDFEATURE},
      {OBJLIB_CANCELLED, 0, KESTOR_CANCELLED},
      {OBJLIB_SNAPSHOT_ASYNC, 0, KESTOR_ASYNC},
      {OBJLIB_TOOMANY_SNAPSHOTS, 0, Nest(KESTOR_SNAPSHOT_TOOMANY_SNAPSHOTS, KESTOR_SNAPSHOT)},
      {OBJLIB_INCOMPATIBLE_OBJECT, 0, KESTOR_UNSUPPORTEDDEVICE},
      {OBJLIB_INVALID_POLICY, 0, KESTOR_INVALID_POLICY},
      // Everything else nests the whole value, shifted by 8 and cut to 32 bits.
      {OBJLIB_READEOF, 0, Nest(OBJLIB_READEOF, KESTOR_OBJLIB)},
      {OBJLIB_UNINIT, 0, Nest(OBJLIB_UNINIT, KESTOR_OBJLIB)},
      {Obj(OBJLIB_ENCFILE, 7), 0, Nest(0x70003, KESTOR_OBJLIB)},
      {Obj(OBJLIB_FIRST_COUNTED_TYPE, 0xABCDEF), 0, 0xEF000000u | Nest(28, KESTOR_OBJLIB)},
  };
  // In the last row the composite is 0xABCDEF001C, since the type is 28 or 0x1C. Shifted by 8 and
  // cut to 32 bits it becomes 0xEF001C00, so just the low 8 bits of the detail survive.
  ExpectConversions(kCases, Kestor_ObjLibErrorToKestor, KESTOR_OBJLIB);
}

/* The lower libraries' own normalising of a failed call that left the last error 0. */
TEST(KestorError, FailureWithLastErrorZeroStaysAFailureThroughEveryLayer) {
  // With no last error to nest, the makers below keep FILEIO_ERROR itself as the detail. That
  // detail is what lets the converters still see a failure.
  SetLastError(0);
  AIOMgrError aio = AIOMgr_MakeErrorFromFileIO(FILEIO_ERROR);
  ObjLibError obj = ObjLib_MakeErrorFromFileIO(FILEIO_ERROR);
  ObjLibError objOverAio = ObjLib_MakeError(OBJLIB_AIOMGR, aio);
  EXPECT_EQ(aio, Aio(AIOMGR_ERROR_FILEIO, FILEIO_ERROR));
  EXPECT_EQ(obj, Obj(OBJLIB_FILEIO, FILEIO_ERROR));
  // Wrapping the I/O manager's file failure gives the same value as making it from the file status
  // directly: the wrapper takes over the inner file status and does not nest the composite.
  EXPECT_EQ(objOverAio, obj);
  EXPECT_EQ(Kestor_IoMgrErrorToKestor(aio), kFileIOGeneric);
  EXPECT_EQ(Kestor_ObjLibErrorToKestor(obj), kFileIOGeneric);
  EXPECT_EQ(Kestor_FileIOErrorToKestor(FILEIO_ERROR), kFileIOGeneric);
  // The plain conversions of 0 stay success.
  EXPECT_EQ(Kestor_Win32ErrorToKestor(0), KESTOR_SUCCESS);
  // The maker, given error 0, yields a value that converts to success, unlike the raw
  // Obj(OBJLIB_SYSTEM, 0) of the table above. The guard against a lost last error thus applies to
  // failed calls and not to an explicit 0.
  EXPECT_EQ(Kestor_ObjLibErrorToKestor(ObjLib_MakeError(OBJLIB_SYSTEM, 0)), KESTOR_SUCCESS);
  EXPECT_EQ(Kestor_IoMgrErrorToKestor(AIOMgr_MakeError(AIOMGR_ERROR_OS, 0)), KESTOR_SUCCESS);
}

TEST(KestorError, NestedIoManagerAndObjectLibraryTexts) {
  struct Case {
    KestorError error;
    const char *message;
  };
  const Case kCases[] = {
      {Nest(AIOMGR_ERROR_EOF, KESTOR_IOMGR),
       MSG_MAGIC "(msg.aiomgr.endoffile)Read beyond the end of file"},
      {Nest(AIOMGR_ERROR_SECTORCHECK, KESTOR_IOMGR),
       MSG_MAGIC "(msg.aiomgr.sectorcheck)Disk sector size check failed"},
      {Nest(OBJLIB_READEOF, KESTOR_OBJLIB),
       MSG_MAGIC "(msg.objlib.readeof)Read beyond end of object"},
      {Nest(OBJLIB_UNINIT, KESTOR_OBJLIB),
       MSG_MAGIC "(msg.objlib.uninit)Object library has not been initialized"},
      {Kestor_ObjLibErrorToKestor(Obj(OBJLIB_AIOMGR, Aio(AIOMGR_ERROR_CORRUPT, 0))),
       MSG_MAGIC "(msg.aiomgr.corrupt)Data corruption detected"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.error);
    EXPECT_STREQ(Kestor_Err2MsgString(c.error), c.message);
    // Kestor_ErrorText gives the same message without the magic and the id in parentheses, so for
    // the first row just "Read beyond the end of file".
    EXPECT_STREQ(Kestor_ErrorText(c.error), MsgFmt_TextAfterId(c.message));
  }
}

// Walks all codes below FILTLIB_ERROR_COUNT, so a code added to the filter library is checked here
// without a new row. It is then expected to nest unless kMapped lists it.
TEST(KestorError, FilterLibraryConversionCoversEveryCode) {
  struct Mapped {
    uint32_t code;
    KestorError converted;
  };
  const Mapped kMapped[] = {
      {FILTLIB_SUCCESS, KESTOR_SUCCESS},
      {FILTLIB_BAD_PARAM, KESTOR_INVAL},
      {FILTLIB_ASYNC, KESTOR_ASYNC},
      {FILTLIB_NO_IO, KESTOR_NOIO},
      {FILTLIB_READ_ONLY, KESTOR_RDONLY},
      {FILTLIB_NO_SPACE, KESTOR_NOSPACE},
      {FILTLIB_OUT_OF_RANGE, KESTOR_OUTOFRANGE},
      {FILTLIB_INVALID_DISK, KESTOR_INVALIDDISK},
      {FILTLIB_NOT_SUPPORTED, KESTOR_UNSUPPORTEDFEATURE},
      {FILTLIB_CANCELLED, KESTOR_CANCELLED},
      {FILTLIB_ALREADY_EXISTS, KESTOR_FILEEXISTS},
      {FILTLIB_BUSY, KESTOR_BUSY},
      {FILTLIB_NO_ACCESS, KESTOR_NOPERMISSION},
  };
  for (uint32_t code = 0; code < FILTLIB_ERROR_COUNT; code++) {
    SCOPED_TRACE(code);
    // Reaching the end of the table means that the code has no plain counterpart, which selects
    // the nested branch below.
    const Mapped *mapped = std::find_if(std::begin(kMapped), std::end(kMapped),
                                        [code](const Mapped &m) { return m.code == code; });
    KestorError converted = Kestor_FiltLibErrorToKestor(code);
    if (mapped != std::end(kMapped)) {
      EXPECT_EQ(converted, mapped->converted);
    } else {
      EXPECT_EQ(converted, Nest(code, KESTOR_FILTLIB));
      // The nested code serves as the index into the filter library's own texts.
      EXPECT_STREQ(Kestor_Err2MsgString(converted), FILTLIB_ERROR_TEXTS[code]);
    }
    // rfind with position 0 can match only at the start, so this tests that the message begins
    // with the filter library's id prefix.
    EXPECT_EQ(std::string(FiltLib_ErrorMessage(code)).rfind(MSG_MAGIC "(msg.iofilter.", 0), 0u);
  }
  // The magic is spelled out here, which pins the value of MSG_MAGIC; the other checks use the
  // macro and would follow a change of it.
  EXPECT_STREQ(FiltLib_ErrorMessage(FILTLIB_SUCCESS),
               "@&!*@*@(msg.iofilter.success)Operation successful");
  // The first code past the end must stop the program. gtest runs the statement in a child
  // process, so the test itself goes on.
  EXPECT_DEATH(Kestor_FiltLibErrorToKestor(FILTLIB_ERROR_COUNT),
               "NOT_REACHED lib/kestor/kestorError:");
  // Cut to 32 bits, -1 becomes 0xFFFFFFFF, which is also far past the last code.
  EXPECT_DEATH(Kestor_ComposeError(KESTOR_FILTLIB, -1), "NOT_REACHED lib/kestor/kestorError:");
  EXPECT_DEATH(FiltLib_ErrorMessage(FILTLIB_ERROR_COUNT), "NOT_REACHED lib/kestor/kestorError:");
}

TEST(KestorError, ChangeTrackerAndPluginConversion) {
  EXPECT_EQ(Kestor_ChangeTrackErrorToKestor(0), KESTOR_SUCCESS);
  EXPECT_EQ(Kestor_ChangeTrackErrorToKestor(9), Nest(9, KESTOR_CHANGETRACK));
  EXPECT_EQ(Kestor_PluginErrorToKestor(QEL_OK), KESTOR_SUCCESS);
  EXPECT_EQ(Kestor_PluginErrorToKestor(QEL_E_OBJECT_NOT_FOUND),
            Nest(QEL_E_OBJECT_NOT_FOUND, KESTOR_PLUGIN));
  // Only the low 16 bits travel: a code above them may even land on another row.
  EXPECT_EQ(Kestor_PluginErrorToKestor(0x7000019ull), Nest(0x19, KESTOR_PLUGIN));
  // Success is decided on the whole value. The low 16 bits of 0x10000 are 0, yet the result is a
  // plugin failure that nests 0, not KESTOR_SUCCESS.
  EXPECT_EQ(Kestor_PluginErrorToKestor(0x10000ull), Nest(0, KESTOR_PLUGIN));
}

/* The lower library's own text of the nested error, message id included. */
TEST(KestorError, TextFollowsTheNestingDownToTheLowerLibrary) {
  struct Case {
    KestorError error;
    const char *message;
  };
  // Several libraries have a pair of rows at the end of their range: NBD 20 is the last code with
  // a text and 21 gets the invalid text, and likewise 13 and 14 for the third-party library and 22
  // and 23 for the change tracker.
  const Case kCases[] = {
      {(FILEIO_EOF << 12) | KESTOR_FILEIO, FileIO_MsgError(FILEIO_EOF)},
      {Nest(CRYPTO_ERROR_BAD_PASSWORD, KESTOR_CRYPTO),
       CryptoError_ToMsg(CRYPTO_ERROR_BAD_PASSWORD)},
      {Nest(99, KESTOR_CRYPTO), CryptoError_ToMsg(static_cast<CryptoError>(99))},
      {Nest(KEYSAFE_ERROR_NEED_KEY, KESTOR_KEYSAFE), KeySafeError_ToMsg(KEYSAFE_ERROR_NEED_KEY)},
      {Nest(FILTLIB_STUN_ERROR, KESTOR_FILTLIB), MSG_MAGIC "(msg.iofilter.stunError)Stun required"},
      {Nest(5, KESTOR_NBD), MSG_MAGIC "(msg.nbd.NBD_ERR_MALFORMED_NAME)NBD_ERR_MALFORMED_NAME"},
      {Nest(20, KESTOR_NBD), MSG_MAGIC "(msg.nbd.NBD_ERR_ASYNC)NBD_ERR_ASYNC"},
      {Nest(21, KESTOR_NBD), MSG_MAGIC "(msg.nbd.invalid)invalid NBD error code"},
      {Nest(0, KESTOR_THIRDPARTY),
       MSG_MAGIC "(msg.v2iutil.SUCCESS)The operation completed successfully"},
      {Nest(13, KESTOR_THIRDPARTY),
       MSG_MAGIC "(msg.v2iutil.DLL_VERSION_ERROR)Could not determine DLL version"},
      {Nest(14, KESTOR_THIRDPARTY), "invalid V2IErr"},
      {Nest(9, KESTOR_CHANGETRACK),
       MSG_MAGIC "(msg.changetracker.IO)I/O error accessing change tracking file"},
      {Nest(22, KESTOR_CHANGETRACK),
       MSG_MAGIC "(msg.changetracker.INVALIDSIZE)Nonmatching disk size"},
      {Nest(23, KESTOR_CHANGETRACK),
       MSG_MAGIC "(msg.changetracker.invalid)Invalid change tracker error code"},
      {Nest(QEL_E_OBJECT_NOT_FOUND, KESTOR_PLUGIN), QelErrTable_MessageString(25)},
      {Nest(0x10019, KESTOR_PLUGIN), QelErrTable_MessageString(25)},  // taken as 16 bits
      {Nest(KESTOR_SNAPSHOT_TOOMANY_LEVELS, KESTOR_SNAPSHOT),
       MSG_MAGIC "(msg.kestorSnapshot.TOOMANY_LEVELS)The number of snapshot levels has exceeded "
                 "supported limits"},
      {Nest(KESTOR_SNAPSHOT_TOOMANY_SNAPSHOTS, KESTOR_SNAPSHOT),
       MSG_MAGIC "(msg.kestorSnapshot.TOOMANY_SNAPSHOTS)The number of snapshots for this file has "
                 "exceeded supported limits"},
      {Nest(5, KESTOR_SNAPSHOT), MSG_MAGIC "(msg.kestorSnapshot.LAST)Invalid snapshot error"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.error);
    EXPECT_STREQ(Kestor_Err2MsgString(c.error), c.message);
    // Null when the text has no message id, as with "invalid V2IErr". Kestor_ErrorText then has to
    // return the message unchanged.
    const char *afterId = MsgFmt_TextAfterId(c.message);
    EXPECT_STREQ(Kestor_ErrorText(c.error), afterId != nullptr ? afterId : c.message);
  }
}

TEST(KestorError, OperatingSystemTextHasNoMessageIdAndIsReturnedAsItIs) {
  const KestorError error = Kestor_ComposeError(KESTOR_SYSTEM, ERROR_ACCESS_DENIED);
  const char *osText = Err_CodeToText(ERROR_ACCESS_DENIED);
  // The precondition of this test: a text with an id would have its front part cut off, and the
  // last comparison could not hold.
  ASSERT_EQ(MsgFmt_TextAfterId(osText), nullptr);
  // These compare addresses, not contents, so both functions must hand on the system text's own
  // pointer and not a copy.
  EXPECT_EQ(Kestor_Err2MsgString(error), osText);
  EXPECT_EQ(Kestor_ErrorText(error), osText);
}

// Codes that do not nest take their text from the low byte alone. 0xFFFFFF00 has the low byte 0
// and so reads as success, and a stray 7 above KESTOR_INVAL changes nothing.
TEST(KestorError, CodeTableTextsIgnoreTheUpperBits) {
  struct Case {
    KestorError error;
    const char *message;
  };
  const Case kCases[] = {
      {KESTOR_SUCCESS, MSG_MAGIC "(msg.kestor.SUCCESS)The operation completed successfully"},
      {0xFFFFFF00u, MSG_MAGIC "(msg.kestor.SUCCESS)The operation completed successfully"},
      {KESTOR_INVAL, MSG_MAGIC "(msg.kestor.INVAL)One of the parameters supplied is invalid"},
      {Nest(7, KESTOR_INVAL),
       MSG_MAGIC "(msg.kestor.INVAL)One of the parameters supplied is invalid"},
      {KESTOR_ASYNC, MSG_MAGIC "(msg.kestor.ASYNC)Operation completes asynchronously"},
      {KESTOR_OBJ_HOSTEDIO_REQUIRED,
       MSG_MAGIC "(msg.kestor.OBJ_HOSTEDIO_REQUIRED)The object can only be reached through "
                 "hosted I/O"},
      {KESTOR_X_FS,
       MSG_MAGIC "(msg.kestor.X_FS)Operation across different filesystems or volumes is "
                 "invalid."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.error);
    EXPECT_STREQ(Kestor_Err2MsgString(c.error), c.message);
  }
  EXPECT_STREQ(Kestor_ErrorText(KESTOR_INVAL), "One of the parameters supplied is invalid");
}

TEST(KestorError, EveryCodeHasAMessageOfItsOwnRow) {
  // Left out of the loop because their text comes from the library they nest and would not carry
  // the msg.kestor id checked below. A new nesting code has to be added here.
  const uint32_t kNesting[] = {KESTOR_IOMGR,      KESTOR_FILEIO,      KESTOR_SYSTEM,
                               KESTOR_CRYPTO,     KESTOR_KEYSAFE,     KESTOR_NBD,
                               KESTOR_THIRDPARTY, KESTOR_CHANGETRACK, KESTOR_PLUGIN,
                               KESTOR_SNAPSHOT,   KESTOR_OBJLIB,      KESTOR_FILTLIB};
  for (uint32_t code = 0; code < KESTOR_ERROR_COUNT; code++) {
    if (std::find(std::begin(kNesting), std::end(kNesting), code) != std::end(kNesting)) {
      continue;
    }
    SCOPED_TRACE(code);
    const char *message = Kestor_Err2MsgString(code);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(std::string(message).rfind(MSG_MAGIC "(msg.kestor.", 0), 0u);
    ASSERT_NE(Kestor_ErrorText(code), nullptr);
    EXPECT_GT(strlen(Kestor_ErrorText(code)), 0u);
    // A code whose row is missing would fall back to this text, which also passes the prefix and
    // length checks above.
    EXPECT_STRNE(Kestor_ErrorText(code), "Invalid Kestor error");
  }
}

TEST(KestorError, CodeOutsideTheTableGivesTheInvalidTextAndOneLogLine) {
  LogLines_Attach();
  const std::string kLine = "KESTOR-LIB_ERROR   : Err2MsgString: invalid KestorError: ";
  struct Case {
    KestorError error;
    const char *hex;
  };
  // The table has 0x51 codes, so KESTOR_ERROR_COUNT is the first one outside it. For 0x12345FF the
  // low byte 0xFF is out of range, while the log line shows the whole value.
  const Case kCases[] = {
      {200, "0xc8\n"}, {KESTOR_ERROR_COUNT, "0x51\n"}, {0x12345FF, "0x12345ff\n"}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.hex);
    // Counted before and after, since the same line may already be in the log from an earlier
    // call.
    int before = LogLines_Count(kLine + c.hex);
    EXPECT_STREQ(Kestor_Err2MsgString(c.error),
                 MSG_MAGIC "(msg.kestor.invalid)Invalid Kestor error");
    // Checked before Kestor_ErrorText runs on the same error, so anything that call logs is not
    // counted.
    EXPECT_EQ(LogLines_Count(kLine + c.hex), before + 1);
    EXPECT_STREQ(Kestor_ErrorText(c.error), "Invalid Kestor error");
  }
}

/* A plain file opened through the object library, for the file faults of the stand-in. */
class KestorErrorFaultTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    // The library starts after the base fixture has prepared its directories and, in TearDown(),
    // is shut down before they are given up.
    ASSERT_TRUE(ObjLib_Init());
    WriteScratch("data", std::string(4096, 'd'));
    // The same spelling of the path is used for the open and in the fault line, which names the
    // file the fault is meant for.
    path_ = WinScratch() + "\\data";
  }
  void TearDown() override {
    EXPECT_EQ(ObjLib_Exit(), OBJLIB_SUCCESS);
    StateDirTest::TearDown();
  }
  // Opens the existing file for reading and writing through the named I/O manager, so that the
  // read, write and set-length faults can be tried on one kind of handle.
  ObjLibError Open(const char *mgr, ObjLibHandle *handle) const {
    ObjLibOpenParams params = {};
    params.objectID = path_.c_str();
    params.flags = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
    params.openAction = FILEIO_OPEN;
    params.ioMgrName = mgr;
    return ObjLib_Open(&params, handle);
  }

  std::string path_;
};

// Runs each fault through both I/O managers and expects the same KestorError from them. Every
// operation has a row with a last error of 0, which must come out as the generic file failure.
TEST_F(KestorErrorFaultTest, EachInjectedFileFaultIsAFailureOfTheDiskLibrary) {
  constexpr uint32_t kIoDevice = 1117;
  struct Case {
    const char *op;
    uint32_t error;
    KestorError expected;
  };
  /* A last error of 0 is what a failed call may leave behind: still a failure, never success. */
  const Case kCases[] = {
      {"read", 23, (23u << 16) | KESTOR_SYSTEM},
      {"read", 0, kFileIOGeneric},
      {"write", ERROR_DISK_FULL, KESTOR_NOSPACE},
      {"write", 0, kFileIOGeneric},
      {"flush", ERROR_ACCESS_DENIED, (ERROR_ACCESS_DENIED << 16) | KESTOR_SYSTEM},
      {"flush", 0, kFileIOGeneric},
      {"setlength", ERROR_DISK_FULL, KESTOR_NOSPACE},
      {"setlength", 0, kFileIOGeneric},
      {"close", ERROR_INVALID_HANDLE, (ERROR_INVALID_HANDLE << 16) | KESTOR_SYSTEM},
      {"close", 0, kFileIOGeneric},
      {"control", kIoDevice, (kIoDevice << 16) | KESTOR_SYSTEM},
      {"control", 0, kFileIOGeneric},
  };
  for (const char *mgr : {"Simple", "Unbuf"}) {
    for (const Case &c : kCases) {
      SCOPED_TRACE(std::string(mgr) + " " + c.op + " " + std::to_string(c.error));
      ObjLibHandle handle = 0;
      ASSERT_EQ(Open(mgr, &handle), OBJLIB_SUCCESS);
      // The fault is armed after the open has succeeded. A line holds the operation, the error and
      // the path, for example "read 23" followed by the path of the data file.
      ASSERT_TRUE(StandIn_WriteState(
          "faults", std::string(c.op) + " " + std::to_string(c.error) + " " + path_ + "\n"));
      // The handle goes in by address because an operation such as close may clear it; the check
      // for 0 below relies on that.
      ObjLibError result = ObjLibFaultOp_Run(c.op, &handle);
      // Checked on the object library's own result first, so a failure lost below the Kestor
      // converter is told apart from one lost inside it.
      EXPECT_FALSE(ObjLib_IsSuccess(result));
      EXPECT_EQ(Kestor_ObjLibErrorToKestor(result), c.expected);
      EXPECT_EQ(Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(result)), c.expected);
      // Each round opens its own handle, so one that survived the fault is closed here; the final
      // ObjLib_Exit is expected to succeed.
      if (handle != 0) {
        EXPECT_EQ(ObjLib_Close(&handle), OBJLIB_SUCCESS);
      }
    }
  }
}

}  // namespace
