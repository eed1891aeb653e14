/*
 * The management session: connect, login and logout, keep-alive ticks and file transfer.
 *
 * Every field of a session is guarded by its lock (the runtime's reader-writer lock), except the
 * logger and the version, which never change after construction. The keep-alive's tick runs on
 * the worker pool holding the lock exclusively, except across its ping, which may wait for the
 * server. Ticks run only while a keep-alive handle lives, and the handle holds the session: its
 * release cancels the armed item and waits for a tick under way, so no tick outlives it and the
 * session's last release (its logout) happens on the releasing thread. Secrets (password, session
 * ids, cookies, SSPI tokens) are never written to the log.
 */
#include "heskSdkClient/rpcConnection.h"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "heskSdkClient/apiVersion.h"
#include "heskSdkClient/heskSdkCancel.h"
#include "heskSdkClient/heskSdkException.h"
#include "heskSdkClient/rwLockHold.h"
#include "heskSdkClient/sspi.h"
#include "heskSdkClient/vmLocate.h"
#include "misc/base64.h"
#include "misc/secretText.h"
#include "ssl/sslBinding.h"
#include "ssl/sslIdDb.h"
#include "win32/winCrtPoison.h"

namespace HeskSdkClient {

namespace {

using Oskan::DataObject;
using Oskan::StubAdapter;
using Tandrel::Ref;
using Tandrel::Http::ConnectionSpec;
using Tandrel::Http::CookieStore;
using Tandrel::Http::HttpRequest;
using Tandrel::Http::HttpResponse;
using Tandrel::Http::HttpUserAgent;
using Tandrel::Service::kLogError;
using Tandrel::Service::kLogInfo;
using Tandrel::Service::kLogTrivia;
using Tandrel::Service::Logger;
using Tandrel::Service::LogInternal;

// CreateRpcConnection swaps this alias for kLatestVersionName before the version lookup; its error
// texts still quote the name the caller gave.
constexpr const char *kLatestVersionAlias = "latest";
constexpr const char *kLatestVersionName = "qiv.version.version11";
constexpr const char *kServicePath = "/sdk/qivService";
constexpr const char *kSspiUserName = "__sspi__";
// Counts calls of LoginBySSPI, not challenges: at most two challenges are answered, and a third
// one ends the login with kSspiLimitText.
constexpr int kSspiMaxAttempts = 3;
constexpr const char *kSspiLimitText =
    "Exceeded maximum supported challenge token requests via SSPI.";
constexpr const char *kConnectFailedText = "Cannot conect to server";

/* Serialises CreateClientSslContext across the process; constant-initialised at load. */
constinit std::mutex sslContextLock;

/* The parts of a server URL. */
struct ServerUrl {
  bool useSsl = false;
  std::string host;
  int32_t port = 0;
  std::string path;
};

// The server text passes ApplyServerUrlRule before it is parsed, and the exception quotes the text
// after that rule. The session parses its unchanging server_ again for each connect and each new
// user agent, so a text that fails here fails those steps too.
ServerUrl ParseServerUrl(const std::string &server) {
  std::string url = ApplyServerUrlRule(server);
  ServerUrl parts;
  if (!Tandrel::Http::ParseHttpURL(url, parts.useSsl, parts.host, parts.port, parts.path)) {
    throw HeskSdkException(std::string("Cannot parse the server URL: ").append(url));
  }
  return parts;
}

/* The table's thumbprint for the host, or `thumbprint` unchanged when the table has none. */
void LookupThumbprint(const std::string &host, std::string &thumbprint) {
  // The lookup hands over an id that this function must free, so its text is taken first. Because
  // a miss leaves the argument alone, a session keeps the thumbprint it found earlier even if the
  // table no longer lists the host.
  SSLId *id =
      SSLIdDb_Lookup(SSLIdDb_GetMemoryDb(), GetThumbprintKey(host).c_str(), SSLID_TYPE_SHA1);
  if (id != nullptr) {
    thumbprint = SSLId_ToString(id);
    SSLId_Free(id);
  }
}

// The host serves twice: as the TCP end point and as the name given to the TLS layer beside the
// thumbprint, which is empty when no table entry was ever found.
Ref<ConnectionSpec> MakeTlsSpec(const ServerUrl &url,
                                const Ref<Tandrel::Ssl::SSLContext> &sslContext,
                                const std::string &thumbprint) {
  Ref<ConnectionSpec> tcp = Tandrel::Http::CreateTCPConnectionSpec(url.host, url.port);
  return Tandrel::Http::CreateSSLConnectionSpec(tcp, sslContext, url.host, thumbprint);
}

/* A secret's stand-in for log lines: its first four characters at most, never the whole. */
std::string MaskSecret(const std::string &secret) {
  // A nine-character secret "abcdefghi" is logged as "abcd...", while one of eight characters or
  // fewer shows nothing, since four characters would be half of it or more.
  return secret.size() > 8 ? secret.substr(0, 4) + "..." : std::string("<hidden>");
}

// Sizes the buffer by the upper bound, then cuts it to the length really written; "root" ends as
// the eight characters "cm9vdA==". Without the cut, the filler NULs would become part of the text.
std::string EncodeBase64(const std::string &text) {
  std::string out(Base64_EncodeBound(text.data(), text.size()), '\0');
  size_t length = 0;
  Base64_EncodeInto(text.data(), text.size(), out.data(), out.size(), &length);
  out.resize(length);
  return out;
}

// The result is raw bytes and may hold NULs, so its length comes from the decoder and not from a
// terminator. On failure the output is emptied, so a caller that ignores the return value, as
// DecodeSecret does, sees no half-decoded data.
bool DecodeBase64(const std::string &text, std::string &out) {
  out.assign(Base64_DecodeBound(text.c_str(), text.size()), '\0');
  size_t length = 0;
  if (!Base64_DecodeInto(text.c_str(), reinterpret_cast<uint8_t *>(out.data()), out.size(),
                         &length)) {
    out.clear();
    return false;
  }
  out.resize(length);
  return true;
}

/* A Base64 credential decoded into a holder that wipes it; empty when it does not decode. */
SecretText DecodeSecret(const SecretText &text) {
  std::string out;
  DecodeBase64(text.Get(), out);
  return SecretText(std::move(out));
}

/* The session-manager stub of a service content on an adapter. */
Ref<Qiv::SessionManager> MakeSessionManager(const Ref<StubAdapter> &adapter,
                                            const Ref<DataObject> &serviceContent) {
  // Only the object's id comes from the service content; the type is fixed here and the identity
  // comes from the adapter. Nothing is cached, so the stub belongs to exactly the adapter passed
  // in, which lets a reconnect log in on a new adapter before the session adopts it.
  Ref<Oskan::MoRef> ref = Oskan::MakeMoRef(Oskan::GetMoType<Qiv::SessionManager>(),
                                           serviceContent->GetMoRef("sessionManager")->GetId(),
                                           adapter->GetServerIdentity());
  return Oskan::NarrowStub<Qiv::SessionManager>(ref->GetType().CreateStub(ref, adapter));
}

// Public methods that touch changing fields take the lock themselves, while DoLogin, DoLogout,
// ConnectServiceInstance and ArmKeepAlive expect their caller to hold it. MakeUserAgent is the
// private helper that locks for itself, so it and SendFileRequest must be entered without the
// lock.
class RpcConnectionImpl : public Tandrel::ObjectImpl, public virtual RpcConnection {
 public:
  RpcConnectionImpl(const std::string &server, const std::string &loggerName,
                    const Oskan::Version &version, const std::string &sessionCookie);

  void Login(const std::string &userName, const std::string &password) override;
  void LoginExtension(const std::string &extensionKey, const std::optional<std::string> &locale,
                      const std::optional<std::string> &credential) override;
  void Logout() override;
  void ImpersonateUser(const std::string &userName,
                       const std::optional<std::string> &locale) override;
  bool SessionIsActive(const std::string &sessionId, const std::string &userName) override;
  std::string GetHost() override;
  int32_t GetPort() override;
  std::string GetFile(const std::string &path) override;
  void PutFile(const std::string &path, const std::string &content) override;
  void CreateKeepAliveTimer(Ref<ConnKeepAliveTimer> &timer) override;
  std::string GetApiVersion() override { return version_->GetNamespace(); }
  Ref<Qiv::ServiceInstance> GetServiceInstance() override;
  Ref<Logger> GetLogger() override { return logger_; }
  Ref<StubAdapter> GetStubAdapter() override;
  void CreateStubAdapter(Ref<StubAdapter> &adapter) override;
  Ref<DataObject> GetUserSession() override;
  bool IsLoggedIn() override;
  void GetSelfVm(Ref<Qiv::VirtualMachine> &vm) override;

  /* The factory's last step: the service content again, and the line that says so. */
  void AnnounceConnected();
  /* Run by the keep-alive handle's constructor and destructor. */
  void StartKeepAlive();
  void StopKeepAlive();

 protected:
  ~RpcConnectionImpl() override;

 private:
  /* What one connect step makes; the keep-alive's reconnect swaps it in as a whole. */
  struct Connection {
    // Each part is built from the one before it: the agent from the spec, the adapter from the
    // agent, the stub from the adapter and the content from a call on the stub.
    Ref<ConnectionSpec> spec;
    Ref<HttpUserAgent> userAgent;
    Ref<StubAdapter> stubAdapter;
    Ref<Qiv::ServiceInstance> serviceInstance;
    Ref<DataObject> serviceContent;
  };

  SspiSession Sspi() { return {logger_, server_, sspi_}; }
  void RefreshThumbprint(const std::string &host);
  Ref<ConnectionSpec> MakeConnectionSpec(const ServerUrl &url);
  /* Callers hold the lock exclusively (or construct the session). */
  Connection ConnectServiceInstance();
  void Adopt(Connection &&connection);
  Ref<HttpUserAgent> MakeUserAgent();
  /* One file request through a fresh user agent; the response when its status is OK. */
  Ref<HttpResponse> SendFileRequest(const Ref<HttpRequest> &request, const std::string &path,
                                    const char *errorLine, const char *badResponseText);
  void DoLogin(const Ref<StubAdapter> &stubAdapter, const Ref<DataObject> &serviceContent,
               Ref<DataObject> &userSession);
  Ref<DataObject> LoginBySspi(const Qiv::SessionManager &sessionManager);
  void DoLogout();
  std::function<void()> KeepAliveCallback();
  void ArmKeepAlive(std::function<void()> callback);
  void KeepAlive();

  // Set by Login, LoginExtension and a successful reconnect; cleared by a logout and by a failed
  // ping. ImpersonateUser leaves it as it is.
  bool loggedIn_ = false;
  // Cleared by the first logout that succeeds; DoLogout calls the server only while both this and
  // loggedIn_ are true.
  bool logoutPending_ = true;
  bool connected_ = false;
  Ref<Tandrel::Ssl::SSLContext> sslContext_;
  Ref<HttpUserAgent> userAgent_;
  Ref<ConnectionSpec> connectionSpec_;
  // The session's own agent works on this store, while MakeUserAgent copies its text, so file
  // requests and extra adapters carry the session's cookies without sharing the store.
  Ref<CookieStore> cookieStore_;
  Ref<StubAdapter> stubAdapter_;
  Ref<Logger> logger_;
  Ref<Qiv::ServiceInstance> serviceInstance_;
  Ref<DataObject> serviceContent_;
  Ref<DataObject> userSession_;
  Ref<ScheduledTimerItem> keepAliveItem_;
  bool keepAliveWanted_ = false;  // between StartKeepAlive and StopKeepAlive
  // Atomic because StopKeepAlive waits on it without the lock, which the tick needs in order to
  // finish.
  std::atomic<bool> keepAliveTicking_{false};
  Ref<Qiv::VirtualMachine> selfVm_;
  const std::string server_;
  std::string thumbprint_;
  std::string host_;
  int32_t port_ = 0;
  SecretText userName_;  // Base64, empty when none
  SecretText password_;  // Base64, empty when none
  const std::string sessionCookie_;
  // Only the address is kept, so the version object passed to the constructor must outlive the
  // session.
  const Oskan::Version *const version_;
  SspiState sspi_;
  Ref<Tandrel::System::RWLockable> lock_;
};

// The handle's lifetime is the keep-alive's lifetime: building it arms the first tick and
// releasing it stops the ticks.
class ConnKeepAliveTimerImpl : public Tandrel::ObjectImpl, public virtual ConnKeepAliveTimer {
 public:
  explicit ConnKeepAliveTimerImpl(Ref<RpcConnectionImpl> session) : session_(std::move(session)) {
    session_->StartKeepAlive();
  }

 protected:
  // The body runs before session_ is released, so the session is still whole while StopKeepAlive
  // waits for a tick.
  ~ConnKeepAliveTimerImpl() override { session_->StopKeepAlive(); }

 private:
  Ref<RpcConnectionImpl> session_;
};

/* The session logger: a child of the application's default logger, at its level. */
Ref<Logger> CreateSessionLogger(const std::string &name) {
  Ref<Logger> logger;
  Logger::CreateLogger(name, Tandrel::Service::GetApp()->GetDefaultLogger()->GetLevel(), logger);
  return logger;
}

// Connects but does not log in. No lock is taken, as nobody else can reach the object yet, and an
// exception from the connect step leaves no session behind.
RpcConnectionImpl::RpcConnectionImpl(const std::string &server, const std::string &loggerName,
                                     const Oskan::Version &version,
                                     const std::string &sessionCookie)
    : logger_(CreateSessionLogger(loggerName)),
      server_(server),
      sessionCookie_(sessionCookie),
      version_(&version),
      lock_(Tandrel::System::GetSystemFactory()->CreateRWLock()) {
  LogInternal(logger_, kLogTrivia, "Initializing SSL context");
  // A failure here is logged and not passed on: a server reached over plain TCP never uses the
  // context, so that session can still be built.
  try {
    CreateClientSslContext(sslContext_);
  } catch (const Tandrel::Throwable &e) {
    LogInternal(logger_, kLogError, "Failed to initialize the SSL context: %1", e.GetMessage());
  }
  // The store must exist before the connect step, which hands it to the user agent; a session
  // cookie makes that step replace it.
  cookieStore_ = Tandrel::Http::CreateCookieStore("");
  Adopt(ConnectServiceInstance());
}

// Runs when the last reference is gone, so no lock is needed. The order matters: the logout still
// needs the open adapter, which is closed after it. Both handlers are there because an exception
// leaving a destructor would end the process.
RpcConnectionImpl::~RpcConnectionImpl() {
  try {
    DoLogout();
  } catch (const Tandrel::Throwable &e) {
    LogInternal(logger_, kLogInfo, "Error on logout (ignored): %1", e.GetMessage());
  } catch (...) {
    LogInternal(logger_, kLogInfo, "Error on logout (ignored).");
  }
  if (stubAdapter_ && connected_) {
    stubAdapter_->Close();
    stubAdapter_.Reset();
  }
  SspiCleanup(Sspi());
}

/* ---- Connect ------------------------------------------------------------------------------ */

void RpcConnectionImpl::RefreshThumbprint(const std::string &host) {
  // Writes thumbprint_, which is why a TLS spec may be made only with the lock held exclusively or
  // during construction.
  LogInternal(logger_, kLogTrivia, "Retrieve SSL thumbprint.");
  LookupThumbprint(host, thumbprint_);
}

Ref<ConnectionSpec> RpcConnectionImpl::MakeConnectionSpec(const ServerUrl &url) {
  if (!url.useSsl) {
    return Tandrel::Http::CreateTCPConnectionSpec(url.host, url.port);
  }
  RefreshThumbprint(url.host);
  return MakeTlsSpec(url, sslContext_, thumbprint_);
}

// The new parts go back to the caller and not into the fields, so when a step throws, the session
// keeps its earlier adapter, stub and content. host_, port_, cookieStore_ and connected_ are
// written directly and keep their new values even then.
RpcConnectionImpl::Connection RpcConnectionImpl::ConnectServiceInstance() {
  ServerUrl url = ParseServerUrl(server_);
  host_ = url.host;
  port_ = url.port;
  LogInternal(logger_, kLogInfo, "Connecting to host %1 on port %2 using protocol %3 via %4.\n",
              host_, port_, "https", version_->GetNamespace());
  Connection connection;
  connection.spec = MakeConnectionSpec(url);
  // With a session cookie, every connect starts from a store holding just that cookie, and
  // whatever the earlier store gathered is dropped. Without one, the present store carries over to
  // the new connection.
  if (!sessionCookie_.empty()) {
    cookieStore_ = Tandrel::Http::CreateCookieStore(MakeSessionCookieText(sessionCookie_));
  }
  connection.userAgent = Tandrel::Http::CreateHttpUserAgent(connection.spec, cookieStore_);
  connection.stubAdapter =
      Oskan::CreateSoapStubAdapter(connection.userAgent, kServicePath, *version_, logger_,
                                   GetCallTimeout());
  // Set once an adapter exists, before the first call through it; the destructor closes the
  // adapter only when this is set.
  connected_ = true;
  // The service instance is the one object addressed by a fixed id. The session manager's id is
  // read from the content that it returns.
  Ref<Oskan::MoRef> ref =
      Oskan::MakeMoRef(Oskan::GetMoType<Qiv::ServiceInstance>(), "ServiceInstance",
                       connection.stubAdapter->GetServerIdentity());
  connection.serviceInstance = Oskan::NarrowStub<Qiv::ServiceInstance>(
      ref->GetType().CreateStub(ref, connection.stubAdapter));
  connection.serviceContent = connection.serviceInstance->RetrieveContent();
  return connection;
}

// Takes over all five parts together, so the session never mixes a stub of one connection with the
// adapter of another. Callers do this only after every step that may throw.
void RpcConnectionImpl::Adopt(Connection &&connection) {
  connectionSpec_ = std::move(connection.spec);
  userAgent_ = std::move(connection.userAgent);
  stubAdapter_ = std::move(connection.stubAdapter);
  serviceInstance_ = std::move(connection.serviceInstance);
  serviceContent_ = std::move(connection.serviceContent);
}

void RpcConnectionImpl::AnnounceConnected() {
  RWLockHold hold(*lock_, RWLockHold::kExclusive);
  serviceContent_ = serviceInstance_->RetrieveContent();
  LogInternal(logger_, kLogInfo, "Connected using API Namespace %1.", version_->GetNamespace());
}

// Builds an agent that shares nothing changeable with the session: the spec is new and the cookies
// are a copy taken now. Cookies that a file transfer receives therefore do not reach the session's
// store, and cookies the session gets later do not reach this agent.
Ref<HttpUserAgent> RpcConnectionImpl::MakeUserAgent() {
  ServerUrl url = ParseServerUrl(server_);
  Ref<ConnectionSpec> spec;
  if (url.useSsl) {
    // Exclusive although a spec is only being made, because the thumbprint lookup may write
    // thumbprint_. The hold ends with this block, before the shared one below is taken.
    RWLockHold hold(*lock_, RWLockHold::kExclusive);
    spec = MakeConnectionSpec(url);
  } else {
    spec = Tandrel::Http::CreateTCPConnectionSpec(url.host, url.port);
  }
  std::string cookies;
  {
    RWLockHold hold(*lock_, RWLockHold::kShared);
    cookies = cookieStore_->GetCookieText();
  }
  return Tandrel::Http::CreateHttpUserAgent(spec, Tandrel::Http::CreateCookieStore(cookies));
}

// The caller gets an adapter of its own that is not replaced when the keep-alive reconnects the
// session.
void RpcConnectionImpl::CreateStubAdapter(Ref<StubAdapter> &adapter) {
  adapter = Oskan::CreateSoapStubAdapter(MakeUserAgent(), kServicePath, *version_, logger_,
                                         GetCallTimeout());
}

/* ---- Getters ------------------------------------------------------------------------------ */

std::string RpcConnectionImpl::GetHost() {
  RWLockHold hold(*lock_, RWLockHold::kShared);
  return host_;
}

int32_t RpcConnectionImpl::GetPort() {
  RWLockHold hold(*lock_, RWLockHold::kShared);
  return port_;
}

// The reference is copied under the lock, as a reconnect may swap the field at the same time. A
// caller that keeps the result stays on the earlier connection after a reconnect and has to ask
// again; the same holds for GetStubAdapter.
Ref<Qiv::ServiceInstance> RpcConnectionImpl::GetServiceInstance() {
  RWLockHold hold(*lock_, RWLockHold::kShared);
  return serviceInstance_;
}

Ref<StubAdapter> RpcConnectionImpl::GetStubAdapter() {
  RWLockHold hold(*lock_, RWLockHold::kShared);
  return stubAdapter_;
}

// Empty until a login or impersonation succeeds. A logout does not clear it, so IsLoggedIn is the
// test for a live login.
Ref<DataObject> RpcConnectionImpl::GetUserSession() {
  RWLockHold hold(*lock_, RWLockHold::kShared);
  return userSession_;
}

bool RpcConnectionImpl::IsLoggedIn() {
  RWLockHold hold(*lock_, RWLockHold::kShared);
  return loggedIn_;
}

void RpcConnectionImpl::GetSelfVm(Ref<Qiv::VirtualMachine> &vm) {
  {
    RWLockHold hold(*lock_, RWLockHold::kShared);
    vm = selfVm_;
  }
  if (vm) {
    return;
  }
  /* The search makes locked calls of its own, so it runs without the lock. */
  LocateSelfVm(Ref<RpcConnection>(this), vm);
  RWLockHold hold(*lock_, RWLockHold::kExclusive);
  // Two threads may both find the field empty and search. The first result stored stays, and the
  // later thread still returns the one it found itself. A search that finds nothing stores
  // nothing, so the next call searches again.
  if (!selfVm_) {
    selfVm_ = vm;
  }
}

/* ---- Login and logout --------------------------------------------------------------------- */

void RpcConnectionImpl::Login(const std::string &userName, const std::string &password) {
  RWLockHold hold(*lock_, RWLockHold::kExclusive);
  // The credentials are kept before the attempt, so they remain after a failed login and a
  // keep-alive tick can use them. The session object and flag below change only once DoLogin has
  // returned.
  userName_ = EncodeBase64(userName);
  password_ = EncodeBase64(password);
  Ref<DataObject> userSession;
  DoLogin(stubAdapter_, serviceContent_, userSession);
  userSession_ = std::move(userSession);
  loggedIn_ = true;
}

// Works on the adapter and content it is given and leaves loggedIn_ and userSession_ to the
// caller. That lets KeepAlive try a login on a fresh connection while the session still holds the
// earlier one.
void RpcConnectionImpl::DoLogin(const Ref<StubAdapter> &stubAdapter,
                                const Ref<DataObject> &serviceContent,
                                Ref<DataObject> &userSession) {
  const SecretText userName = DecodeSecret(userName_);
  const SecretText password = DecodeSecret(password_);
  LogInternal(logger_, kLogInfo, "Authenticating user %1", userName.Get());
  Ref<Qiv::SessionManager> sessionManager = MakeSessionManager(stubAdapter, serviceContent);
  // The reserved name kSspiUserName selects the SSPI exchange, in which the stored password plays
  // no part.
  if (userName.Get() != kSspiUserName) {
    userSession = sessionManager->Login(userName.Get(), password.Get(), std::nullopt);
  } else {
    userSession = LoginBySspi(*sessionManager);
  }
  LogInternal(logger_, kLogInfo, "Logged in!");
}

// Round one sends a token made without a challenge. Each SSPIChallenge fault brings the input for
// the next round: a challenge to token one is answered by token two, a challenge to that by token
// three, and one more challenge leads to the exception at the end. A successful call returns from
// inside the loop.
Ref<DataObject> RpcConnectionImpl::LoginBySspi(const Qiv::SessionManager &sessionManager) {
  std::string challenge;
  // Kept apart from the text because a decoded challenge may be empty; the flag, not the size,
  // decides whether a null pointer is passed.
  bool haveChallenge = false;
  for (int attempt = 1; attempt <= kSspiMaxAttempts; attempt++) {
    std::string token;
    SspiAuthenticate(Sspi(),
                     haveChallenge ? reinterpret_cast<const uint8_t *>(challenge.data()) : nullptr,
                     challenge.size(), token);
    try {
      return sessionManager.LoginBySSPI(token, std::string());
    } catch (const Oskan::MethodFaultException &e) {
      // Any other fault, such as a refused login, goes to the caller unchanged and is not tried
      // again.
      if (!e.GetFault()->GetType().IsA(Qiv::Fault::SSPIChallenge)) {
        throw;
      }
      const std::string &text = e.GetFault()->GetString("base64Token");
      LogInternal(logger_, kLogInfo, "SSPI Challenge buffer received, size %1, buffer = %2",
                  text.size(), MaskSecret(text));
      // Checked before decoding, since no further round would use this challenge.
      if (attempt == kSspiMaxAttempts) {
        break;
      }
      if (!DecodeBase64(text, challenge)) {
        throw HeskSdkException("The server's SSPI challenge is not Base64 text.");
      }
      haveChallenge = true;
    }
  }
  LogInternal(logger_, kLogInfo, kSspiLimitText);
  throw HeskSdkException(kSspiLimitText);
}

// Keeps no credentials for a reconnect. If Login was never called, userName_ stays empty, so after
// a lost connection the tick neither reconnects nor arms another one.
void RpcConnectionImpl::LoginExtension(const std::string &extensionKey,
                                       const std::optional<std::string> &locale,
                                       const std::optional<std::string> &credential) {
  RWLockHold hold(*lock_, RWLockHold::kExclusive);
  LogInternal(logger_, kLogInfo, "Authenticating extension %1", extensionKey);
  Ref<Qiv::SessionManager> sessionManager = MakeSessionManager(stubAdapter_, serviceContent_);
  userSession_ = sessionManager->LoginExtension(extensionKey, locale, credential);
  LogInternal(logger_, kLogInfo, "Logged in!");
  loggedIn_ = true;
}

// Changes only the session object. A later reconnect logs in with the credentials stored by Login
// and not as the impersonated user.
void RpcConnectionImpl::ImpersonateUser(const std::string &userName,
                                        const std::optional<std::string> &locale) {
  RWLockHold hold(*lock_, RWLockHold::kExclusive);
  LogInternal(logger_, kLogInfo, "ImpersonateUser user %1", userName);
  Ref<Qiv::SessionManager> sessionManager = MakeSessionManager(stubAdapter_, serviceContent_);
  userSession_ = sessionManager->ImpersonateUser(userName, locale);
  LogInternal(logger_, kLogInfo, "Impersonated user!");
}

bool RpcConnectionImpl::SessionIsActive(const std::string &sessionId, const std::string &userName) {
  // The shared hold lasts through the server call: other readers go on, while a login, a logout or
  // a tick waits for the answer.
  RWLockHold hold(*lock_, RWLockHold::kShared);
  LogInternal(logger_, kLogInfo, "Session: %1; user %2", MaskSecret(sessionId), userName);
  Ref<Qiv::SessionManager> sessionManager = MakeSessionManager(stubAdapter_, serviceContent_);
  bool active = sessionManager->SessionIsActive(sessionId, userName);
  LogInternal(logger_, kLogInfo, "Active? %1", active ? "true" : "false");
  return active;
}

void RpcConnectionImpl::Logout() {
  RWLockHold hold(*lock_, RWLockHold::kExclusive);
  DoLogout();
}

// The flags change only after the server call has returned. A logout that throws leaves them set,
// so the destructor tries again; after a successful one the destructor's call returns at once.
void RpcConnectionImpl::DoLogout() {
  if (!loggedIn_ || !logoutPending_) {
    return;
  }
  MakeSessionManager(stubAdapter_, serviceContent_)->Logout();
  loggedIn_ = false;
  logoutPending_ = false;
}

/* ---- Keep-alive --------------------------------------------------------------------------- */

void RpcConnectionImpl::CreateKeepAliveTimer(Ref<ConnKeepAliveTimer> &timer) {
  timer = Tandrel::MakeRef<ConnKeepAliveTimerImpl>(Ref<RpcConnectionImpl>(this));
}

std::function<void()> RpcConnectionImpl::KeepAliveCallback() {
  return [this] { KeepAlive(); };  // the handle holds the session while any tick can run
}

// The wish and the armed item are set under one hold, so a tick ending at the same time sees both
// or neither.
void RpcConnectionImpl::StartKeepAlive() {
  RWLockHold hold(*lock_, RWLockHold::kExclusive);
  keepAliveWanted_ = true;
  ArmKeepAlive(KeepAliveCallback());
}

void RpcConnectionImpl::ArmKeepAlive(std::function<void()> callback) {
  // A second handle re-arms; the earlier run must not tick beside the new one.
  if (keepAliveItem_) {
    keepAliveItem_->Cancel();
  }
  // An item serves one tick, and KeepAlive arms the next at its end. The period is thus read anew
  // each time and counted from the end of a tick, so a slow ping delays the next tick and does not
  // overlap it.
  keepAliveItem_ =
      Tandrel::MakeRef<ScheduledTimerItem>(lock_, std::move(callback), GetKeepAlivePeriod());
}

// Pings, reconnects if need be, then arms the next tick. It is entered with the lock held, and
// apart from the ping everything here, the reconnect included, runs under it.
void RpcConnectionImpl::KeepAlive() {
  keepAliveTicking_.store(true, std::memory_order_relaxed);
  LogInternal(logger_, kLogTrivia, "Main session keepalive.");
  // Emptied first so that a non-empty field after the ping can only mean that StartKeepAlive armed
  // a new item meanwhile.
  keepAliveItem_.Reset();  // the running item; its run holds it until the tick ends
  bool pinged = false;
  try {
    // The ping runs without the session lock: a server that stops answering holds up this tick
    // only, never the session's other callers.
    Ref<Qiv::ServiceInstance> serviceInstance = serviceInstance_;
    // The stub was copied to a local while the lock was still held, so the ping does not read the
    // field unlocked. This object goes out of scope before the handler below runs, so the lock is
    // held again when loggedIn_ is changed.
    RWLockRelease release(*lock_);
    serviceInstance->RetrieveContent();
    pinged = true;
  } catch (const std::exception &e) {
    LogInternal(logger_, kLogError, "Lost connection to Server: %1.", e.what());
    // Has an effect only while cancellation is enabled. The reconnect below needs it to be off, so
    // a lost connection leads either to a cancel request or to a new login, never to both.
    RequestCancel("Connection to server was lost.");
    loggedIn_ = false;
  }
  bool reconnectTried = false;
  // The test looks at loggedIn_ and not at the ping, so a session with a stored user name that is
  // not logged in comes here even after a good ping.
  if (!loggedIn_ && !userName_.empty() && !IsCancelEnabled()) {
    reconnectTried = true;
    try {
      // Held in a local until the login has succeeded; if either step throws, the new parts are
      // dropped and the session keeps its earlier ones.
      Connection fresh = ConnectServiceInstance();
      Ref<DataObject> userSession;
      DoLogin(fresh.stubAdapter, fresh.serviceContent, userSession);
      loggedIn_ = true;
      Adopt(std::move(fresh));
      userSession_ = std::move(userSession);
    } catch (const std::exception &e) {
      LogInternal(logger_, kLogError, "Cannot reconnect to Server: %1.", e.what());
    }
  }
  // Stopped, or stopped and started again, while the ping ran: the tick ends here.
  if ((pinged || reconnectTried) && keepAliveWanted_ && !keepAliveItem_) {
    ArmKeepAlive(KeepAliveCallback());
  }
  // Comes after the last use of the session's fields, because StopKeepAlive may return as soon as
  // it sees false, and the session may then be released. The release order pairs with the acquire
  // in that wait.
  keepAliveTicking_.store(false, std::memory_order_release);
  keepAliveTicking_.notify_all();
}

// The inner block must give up the lock before the wait: a tick coming back from its ping needs it
// to finish, so waiting under it would hang both. For the same reason this must not be called from
// within a tick, which would wait for itself.
void RpcConnectionImpl::StopKeepAlive() {
  {
    RWLockHold hold(*lock_, RWLockHold::kExclusive);
    // A flag and not a count: with two handles on one session, releasing either one stops the
    // ticks.
    keepAliveWanted_ = false;
    if (keepAliveItem_) {
      keepAliveItem_->Cancel();
      keepAliveItem_.Reset();
    }
  }
  // A tick pinging without the lock ends (within the call time-out) before the handle is gone.
  keepAliveTicking_.wait(true, std::memory_order_acquire);
}

/* ---- File transfer ------------------------------------------------------------------------ */

Ref<HttpResponse> RpcConnectionImpl::SendFileRequest(const Ref<HttpRequest> &request,
                                                     const std::string &path, const char *errorLine,
                                                     const char *badResponseText) {
  // Made outside the try block, so a server text that does not parse keeps its own message. No
  // session lock is held during the transfer, and a long one does not hold up other callers.
  Ref<HttpUserAgent> userAgent = MakeUserAgent();
  Ref<HttpResponse> response;
  try {
    response = userAgent->SendRequest(request);
  } catch (const std::exception &e) {
    LogInternal(logger_, kLogError, "Cannot connect to Server: %1.", e.what());
    // The caller gets a fixed text; the cause is found only in the log.
    throw HeskSdkException(kConnectFailedText);
  }
  // Every status other than kStatusOK is a failure. The caller's text ends in an open bracket that
  // is closed here, giving for example "... file (Not Found)".
  if (response->GetStatus() != Tandrel::Http::kStatusOK) {
    std::string statusText = response->GetStatusText();
    LogInternal(logger_, kLogError, errorLine, path, response->GetStatus(), statusText);
    throw HeskSdkException(std::string(badResponseText).append(statusText).append(")"));
  }
  return response;
}

std::string RpcConnectionImpl::GetFile(const std::string &path) {
  Ref<HttpResponse> response = SendFileRequest(Tandrel::Http::CreateHttpRequest("GET", path), path,
                                               " Error fetching file %1: %2 (%3).",
                                               "Got bad HTTP response during feteching file (");
  std::string body;
  char piece[512];
  // Only a negative count ends the loop. A count of 0 adds nothing and reads on, and a short piece
  // is not taken as the end. The whole body is gathered in memory.
  for (int32_t count = response->ReadBody(piece, sizeof piece); count >= 0;
       count = response->ReadBody(piece, sizeof piece)) {
    body.append(piece, static_cast<size_t>(count));
  }
  return body;
}

void RpcConnectionImpl::PutFile(const std::string &path, const std::string &content) {
  Ref<HttpRequest> request = Tandrel::Http::CreateHttpRequest("PUT", path);
  request->SetBody(content);  // the whole text, whatever its length
  // The response is dropped: returning without an exception is the sign of success.
  SendFileRequest(request, path, " Error putting file %1: %2 (%3).",
                  "Got bad HTTP response during uploading file (");
}

}  // namespace

/* ---- Public functions --------------------------------------------------------------------- */

void CreateClientSslContext(Ref<Tandrel::Ssl::SSLContext> &context) {
  // Runs both initialisers on every call, which means twice for one CreateRpcConnection: once for
  // the version query and once in the session's constructor. The caller's context is assigned
  // last, so it stays as it was if an earlier step throws.
  std::lock_guard<std::mutex> hold(sslContextLock);
  Tandrel::Ssl::InitSSL();
  SSL_InitLibrary(nullptr, nullptr, false);
  Ref<Tandrel::Crypto::KeyStore> keyStore = Tandrel::Crypto::CreateKeyStore();
  context = Tandrel::Ssl::CreateSSLContext(keyStore);
}

// Settles the API version over a temporary agent first, then builds the session with the agreed
// version. The caller's reference is emptied at the start and filled at the very end, so after any
// exception it is empty.
void CreateRpcConnection(Ref<RpcConnection> &connection, const std::string &server,
                         const std::string &loggerName, const std::string &apiVersion,
                         int32_t /*unused*/, const std::string &sessionCookie) {
  connection.Reset();
  ServerUrl url = ParseServerUrl(server);
  std::string thumbprint;
  LookupThumbprint(url.host, thumbprint);

  // The version documents are fetched over TLS whatever the URL's scheme.
  Ref<Tandrel::Ssl::SSLContext> sslContext;
  CreateClientSslContext(sslContext);
  Ref<HttpUserAgent> userAgent =
      Tandrel::Http::CreateHttpUserAgent(MakeTlsSpec(url, sslContext, thumbprint));

  // The conditional yields a new string in both cases, and binding it to this reference keeps it
  // alive to the end of the function. "latest" becomes "qiv.version.version11"; other names pass
  // unchanged.
  const std::string &versionName =
      apiVersion == kLatestVersionAlias ? std::string(kLatestVersionName) : apiVersion;
  const Oskan::Version *local = Oskan::FindVersionByNuskName(versionName);
  if (local == nullptr) {
    throw HeskSdkException(std::string("Cannot find api namespace: ").append(apiVersion));
  }
  // The result may differ from the version asked for; it is the one the session speaks and
  // GetApiVersion reports.
  const Oskan::Version *negotiated = NegotiateApiVersion(userAgent, *local);
  if (negotiated == nullptr) {
    throw HeskSdkException(std::string("Cannot get compatible api namespace against \"")
                               .append(apiVersion)
                               .append("\" available on server."));
  }

  Ref<RpcConnectionImpl> session =
      Tandrel::MakeRef<RpcConnectionImpl>(server, loggerName, *negotiated, sessionCookie);
  // If this throws, the local reference releases the session, whose destructor closes the adapter
  // and sends no logout, as nobody has logged in.
  session->AnnounceConnected();
  connection = std::move(session);
}

}  // namespace HeskSdkClient
