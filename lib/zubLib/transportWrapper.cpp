/*
 * Connection wrappers: the process-wide list of live handles under its lock, each connection's
 * token map, and the log form of disk tokens.
 *
 * The list lock is taken inside the process lock, never the other way round. A DiskToken handed
 * to the host points into a map node, so nodes are never moved while a record may point at them:
 * a replaced node that other records still point at is kept aside (`retired_`) until they are
 * released.
 */
#include "zubLib/transportWrapper.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "string/str.h"
#include "win32/winCrtPoison.h"

namespace ZubLib::Transport {

namespace {

constexpr MX_Rank kWrapperListRank = 0xf0004010;
constexpr uint32_t kReadOnlyFlag = 0x4;

/* The runtime lock of the list, constant-initialised so that loading the library runs nothing. */
class WrapperListLock {
 public:
  constexpr WrapperListLock() = default;
  void Lock() { MXUser_AcquireRecLock(Get()); }
  void Unlock() { MXUser_ReleaseRecLock(Get()); }

 private:
  MXUserRecLock *Get() {
    return MXUser_CreateSingletonRecLock(&lock_, "transportWrapperList", kWrapperListRank);
  }

  std::atomic<MXUserRecLock *> lock_{nullptr};
};

constinit WrapperListLock gListLock;
/* The live wrappers in creation order; guarded by gListLock. */
constinit std::vector<Wrapper *> gWrappers;

class ListHold {
 public:
  ListHold() { gListLock.Lock(); }
  ~ListHold() { gListLock.Unlock(); }
  ListHold(const ListHold &) = delete;
  ListHold &operator=(const ListHold &) = delete;
};

bool IsListed(const Wrapper *wrapper) {
  return std::find(gWrappers.begin(), gWrappers.end(), wrapper) != gWrappers.end();
}

/* Frees the text the host holds in *errText and stores the new one. */
void ReplaceErrText(char **errText, char *text) {
  free(*errText);
  *errText = text;
}

void PointRecordAt(DiskToken *record, const TokenEntry &entry, uint32_t flags) {
  record->diskPath = const_cast<char *>(entry.diskPath.c_str());
  record->token = const_cast<char *>(entry.token.c_str());
  record->modeName = const_cast<char *>(entry.modeName.c_str());
  record->flags = flags;
}

/* The record no longer names a token; its flags stay. */
void ClearRecordTexts(DiskToken *record) {
  record->diskPath = nullptr;
  record->token = nullptr;
  record->modeName = nullptr;
}

void ClearRecord(DiskToken *record) {
  ClearRecordTexts(record);
  record->flags = 0;
}

/* True when the record's texts are those of the entry (compared by address, never read). */
bool RecordPointsAt(const DiskToken *record, const TokenEntry &entry) {
  return record->diskPath == entry.diskPath.c_str() && record->token == entry.token.c_str();
}

}  // namespace

Wrapper::Wrapper(const std::string &modes, const ConnectParams &params, const std::string &tmpDir,
                 const std::string &snapshotId, bool readOnly, char **errText) {
  // The list lock covers the whole set-up, login included.
  ListHold hold;
  switch_ = CreateSwitch(modes, params, tmpDir, snapshotId, readOnly, errText);
  if (switch_) {
    modeNames_ = switch_->GetModeNames();
  }
  gWrappers.push_back(this);
}

Wrapper::~Wrapper() {
  {
    ListHold hold;
    auto listed = std::find(gWrappers.begin(), gWrappers.end(), this);
    if (listed != gWrappers.end()) {
      gWrappers.erase(listed);
    }
  }
  // Outside the list lock: releasing the switch unmounts, which may take long.
  modeNames_.clear();
  switch_.Reset();
  tokens_.clear();
  retired_.clear();
}

QelError Wrapper::GetToken(const char *path, uint32_t flags, DiskToken *out, char **errText) {
  ListHold hold;
  if (path == nullptr || out == nullptr) {
    return QEL_E_INVALID_ARG;
  }
  ClearRecord(out);
  auto held = tokens_.find(path);
  if (held == tokens_.end()) {
    TokenEntry result;
    try {
      if (switch_) {
        switch_->GetToken(path, &result, errText);
      }
    } catch (...) {
      ReplaceErrText(
          errText,
          Str_AllocFormatOrPanic(
              nullptr, "Unexpected error when trying to retrieve token for disk %s.", path));
      return QEL_E_FILE_ACCESS_ERROR;
    }
    if (result.diskPath.empty()) {
      return QEL_E_FILE_ACCESS_ERROR;
    }
    result.flags = flags;
    result.refCount = 1;
    held = tokens_.insert_or_assign(path, std::move(result)).first;
  } else if (held->second.flags == flags && (flags & kReadOnlyFlag) != 0) {
    held->second.refCount++;
  } else {
    return QEL_E_FILE_ALREADY_LOCKED;
  }
  PointRecordAt(out, held->second, flags);
  return QEL_OK;
}

QelError Wrapper::GetNextToken(DiskToken *inout, char **errText) {
  ListHold hold;
  if (inout == nullptr || inout->diskPath == nullptr) {
    return QEL_E_INVALID_ARG;
  }
  for (const TokenMap::node_type &node : retired_) {
    if (RecordPointsAt(inout, node.mapped())) {
      return QEL_E_INVALID_ARG;  // this record's token was replaced already
    }
  }
  auto held = tokens_.find(inout->diskPath);
  if (held == tokens_.end()) {
    return QEL_E_INVALID_ARG;
  }
  const std::string key = held->first;
  TokenEntry next = held->second;
  TokenMap::node_type old = tokens_.extract(held);
  if (old.mapped().refCount > 1) {
    old.mapped().refCount--;
    retired_.push_back(std::move(old));  // the node moves as a whole: the texts stay put
  }
  try {
    if (switch_) {
      switch_->GetNextToken(&next, errText);
    } else {
      next = TokenEntry();
    }
  } catch (...) {
    next = TokenEntry();
    ReplaceErrText(errText,
                   Str_AllocFormatOrPanic(
                       nullptr, "Unexpected error when trying to retrieve next token for disk %s.",
                       key.c_str()));
  }
  if (next.diskPath.empty()) {
    ClearRecordTexts(inout);
    return QEL_E_FILE_ACCESS_ERROR;
  }
  next.flags = inout->flags;
  next.refCount = 1;
  auto stored = tokens_.insert_or_assign(key, std::move(next)).first;
  PointRecordAt(inout, stored->second, inout->flags);
  return QEL_OK;
}

void Wrapper::SetModes(const char *requested) {
  ListHold hold;
  if (!switch_ || requested == nullptr) {
    return;
  }
  switch_->SelectModes(requested);
  modeNames_ = switch_->GetModeNames();
}

QelError Wrapper::SetConnectOption(uint32_t option, void *value) {
  if (option != 1) {
    return QEL_E_INVALID_ARG;
  }
  ListHold hold;
  return switch_ && switch_->SetConnectOption(option, value) ? QEL_OK : QEL_E_FAIL;
}

void Wrapper::Unmount(const char *vmSpec, char **errText) {
  if (switch_) {
    switch_->Unmount(vmSpec, errText);
  }
}

bool Wrapper::IsLive(const Wrapper *wrapper) {
  ListHold hold;
  return wrapper != nullptr && IsListed(wrapper);
}

void Wrapper::ReleaseToken(Wrapper *wrapper, DiskToken *token) {
  ListHold hold;
  if (wrapper == nullptr || !IsListed(wrapper) || token == nullptr || token->diskPath == nullptr) {
    return;
  }
  std::vector<TokenMap::node_type> &retired = wrapper->retired_;
  auto stale = std::find_if(retired.begin(), retired.end(), [token](const TokenMap::node_type &n) {
    return RecordPointsAt(token, n.mapped());
  });
  if (stale != retired.end()) {
    if (--stale->mapped().refCount == 0) {
      retired.erase(stale);
    }
  } else {
    auto held = wrapper->tokens_.find(token->diskPath);
    if (held != wrapper->tokens_.end() && --held->second.refCount == 0) {
      wrapper->tokens_.erase(held);
    }
  }
  ClearRecord(token);
}

void Wrapper::DestroyAll() {
  std::vector<Wrapper *> wrappers;
  {
    ListHold hold;
    wrappers.swap(gWrappers);
  }
  for (Wrapper *wrapper : wrappers) {
    delete wrapper;
  }
}

std::string MaskDiskToken(const std::string &token) {
  /*
   * Whatever follows the server holds secrets: "?" user "/" password in a SAN token, "!" session
   * id in a network token. The first of the two after the first "@" starts them; a path holding
   * one of them after an "@" only hides more of the path.
   */
  size_t at = token.find('@');
  if (at == std::string::npos) {
    return token;
  }
  size_t secret = token.find_first_of("?!", at + 1);
  if (secret == std::string::npos) {
    return token;
  }
  if (token[secret] == '!') {
    return token.substr(0, secret);
  }
  return token.substr(0, secret) + "?xxxx/xxxx";
}

}  // namespace ZubLib::Transport
