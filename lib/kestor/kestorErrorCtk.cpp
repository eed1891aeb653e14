/*
 * The change tracker's texts.
 */
#include "kestor/changeTrackerError.h"

#include <iterator>

#include "misc/msgfmt.h"

#include "win32/winCrtPoison.h"

namespace {

// Turns a change tracker error code into static text through a table that the code indexes
// directly. One lookup returns the message with its id prefix and answers a code past the table
// with a fixed text; the other builds on it and skips the prefix. The strings are literals, so
// callers may keep the pointers but must not free them.
#define CTK_MSG(name, text) MSG_MAGIC "(msg.changetracker." #name ")" text

// The position is the code, so a text must stand at the index equal to its value. An entry left
// out would still compile: the later texts would shift and the last slot would be a null pointer.
const char *const kChangeTrackMessages[CHANGETRACKER_ERROR_COUNT] = {
    CTK_MSG(OK, "Change tracking encountered no errors"),
    CTK_MSG(ALREADYTRACKING, "Change tracking is already active for this disk"),
    CTK_MSG(NOTRACKING, "Change tracking is not active for this disk"),
    CTK_MSG(NOMEM, "Not enough memory for change tracking"),
    CTK_MSG(MAPTOOBIG, "The size of the track map exceeds the maximum limit"),
    CTK_MSG(INVALIDUUID, "Nonmatching change UUID"),
    CTK_MSG(INVALIDEPOCH, "Unknown change epoch"),
    CTK_MSG(PASTEND, "Attempted to map past end of disk"),
    CTK_MSG(NOTOPEN, "Could not open or create change tracking file"),
    CTK_MSG(IO, "I/O error accessing change tracking file"),
    CTK_MSG(CTKUNLINK, "Could not delete change tracking file"),
    CTK_MSG(INVALIDRANGE, "Invalid change tracking range "),
    CTK_MSG(INVSIGNATURE, "Invalid signature in change tracking file"),
    CTK_MSG(UNKNOWNVERSION, "Unknown change tracking version"),
    CTK_MSG(NEEDREINIT, "Change tracking invalid or disk in use"),
    CTK_MSG(FILEEXISTS, "Change tracking target file already exists"),
    CTK_MSG(RENAME, "Could not rename change tracking file"),
    CTK_MSG(NOATTACH, "Attach is not permitted"),
    CTK_MSG(NEEDRESIZE, "Change tracking size mismatch on read only disk"),
    CTK_MSG(NOFILTER, "Quarli tracking filter not available"),
    CTK_MSG(ERRFILTER, "Quarli tracking filter failed"),
    CTK_MSG(LEGACYDISK, "Change tracking not supported on this disk type"),
    CTK_MSG(INVALIDSIZE, "Nonmatching disk size"),
};

}  // namespace

const char *ChangeTracker_ErrorText(uint32_t code) {
  return code < std::size(kChangeTrackMessages)
             ? kChangeTrackMessages[code]
             : CTK_MSG(invalid, "Invalid change tracker error code");
}

// For code 3 this gives "Not enough memory for change tracking", without the id in front.
const char *ChangeTracker_ErrorMsg(uint32_t code) {
  const char *text = ChangeTracker_ErrorText(code);
  const char *afterId = MsgFmt_TextAfterId(text);
  // A text in which no id is found is returned whole, so the result is not null for that reason.
  return afterId != nullptr ? afterId : text;
}
