/*
 * Shared management-server sessions of the SAN transport and the renewal of the disk leases
 * registered with them.
 *
 * One process-wide RpcConnectionCache keeps one SharedConnection per key (server ":" user name,
 * exactly as given). A CachedConnection is one claim on such a session: the block-list Connect
 * makes one, every open disk map copies its connection's claim, and the session logs out when
 * its last claim goes. Each session renews all leases its claims registered, every half of the
 * shortest registered period, on the lease clock's scheduler (leaseClock.h); a watchdog clears
 * every user's lease-valid flag when a cycle outlives the leases' deadline.
 *
 * Locks, in this order: the cache's lock, a session's lock (renewal state, use count; a renewal
 * cycle runs under it, server call included), the session's user list. A watchdog has its own
 * lock, taken before the user list and never with the session's. Lease-valid flags are atomic.
 * The password is never kept: a session keeps a salted digest of it (random per-process salt)
 * and compares it in constant time.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "blockListOskan/leaseClock.h"
#include "heskSdkClient/rpcConnection.h"
#include "qiv/qiv.h"
#include "tandrel/tandrel.h"

namespace rpcOskan {

class SharedConnection;
using LeaseRef = Tandrel::Ref<Qiv::Host::DiskManager::Lease>;

/* One claim on a shared session; owned by its creator. */
class CachedConnection {
 public:
  CachedConnection() = default;
  /* A second claim on the same session, with the same lease-valid flag. */
  CachedConnection(const CachedConnection &other);
  CachedConnection &operator=(const CachedConnection &) = delete;
  /* Gives the claim's use back; the last one closes the session. */
  virtual ~CachedConnection();

  /* The session's connection, or null when the claim has none. */
  Tandrel::Ref<HeskSdkClient::RpcConnection> GetRpcConnection() const;
  const Tandrel::Ref<SharedConnection> &GetShared() const { return shared_; }
  bool LeaseValid() const { return leaseValid_.load(); }
  void SetLeaseValid(bool valid) { leaseValid_.store(valid); }

  /* Registration and renewal of the claim's lease on its session; each under the session lock. */
  void AddLease(const LeaseRef &lease, int32_t periodMs);
  void RemoveLease(const LeaseRef &lease);
  /* Renews at once (when a period is registered) and answers the lease-valid flag. */
  bool RenewNow();
  void UseLegacyLeases();

 private:
  friend class RpcConnectionCache;

  Tandrel::Ref<SharedConnection> shared_;
  std::atomic<bool> leaseValid_{true};
};

class SharedConnection : public Tandrel::System::RWLockableObjectImpl {
 public:
  /* The session's claims with a lease registered; a claim may be listed more than once. */
  class CachedConnectionList : public Tandrel::System::RWLockableObjectImpl {
   public:
    void Add(CachedConnection *claim);
    void RemoveAll(CachedConnection *claim);
    bool Empty();
    void InvalidateAll();

   private:
    std::vector<CachedConnection *> claims_;
  };

  /* Limits one renewal cycle: at its deadline every user's lease is taken as lost. */
  class RenewWatchdog : public Tandrel::System::RWLockableObjectImpl {
   public:
    /* A watchdog armed to expire after the time. */
    static Tandrel::Ref<RenewWatchdog> Start(const Tandrel::Ref<SharedConnection> &session,
                                             int64_t milliseconds);
    void Expire();
    /* Also what ends the armed run's hold on the watchdog. */
    void Cancel();

   private:
    explicit RenewWatchdog(const Tandrel::Ref<SharedConnection> &session);
    ~RenewWatchdog() override;

    Tandrel::Ref<SharedConnection> session_;
    Tandrel::Ref<LeaseTimer> timer_;  // guarded by the watchdog's lock
  };

  /* Creates the session's keep-alive and disk manager; throws HeskSdkException. */
  SharedConnection(std::string key, Tandrel::Ref<HeskSdkClient::RpcConnection> session,
                   const std::string &password);

  const std::string &GetKey() const { return key_; }
  const Tandrel::Ref<HeskSdkClient::RpcConnection> &GetSession() const { return session_; }
  const Tandrel::Ref<Qiv::Host::DiskManager> &GetDiskManager() const { return diskManager_; }
  /* Live claims; read under the session's lock. */
  int32_t GetUseCount();
  /* Whether the password is the one the session logged in with (constant time). */
  bool CheckPassword(const std::string &password) const;

  void AddUse();
  /* One claim fewer; the last one stops the keep-alive and asks the cache to close the session. */
  void ReleaseUse();

  /* The renewal (callers hold the session lock for writing). */
  void AddLease(CachedConnection *claim, const LeaseRef &lease, int32_t periodMs);
  void RemoveLease(CachedConnection *claim, const LeaseRef &lease);
  void RenewLeases();
  void CancelRenewal();
  void UseLegacyLeases() { perLease_ = true; }
  /* The shortest registered period (0: none) and whether renewal is armed; for tests. */
  int32_t GetPeriod() const { return periodMs_; }
  bool IsRenewalArmed() const { return static_cast<bool>(renewal_); }

 private:
  friend class RpcConnectionCache;  // Release reads the use count under both locks

  ~SharedConnection() override;
  void ScheduleRenewal(int64_t delayMs);

  int32_t useCount_ = 0;
  const std::string key_;
  const Tandrel::Ref<HeskSdkClient::RpcConnection> session_;
  Tandrel::Ref<Qiv::Host::DiskManager> diskManager_;
  Tandrel::Ref<HeskSdkClient::ConnKeepAliveTimer> keepAlive_;
  std::vector<uint8_t> loginCheck_;

  Tandrel::Ref<LeaseTimer> renewal_;
  int32_t periodMs_ = 0;
  uint64_t lastRenewalMs_ = 0;
  bool perLease_ = false;
  std::atomic<bool> timedOut_{false};
  const Tandrel::Ref<CachedConnectionList> users_;
  std::vector<LeaseRef> leases_;
};

class RpcConnectionCache : public Tandrel::System::RWLockableObjectImpl {
 public:
  /* Makes a new cache the process-wide one. */
  static void Initialize(const Tandrel::Ref<Tandrel::Service::Logger> &logger,
                         const std::string &apiVersion);
  /* The process-wide cache, or null before Initialize. */
  static Tandrel::Ref<RpcConnectionCache> GetInstance();

  /* Attaches the claim to the session of server:userName, logging in when there is none. */
  void Connect(const std::string &server, const std::string &userName,
               const std::string &password, CachedConnection &claim);
  /* Closes the session of the key when it has no claims left. */
  void Release(const std::string &key);
  /* Sessions the cache holds; for tests. */
  size_t GetSessionCount();
  const Tandrel::Ref<Tandrel::Service::Logger> &GetLogger() const { return logger_; }

 private:
  RpcConnectionCache(Tandrel::Ref<Tandrel::Service::Logger> logger, std::string apiVersion);
  Tandrel::Ref<HeskSdkClient::RpcConnection> Login(const std::string &server,
                                                   const std::string &userName,
                                                   const std::string &password);

  const Tandrel::Ref<Tandrel::Service::Logger> logger_;
  const std::string apiVersion_;
  std::map<std::string, Tandrel::Ref<SharedConnection>> sessions_;
};

}  // namespace rpcOskan
