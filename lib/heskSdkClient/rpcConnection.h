/*
 * One logged-in (or not yet logged-in) session with the management server's SOAP service: the
 * HTTP user agent and its TLS settings, the stub adapter bound to the negotiated API version, the
 * ServiceInstance stub and its service content, the login state and the session's logger.
 *
 * A session is shared by its holders and may be used from several threads: the getters take the
 * session lock shared, every change takes it exclusively, and the keep-alive's tick runs on the
 * runtime's worker pool holding it exclusively. The getters hand out counted references, so a
 * reconnect that replaces the adapter or the stubs never frees what a caller still holds.
 *
 * The stored user name and password are kept (Base64) for the keep-alive's re-login; they and the
 * session id never reach a log line.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "oskan/oskan.h"
#include "qiv/qiv.h"
#include "tandrel/tandrel.h"

namespace HeskSdkClient {

/* The caller's handle of a session's keep-alive; releasing the last reference stops it. */
class ConnKeepAliveTimer : public virtual Tandrel::Object {};

class RpcConnection : public virtual Tandrel::Object {
 public:
  virtual void Login(const std::string &userName, const std::string &password) = 0;
  virtual void LoginExtension(const std::string &extensionKey,
                              const std::optional<std::string> &locale,
                              const std::optional<std::string> &credential) = 0;
  virtual void Logout() = 0;
  virtual void ImpersonateUser(const std::string &userName,
                               const std::optional<std::string> &locale) = 0;
  virtual bool SessionIsActive(const std::string &sessionId, const std::string &userName) = 0;
  virtual std::string GetHost() = 0;
  virtual int32_t GetPort() = 0;
  /* The body of a server file path; throws HeskSdkException. */
  virtual std::string GetFile(const std::string &path) = 0;
  virtual void PutFile(const std::string &path, const std::string &content) = 0;
  virtual void CreateKeepAliveTimer(Tandrel::Ref<ConnKeepAliveTimer> &timer) = 0;
  /* The API namespace text of the negotiated version. */
  virtual std::string GetApiVersion() = 0;
  virtual Tandrel::Ref<Qiv::ServiceInstance> GetServiceInstance() = 0;
  virtual Tandrel::Ref<Tandrel::Service::Logger> GetLogger() = 0;
  virtual Tandrel::Ref<Oskan::StubAdapter> GetStubAdapter() = 0;
  /* A new adapter on a fresh user agent carrying a copy of the session's cookies. */
  virtual void CreateStubAdapter(Tandrel::Ref<Oskan::StubAdapter> &adapter) = 0;
  /* The UserSession of the last login, or null. */
  virtual Tandrel::Ref<Oskan::DataObject> GetUserSession() = 0;
  /* Whether a login succeeded since the last logout or lost connection. */
  virtual bool IsLoggedIn() = 0;
  /*
   * The virtual machine this process runs in, located on the first call that finds one and kept
   * for the session's life; empty when none is found.
   */
  virtual void GetSelfVm(Tandrel::Ref<Qiv::VirtualMachine> &vm) = 0;
};

/*
 * Parses the server text ("host:port", "[v6]:port" or a URL), negotiates the API version
 * ("latest" stands for "qiv.version.version11") and connects a logged-out session. Throws
 * HeskSdkException, or the object model's and runtime's exceptions of the connect; `connection`
 * is emptied first and set only on success.
 */
void CreateRpcConnection(Tandrel::Ref<RpcConnection> &connection, const std::string &server,
                         const std::string &loggerName, const std::string &apiVersion,
                         int32_t unused, const std::string &sessionCookie);

/*
 * The server URL of a server text: the text unchanged when it contains "http" anywhere (also
 * inside a host name), else "https://" followed by the text.
 */
std::string ApplyServerUrlRule(const std::string &server);
/* The thumbprint table's key of a host: an IPv6 literal "[addr]" without its brackets. */
std::string GetThumbprintKey(const std::string &host);
/* The cookie text a given session cookie is sent as: "orbalt_soap_session=<cookie>;$Path=/". */
std::string MakeSessionCookieText(const std::string &cookie);

/* The client TLS context; contexts are made one at a time under a process-wide lock. */
void CreateClientSslContext(Tandrel::Ref<Tandrel::Ssl::SSLContext> &context);

/*
 * The keep-alive period in microseconds (default 60,000,000); a setting for hosts and tests,
 * read when a tick is armed.
 */
void SetKeepAlivePeriod(int32_t microseconds);
int32_t GetKeepAlivePeriod();

/*
 * How long one call to the server may take, in milliseconds (default 600,000; below 0 for no
 * limit); read when a session makes its stub adapter. A server that accepts a call and never
 * answers fails it as a lost connection once this passes.
 */
void SetCallTimeout(int64_t milliseconds);
int64_t GetCallTimeout();

/*
 * A one-shot callback on the runtime's worker pool, run under the owner's lock (exclusively).
 * Constructing it schedules it; the owner cancels it under the same lock with Cancel, after
 * which a run that already waits for the lock does nothing.
 */
class ScheduledTimerItem : public Tandrel::ObjectImpl {
 public:
  ScheduledTimerItem(Tandrel::Ref<Tandrel::System::RWLockable> lock, std::function<void()> callback,
                     int64_t delayMicroseconds);
  /* Call with the owner's lock held. */
  void Cancel();

 private:
  void Fire();

  Tandrel::Ref<Tandrel::System::RWLockable> lock_;
  std::function<void()> callback_;
  Tandrel::Ref<Tandrel::Service::WorkItem> handle_;
};

}  // namespace HeskSdkClient
