/* The object-descriptor NFC file type over the object library's file back end: objects created,
 * streamed in and out, the open rules and their errors, positioned I/O and clones. */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "nfcFileTest.h"
#include "nfclib/nfcFile.h"
#include "objlib/objLib.h"

namespace {

const NfcFileOps &Obj() {
  return nfcFileObjDescOps;
}

// The pattern depends only on position and seed: with seed 3, byte 0 is 3 >> 2 = 0 and byte 1 is
// 100 >> 2 = 25. It repeats every 1024 bytes, and 70000 is no multiple of that, so a piece written
// at the wrong multiple of 70000 does not match.
std::string Bytes(size_t count, uint32_t seed) {
  std::string out(count, '\0');
  for (size_t i = 0; i < count; i++) {
    out[i] = static_cast<char>((i * 97 + seed) >> 2);
  }
  return out;
}

class NfcFileObjDescTest : public NfcFileTest {
 protected:
  // The base fixture is set up first and torn down last, so the object library starts and stops
  // while the base fixture is in place.
  void SetUp() override {
    NfcFileTest::SetUp();
    ASSERT_TRUE(ObjLib_Init());
  }
  void TearDown() override {
    ObjLib_Exit();
    NfcFileTest::TearDown();
  }
  // Fills in allocation type 1, which creation accepts; the failure test replaces it with 2 to
  // provoke an error. Size 0 is the default for opens that announce no size.
  NfcFileOpenParams Params(bool writeSide, uint64_t flags = 0, uint64_t size = 0) {
    NfcFileOpenParams params = {};
    params.writeSide = writeSide;
    params.flags = flags;
    params.size = size;
    params.allocType = 1;
    return params;
  }
  // Takes the parameters by value, so a test can reuse one set. The null argument means that the
  // stored name is not asked for.
  NfcErr Open(const std::string &name, NfcFileOpenParams params, void **handle,
              uint64_t *error = nullptr) {
    return Obj().openFile(Path(name).c_str(), &params, handle, nullptr, error);
  }
};

TEST_F(NfcFileObjDescTest, AnObjectIsCreatedStreamedInAndReadBack) {
  std::string content = Bytes(200000, 3);
  void *target = nullptr;
  ASSERT_EQ(Open("obj.bin", Params(true, 0, content.size()), &target), NFC_SUCCESS);
  // Writes 70000, 70000 and 60000 bytes. No offset is passed, so the handle has to advance its own
  // position, and after the last piece progress must be 100.
  for (size_t at = 0; at < content.size(); at += 70000) {
    size_t piece = std::min<size_t>(70000, content.size() - at);
    EXPECT_EQ(Obj().write(target, content.data() + at, piece, nullptr),
              static_cast<int64_t>(piece));
  }
  EXPECT_EQ(Obj().progress(target), 100);
  EXPECT_EQ(Obj().sync(target, nullptr), NFC_SUCCESS);
  EXPECT_EQ(Obj().close(target, nullptr), NFC_SUCCESS);
  EXPECT_TRUE(ReadScratch("obj.bin") == content);

  void *source = nullptr;
  ASSERT_EQ(Open("obj.bin", Params(false), &source), NFC_SUCCESS);
  uint64_t size = 0;
  EXPECT_EQ(Obj().size(source, &size, nullptr, nullptr), NFC_SUCCESS);
  EXPECT_EQ(size, content.size());
  std::string back;
  std::vector<char> buffer(65536);
  // Three full reads give 196608 bytes and the fourth the remaining 3392; the next returns 0 and
  // ends the loop. A negative result ends it too and then shows up as missing content below.
  for (int64_t got; (got = Obj().read(source, buffer.data(), buffer.size())) > 0;) {
    back.append(buffer.data(), static_cast<size_t>(got));
  }
  EXPECT_TRUE(back == content);  // and never past the size
  EXPECT_EQ(Obj().close(source, nullptr), NFC_SUCCESS);
  EXPECT_EQ(Obj().remove(Path("obj.bin").c_str(), nullptr), NFC_SUCCESS);
  EXPECT_EQ(ReadScratch("obj.bin"), "");
}

TEST_F(NfcFileObjDescTest, OpenAndCreateFailuresCarryTheObjectLibrarysError) {
  WriteScratch("there.bin", "old");
  struct Case {
    const char *name;
    NfcFileOpenParams params;
    NfcErr result;
  };
  NfcFileOpenParams badAllocation = Params(true);
  badAllocation.allocType = 2;
  // The order matters: the first row needs there.bin to exist and be refused, and the last one
  // replaces it with an empty object.
  const Case kCases[] = {
      {"there.bin", Params(true), NFC_PATH_EXISTS},
      {"missing.bin", Params(false), NFC_FILE_MISSING},
      {"new.bin", badAllocation, NFC_INVALID_ARGUMENT},
      {"there.bin", Params(true, NFC_CONV_OVERWRITE), NFC_SUCCESS},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    void *handle = nullptr;
    uint64_t error = 0;
    EXPECT_EQ(Open(c.name, c.params, &handle, &error), c.result);
    if (c.result == NFC_SUCCESS) {
      EXPECT_EQ(error, 0u);
      EXPECT_EQ(Obj().close(handle, nullptr), NFC_SUCCESS);
    } else if (c.result == NFC_INVALID_ARGUMENT) {
      // This failure is compared as one whole number, while the failures below are taken apart
      // byte by byte: the low byte names the error's domain and the next one holds its code.
      EXPECT_EQ(error, 2333u);
      EXPECT_TRUE(LogLines_Mention("Invalid allocation type specified"));
    } else {
      EXPECT_EQ(error & 0xff, static_cast<uint64_t>(NFC_OBJECT_ERROR));
      EXPECT_EQ(error >> 8 & 0xff, 2u);  // the object library's file code
      EXPECT_NE(Obj().errorText(error), nullptr);
    }
  }
  EXPECT_EQ(ReadScratch("there.bin"), "");  // replaced
}

/* Results of positioned transfers, from any thread. */
struct Done {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<NfcErr> results;
  static void Record(void *data, NfcErr result, uint64_t) {
    auto *self = static_cast<Done *>(data);
    // The callback may run on another thread, so the list changes only under the lock. Notifying
    // while still holding it means that WaitFor cannot return before notify_all is finished.
    std::lock_guard<std::mutex> hold(self->lock);
    self->results.push_back(result);
    self->cv.notify_all();
  }
  // Waits for a total count, not for the next event, so a result that arrived before the call is
  // not missed and a spurious wakeup does no harm.
  void WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(lock);
    cv.wait(hold, [&] { return results.size() >= count; });
  }
};

TEST_F(NfcFileObjDescTest, PositionedTransfersAndClones) {
  WriteScratch("p.bin", std::string(8192, 'a'));
  uint64_t rawFlags = 0x3;  // read and write, open existing
  NfcFileOpenParams params = Params(false);
  // The raw flags decide the access: writeSide is false here, yet the pwrite below succeeds. The
  // pointer refers to a local variable, which has to exist while openFile runs.
  params.openArg = &rawFlags;
  void *handle = nullptr;
  ASSERT_EQ(Open("p.bin", params, &handle), NFC_SUCCESS);
  EXPECT_TRUE(LogLines_Mention("Using RAW file open flags (access=3 action=0)"));
  Done done;
  std::string data(4096, 'w');
  Obj().pwrite(handle, data.data(), data.size(), 4096, Done::Record, &done);
  // The read must not start before the write is done, or it could see the old bytes. The buffers
  // also have to stay alive until Record has run.
  done.WaitFor(1);
  std::string back(4096, '\0');
  Obj().pread(handle, back.data(), back.size(), 4096, Done::Record, &done);
  done.WaitFor(2);
  EXPECT_EQ(done.results, (std::vector<NfcErr>{NFC_SUCCESS, NFC_SUCCESS}));
  EXPECT_EQ(back, data);

  NfcFileOpenParams cloneParams = Params(true);
  EXPECT_EQ(Obj().clone(handle, Path("copy.bin").c_str(), &cloneParams, nullptr, nullptr),
            NFC_SUCCESS);
  EXPECT_EQ(Obj().close(handle, nullptr), NFC_SUCCESS);
  // The first 4096 bytes keep their old content and the second 4096 are the ones written, so the
  // clone has to include the positioned write.
  EXPECT_EQ(ReadScratch("copy.bin"), std::string(4096, 'a') + data);
}

}  // namespace
