/*
 * Extent tests: a scratch directory with the object library started, every log line recorded,
 * and a completion record that a test waits on while the extent's I/O finishes on any thread.
 */
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "kestor/extent.h"
#include "kestor/kestorCompletion.h"
#include "objLibScratchTest.h"
#include "support/logLines.h"

/* A completion record that counts its callbacks and lets the test wait for the first. */
struct WaitedCompletion {
  KestorCompletion record;
  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;
  KestorError error = 0;

  explicit WaitedCompletion(uint64_t bytes) { KestorCompletion_Init(&record, bytes, Done, this); }
  static void Done(void *data, KestorError error) {
    WaitedCompletion *self = static_cast<WaitedCompletion *>(data);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->calls++;
    self->error = error;
    self->cv.notify_all();
  }
  KestorError Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [this] { return calls > 0; });
    return error;
  }
};

/* A new vector of one sector-aligned buffer (released by whoever takes it over). */
inline IOVec *ExtentTest_NewRange(int64_t start, int64_t sectors, void *buffer, bool read) {
  IOVec *vec = IOVec_New(1);
  vec->startSector = start;
  vec->numSectors = sectors;
  vec->numBytes = static_cast<uint64_t>(sectors) * 512;
  vec->numEntries = 1;
  vec->read = read;
  vec->entries[0] = {buffer, vec->numBytes};
  return vec;
}

/* Reads or writes through the table's RWv and waits for the request's one callback. */
inline KestorError ExtentTest_Transfer(ExtentHeader *extent, int64_t start, int64_t sectors,
                                       void *buffer, bool read) {
  WaitedCompletion done(static_cast<uint64_t>(sectors) * 512);
  KestorError result =
      extent->interface->RWv(extent, nullptr, nullptr,
                             ExtentTest_NewRange(start, sectors, buffer, read), &done.record,
                             nullptr, 0);
  EXPECT_EQ(result, KESTOR_ASYNC);
  KestorError error = done.Wait();
  EXPECT_EQ(done.calls, 1);
  return error;
}

class ExtentTest : public ObjLibScratchTest {
 protected:
  static IOVec *NewRange(int64_t start, int64_t sectors, void *buffer, bool read) {
    return ExtentTest_NewRange(start, sectors, buffer, read);
  }
  static KestorError Transfer(ExtentHeader *extent, int64_t start, int64_t sectors, void *buffer,
                              bool read) {
    return ExtentTest_Transfer(extent, start, sectors, buffer, read);
  }
};
