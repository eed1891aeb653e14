/*
 * A member file that another process or host left in a lock directory, made of the input (after a
 * first byte whose bit 0 asks for a shared lock instead of an exclusive one), met by a lock taken
 * without waiting. The lock is refused only for a member ahead of it; the member is either kept
 * untouched or removed, a kept member blocks an exclusive lock and lets only a shared lock beside
 * a shared one, and once the lock is released nothing of it is left in the directory.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "file/fileLock.h"
#include "fuzzScratch.h"
#include "misc/msgList.h"

namespace {

constexpr int kErrBusy = 16;  // a member holds the largest number there is

std::string winPath;
std::string lockDir;
std::string memberPath;

/* The directory's names but the member's; the member's bytes, or false when it is gone. */
bool ReadDirectory(std::vector<std::string> *others, std::string *member) {
  others->clear();
  bool present = false;
  for (const auto &entry : std::filesystem::directory_iterator(lockDir)) {
    if (entry.path() == memberPath) {
      std::ifstream in(memberPath, std::ios::binary);
      member->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      present = true;
    } else {
      others->push_back(entry.path().filename());
    }
  }
  return present;
}

/* The lock type field of a member, read as the protocol reads it: the fourth space-separated
 * field of the text before the first NUL. */
std::string LockType(const std::string &member) {
  std::string text = member.substr(0, member.find('\0'));
  size_t at = 0;
  for (int field = 0; field < 3; field++) {
    at = text.find_first_not_of(' ', at);
    at = at == std::string::npos ? text.size() : text.find(' ', at);
    at = at == std::string::npos ? text.size() : at;
  }
  at = text.find_first_not_of(' ', at);
  return at == std::string::npos ? "" : text.substr(at, text.find(' ', at) - at);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  winPath = FuzzScratch_Get().win + "\\disk.sprx";
  lockDir = FuzzScratch_Get().host + "/disk.sprx.lck";
  memberPath = lockDir + "/M00042.lck";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  bool shared = (data[0] & 1) != 0;
  std::string written(reinterpret_cast<const char *>(data) + 1, size - 1);
  std::error_code ignored;
  std::filesystem::remove_all(lockDir, ignored);
  std::filesystem::create_directory(lockDir);
  FuzzScratch_WriteFile(memberPath, written.data(), written.size());

  int err = -1;
  MsgList *msgs = nullptr;
  FileLockTicket *ticket = FileLock_Acquire(winPath.c_str(), shared, 0, &err, &msgs);
  MsgList_Destroy(msgs);
  std::vector<std::string> others;
  std::string member;
  bool kept = ReadDirectory(&others, &member);
  if (kept && member != written) {
    abort();  // another's member is never changed
  }
  if (ticket == nullptr) {
    /* Only a member ahead refuses a lock that does not wait, and the refused one leaves nothing. */
    if ((err != 0 || !kept) && err != kErrBusy) {
      abort();
    }
    if (!others.empty()) {
      abort();
    }
    return 0;
  }
  if ((kept && (!shared || LockType(member) != "S")) || others.size() != 1) {
    abort();
  }
  if (!FileLock_Release(ticket, &err, nullptr) || err != 0) {
    abort();
  }
  if (std::filesystem::exists(lockDir) &&
      (ReadDirectory(&others, &member) != kept || !others.empty())) {
    abort();
  }
  return 0;
}
