/*
 * The change tracker's result codes and their texts. They live in the error model's leaf library
 * so that the disk library's text lookup can follow a nested CHANGETRACK error down to them
 * without linking the tracker itself.
 */
#pragma once

#include <cstdint>

enum ChangeTrackerError : uint32_t {
  CHANGETRACKER_OK = 0,
  CHANGETRACKER_ALREADYTRACKING = 1,
  CHANGETRACKER_NOTRACKING = 2,
  CHANGETRACKER_NOMEM = 3,
  CHANGETRACKER_MAPTOOBIG = 4,
  CHANGETRACKER_INVALIDUUID = 5,
  CHANGETRACKER_INVALIDEPOCH = 6,
  CHANGETRACKER_PASTEND = 7,
  CHANGETRACKER_NOTOPEN = 8,
  CHANGETRACKER_IO = 9,
  CHANGETRACKER_CTKUNLINK = 10,
  CHANGETRACKER_INVALIDRANGE = 11,
  CHANGETRACKER_INVSIGNATURE = 12,
  CHANGETRACKER_UNKNOWNVERSION = 13,
  CHANGETRACKER_NEEDREINIT = 14,
  CHANGETRACKER_FILEEXISTS = 15,
  CHANGETRACKER_RENAME = 16,
  CHANGETRACKER_NOATTACH = 17,
  CHANGETRACKER_NEEDRESIZE = 18,
  CHANGETRACKER_NOFILTER = 19,
  CHANGETRACKER_ERRFILTER = 20,
  CHANGETRACKER_LEGACYDISK = 21,
  CHANGETRACKER_INVALIDSIZE = 22,
};
constexpr uint32_t CHANGETRACKER_ERROR_COUNT = 23;

/* The message of a code, message id ("msg.changetracker." and the name) included; a code of 23
 * or more gives the "invalid" message. Static text. */
const char *ChangeTracker_ErrorText(uint32_t code);
/* The same text without its message id. */
const char *ChangeTracker_ErrorMsg(uint32_t code);
