/*
 * Thread numbers and names. Every thread that logs gets a small, reusable number (the lowest one
 * whose former owner has ended, else the next new one) and the name "vthread-%u", kept in
 * thread-local storage, which ends with the thread.
 */
#pragma once

#include <cstdint>

struct VThreadRecord {
  uint32_t vthreadId;
  char name[32];
};

uint32_t VThreadBase_SelfId();
VThreadRecord *VThreadBase_SelfRecord();
/* The calling thread's name; "host-<thread id>" while another request is assigning a record. */
const char *VThreadBase_SelfName();
/* Gives the calling thread a number and a record. */
void VThreadBase_Assign();
/* Installs the record for the calling thread; false (and a log line) when it already has one. */
bool VThreadBase_SetRecord(VThreadRecord *record);
