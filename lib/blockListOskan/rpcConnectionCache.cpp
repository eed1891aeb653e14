/* The connection cache, its shared sessions and their claims (see rpcConnectionCache.h). */
#include "blockListOskan/rpcConnectionCache.h"

#include <cstring>
#include <mutex>

#include "crypto/crypto.h"
#include "crypto/cryptoCompare.h"
#include "crypto/cryptoHash.h"
#include "heskSdkClient/heskSdkException.h"
#include "heskSdkClient/rwLockHold.h"
#include "win32/win32.h"
#include "win32/win32Security.h"
#include "win32/winCrtPoison.h"

namespace rpcOskan {

namespace {

using HeskSdkClient::RWLockHold;
using Tandrel::Ref;
using Tandrel::Service::LogInternal;

constexpr size_t kSaltBytes = 32;
constexpr size_t kCheckBytes = 32;

std::mutex gCacheLock;  // guards gCache
Ref<RpcConnectionCache> gCache;

/* The process's salt for login checks, drawn once. */
const uint8_t *LoginSalt() {
  static const auto *const salt = [] {
    auto *bytes = new uint8_t[kSaltBytes];
    if (CryptoRandom_GetBytes(bytes, kSaltBytes) != CRYPTO_ERROR_SUCCESS) {
      Panic("Cannot draw the login-check salt\n");
    }
    return bytes;
  }();
  return salt;
}

std::vector<uint8_t> LoginCheck(const std::string &password) {
  const CryptoKeyedHash *hmac = nullptr;
  std::vector<uint8_t> check(kCheckBytes);
  if (CryptoKeyedHash_FromString("HMAC-SHA-256", &hmac) != CRYPTO_ERROR_SUCCESS ||
      CryptoKeyedHash_ComputeBuffer(hmac, LoginSalt(), kSaltBytes, password.data(),
                                    password.size(), check.data(),
                                    check.size()) != CRYPTO_ERROR_SUCCESS) {
    throw HeskSdkClient::HeskSdkException("Cannot compute the login check.");
  }
  return check;
}

/* The calling thread's impersonation token, taken off the thread for a scope's work. */
class ImpersonationPause {
 public:
  ImpersonationPause() {
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY | TOKEN_IMPERSONATE, TRUE, &token_)) {
      RevertToSelf();
    } else {
      token_ = nullptr;
    }
  }
  ~ImpersonationPause() {
    if (token_ != nullptr) {
      CloseHandle(token_);
    }
  }
  ImpersonationPause(const ImpersonationPause &) = delete;
  ImpersonationPause &operator=(const ImpersonationPause &) = delete;

  /* Puts the token back (nothing without one); false when that fails. */
  bool Restore() { return token_ == nullptr || SetThreadToken(nullptr, token_); }

 private:
  HANDLE token_ = nullptr;
};

}  // namespace

/* ---- Claims ------------------------------------------------------------------------------- */

CachedConnection::CachedConnection(const CachedConnection &other)
    : shared_(other.shared_), leaseValid_(other.leaseValid_.load()) {
  if (shared_) {
    shared_->AddUse();
  }
}

CachedConnection::~CachedConnection() {
  if (shared_) {
    shared_->ReleaseUse();
    shared_.Reset();
  }
}

Ref<HeskSdkClient::RpcConnection> CachedConnection::GetRpcConnection() const {
  return shared_ ? shared_->GetSession() : nullptr;
}

/* ---- Shared sessions ---------------------------------------------------------------------- */

SharedConnection::SharedConnection(std::string key, Ref<HeskSdkClient::RpcConnection> session,
                                   const std::string &password)
    : key_(std::move(key)),
      session_(std::move(session)),
      loginCheck_(LoginCheck(password)),
      users_(new CachedConnectionList) {
  session_->CreateKeepAliveTimer(keepAlive_);
  Ref<Oskan::DataObject> content = session_->GetServiceInstance()->RetrieveContent();
  const Oskan::Value &reference = content->Get("diskManager");
  if (!reference.IsSet()) {
    throw HeskSdkClient::HeskSdkException("No DiskManager found");
  }
  diskManager_ = Oskan::NarrowStub<Qiv::Host::DiskManager>(
      Qiv::Host::DiskManager::kType.CreateStub(reference.AsMoRef(), session_->GetStubAdapter()));
}

SharedConnection::~SharedConnection() = default;

int32_t SharedConnection::GetUseCount() {
  RWLockHold hold(*this, RWLockHold::kExclusive);
  return useCount_;
}

bool SharedConnection::CheckPassword(const std::string &password) const {
  std::vector<uint8_t> check = LoginCheck(password);
  return CryptoEqualConstTime(check.data(), loginCheck_.data(), check.size());
}

void SharedConnection::AddUse() {
  RWLockHold hold(*this, RWLockHold::kExclusive);
  useCount_++;
}

void SharedConnection::ReleaseUse() {
  int32_t left;
  {
    RWLockHold hold(*this, RWLockHold::kExclusive);
    left = --useCount_;
  }
  if (left < 1) {
    keepAlive_.Reset();
    if (Ref<RpcConnectionCache> cache = RpcConnectionCache::GetInstance()) {
      cache->Release(key_);
    }
  }
}

/* ---- The cache ---------------------------------------------------------------------------- */

RpcConnectionCache::RpcConnectionCache(Ref<Tandrel::Service::Logger> logger,
                                       std::string apiVersion)
    : logger_(std::move(logger)), apiVersion_(std::move(apiVersion)) {}

void RpcConnectionCache::Initialize(const Ref<Tandrel::Service::Logger> &logger,
                                    const std::string &apiVersion) {
  Ref<RpcConnectionCache> cache(new RpcConnectionCache(logger, apiVersion));
  std::lock_guard<std::mutex> hold(gCacheLock);
  gCache = std::move(cache);
}

Ref<RpcConnectionCache> RpcConnectionCache::GetInstance() {
  std::lock_guard<std::mutex> hold(gCacheLock);
  return gCache;
}

size_t RpcConnectionCache::GetSessionCount() {
  RWLockHold hold(*this, RWLockHold::kExclusive);
  return sessions_.size();
}

Ref<HeskSdkClient::RpcConnection> RpcConnectionCache::Login(const std::string &server,
                                                           const std::string &userName,
                                                           const std::string &password) {
  Ref<HeskSdkClient::RpcConnection> session;
  {
    ImpersonationPause pause;
    try {
      HeskSdkClient::CreateRpcConnection(session, server, "blocklist", apiVersion_, -1, "");
    } catch (...) {
      if (!pause.Restore()) {
        LogInternal(logger_, Tandrel::Service::kLogInfo,
                    "Error switching user ID back to impersonated user (ignored).");
      }
      throw;
    }
    if (!pause.Restore()) {
      throw HeskSdkClient::HeskSdkException("Error switching user ID back to impersonated user.");
    }
  }
  session->Login(userName, password);
  return session;
}

void RpcConnectionCache::Connect(const std::string &server, const std::string &userName,
                                 const std::string &password, CachedConnection &claim) {
  RWLockHold hold(*this, RWLockHold::kExclusive);
  std::string key = server + ":" + userName;
  Ref<SharedConnection> shared;
  auto found = sessions_.find(key);
  if (found == sessions_.end()) {
    LogInternal(logger_, Tandrel::Service::kLogVerbose, "Establishing new connection for %1", key);
    Ref<HeskSdkClient::RpcConnection> session = Login(server, userName, password);
    try {
      shared = Ref<SharedConnection>(new SharedConnection(key, session, password));
    } catch (...) {
      // No claim will ever close this session: log it out here.
      try {
        session->Logout();
      } catch (const std::exception &) {
      }
      throw;
    }
    sessions_.emplace(key, shared);
  } else {
    if (!found->second->CheckPassword(password)) {
      Oskan::ThrowFault(Qiv::Fault::InvalidLogin,
                        "Cannot complete login due to an incorrect user name or password.");
    }
    LogInternal(logger_, Tandrel::Service::kLogVerbose, "Re-using already existing connection for %1",
                key);
    shared = found->second;
  }
  claim.shared_ = shared;
  shared->AddUse();
}

void RpcConnectionCache::Release(const std::string &key) {
  RWLockHold hold(*this, RWLockHold::kExclusive);
  auto found = sessions_.find(key);
  if (found == sessions_.end()) {
    LogInternal(logger_, Tandrel::Service::kLogInfo, "Attempt to release unknown connection %1",
                key);
    return;
  }
  Ref<SharedConnection> shared = found->second;
  RWLockHold sessionHold(*shared, RWLockHold::kExclusive);
  if (shared->useCount_ < 1) {
    LogInternal(logger_, Tandrel::Service::kLogVerbose, "Closing connection %1", key);
    try {
      shared->GetSession()->Logout();
    } catch (const std::exception &e) {
      LogInternal(logger_, Tandrel::Service::kLogInfo, "Could not log out (%1)", e.what());
    }
    sessions_.erase(found);
  }
}

}  // namespace rpcOskan
