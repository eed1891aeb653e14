/*
 * The core runtime that the system imports: process stops, named ranked locks, reference-counted
 * objects, exceptions, the application object (default logger, worker pool), named loggers, the
 * system factory (reader/writer locks, processes), sleeping, the message formatter, TLS client
 * contexts, the HTTP client and the XML parser.
 *
 * This is the one header of the runtime; the system includes it as it would the imported one.
 */
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/* ---- Process stops ------------------------------------------------------------------------ */

/*
 * Prints the formatted text to stderr and aborts. The format is the runtime's own (the C
 * library's); the system passes only "%s", "%d" and "%.*s" conversions.
 */
[[noreturn]] void Panic(const char *format, ...);

namespace Tandrel {
[[noreturn]] void PanicNotReached(const char *file, int line);
[[noreturn]] void PanicVerify(const char *text, const char *file, int line);
}  // namespace Tandrel

/* ---- Named ranked locks ------------------------------------------------------------------- */

/*
 * Locks carry a name and a rank for diagnosis; the rank is kept, not enforced. A recursive lock
 * may be taken again by its holder; an exclusive lock may not. The singleton functions create the
 * lock of a slot once, race-free, and return that lock on every call.
 *
 * A reader-writer lock remembers which thread holds it for writing, so ReleaseRWLock undoes the
 * caller's own mode on that lock whatever the thread holds elsewhere.
 *
 * A condition variable belongs to the lock it was created for; a wait releases that lock while it
 * sleeps and holds it again when it returns, so a signal given under the lock is never lost. A
 * recursive lock must be held exactly once by the waiter.
 */
using MX_Rank = uint32_t;
struct MXUserExclLock;
struct MXUserRecLock;
struct MXUserRWLock;

MXUserExclLock *MXUser_CreateExclLock(const char *name, MX_Rank rank);
MXUserRecLock *MXUser_CreateRecLock(const char *name, MX_Rank rank);
MXUserRWLock *MXUser_CreateRWLock(const char *name, MX_Rank rank);
MXUserExclLock *MXUser_CreateSingletonExclLock(std::atomic<MXUserExclLock *> *slot,
                                               const char *name, MX_Rank rank);
MXUserRecLock *MXUser_CreateSingletonRecLock(std::atomic<MXUserRecLock *> *slot, const char *name,
                                             MX_Rank rank);
MXUserRWLock *MXUser_CreateSingletonRWLock(std::atomic<MXUserRWLock *> *slot, const char *name,
                                           MX_Rank rank);

void MXUser_AcquireExclLock(MXUserExclLock *lock);
void MXUser_ReleaseExclLock(MXUserExclLock *lock);
void MXUser_DestroyExclLock(MXUserExclLock *lock);

/* Holds an exclusive lock for its scope. */
class MXUserExclHold {
 public:
  explicit MXUserExclHold(MXUserExclLock *lock) : lock_(lock) { MXUser_AcquireExclLock(lock_); }
  ~MXUserExclHold() { MXUser_ReleaseExclLock(lock_); }
  MXUserExclHold(const MXUserExclHold &) = delete;
  MXUserExclHold &operator=(const MXUserExclHold &) = delete;

 private:
  MXUserExclLock *const lock_;
};

void MXUser_AcquireRecLock(MXUserRecLock *lock);
void MXUser_ReleaseRecLock(MXUserRecLock *lock);
void MXUser_DestroyRecLock(MXUserRecLock *lock);
/* True when the calling thread holds the lock. */
bool MXUser_IsCurThreadHoldingRecLock(MXUserRecLock *lock);

void MXUser_AcquireForRead(MXUserRWLock *lock);
void MXUser_AcquireForWrite(MXUserRWLock *lock);
void MXUser_ReleaseRWLock(MXUserRWLock *lock);
void MXUser_DestroyRWLock(MXUserRWLock *lock);

const char *MXUser_GetName(const MXUserExclLock *lock);
const char *MXUser_GetName(const MXUserRecLock *lock);
const char *MXUser_GetName(const MXUserRWLock *lock);
MX_Rank MXUser_GetRank(const MXUserExclLock *lock);
MX_Rank MXUser_GetRank(const MXUserRecLock *lock);
MX_Rank MXUser_GetRank(const MXUserRWLock *lock);

struct MXUserCondVar;

MXUserCondVar *MXUser_CreateCondVarExclLock(MXUserExclLock *lock);
MXUserCondVar *MXUser_CreateCondVarRecLock(MXUserRecLock *lock);
void MXUser_WaitCondVarExclLock(MXUserExclLock *lock, MXUserCondVar *condVar);
void MXUser_WaitCondVarRecLock(MXUserRecLock *lock, MXUserCondVar *condVar);
/* False when msecWait milliseconds passed without a signal. */
bool MXUser_TimedWaitCondVarExclLock(MXUserExclLock *lock, MXUserCondVar *condVar,
                                     uint32_t msecWait);
bool MXUser_TimedWaitCondVarRecLock(MXUserRecLock *lock, MXUserCondVar *condVar, uint32_t msecWait);
void MXUser_SignalCondVar(MXUserCondVar *condVar);
void MXUser_BroadcastCondVar(MXUserCondVar *condVar);
void MXUser_DestroyCondVar(MXUserCondVar *condVar);

namespace Tandrel {

/* ---- Reference-counted objects ------------------------------------------------------------ */

/*
 * Object is the base that every interface inherits virtually; ObjectImpl holds the count. A new
 * object starts at 0 and the first Ref takes it to 1; the DecRef that reaches 0 deletes it.
 */
class Object {
 public:
  virtual void IncRef() = 0;
  virtual void DecRef() = 0;

 protected:
  virtual ~Object() = default;
};

class ObjectImpl : public virtual Object {
 public:
  ObjectImpl() = default;
  ObjectImpl(const ObjectImpl &) = delete;
  ObjectImpl &operator=(const ObjectImpl &) = delete;

  void IncRef() override;
  void DecRef() override;

 protected:
  ~ObjectImpl() override = default;

 private:
  std::atomic<int32_t> refCount_{0};
};

/* A counted reference: holds one count of its object for as long as it points at it. */
template <typename T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  explicit Ref(T *object) : object_(object) {
    if (object_ != nullptr) {
      object_->IncRef();
    }
  }
  Ref(const Ref &other) : Ref(other.object_) {}
  Ref(Ref &&other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  template <typename U>
  requires std::convertible_to<U *, T *> Ref(const Ref<U> &other) : Ref(other.Get()) {}
  template <typename U>
  requires std::convertible_to<U *, T *> Ref(Ref<U> &&other)
  noexcept : object_(other.Release()) {}
  ~Ref() { Reset(); }

  Ref &operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }

  void Reset() {
    if (T *object = std::exchange(object_, nullptr)) {
      object->DecRef();
    }
  }
  /* Hands the count to the caller, who must DecRef once. */
  T *Release() { return std::exchange(object_, nullptr); }

  T *Get() const { return object_; }
  T *operator->() const { return object_; }
  T &operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }
  template <typename U>
  bool operator==(const Ref<U> &other) const {
    return object_ == other.Get();
  }
  bool operator==(std::nullptr_t) const { return object_ == nullptr; }

 private:
  T *object_ = nullptr;
};

template <typename T, typename... Args>
Ref<T> MakeRef(Args &&...args) {
  return Ref<T>(new T(std::forward<Args>(args)...));
}

/* ---- Exceptions --------------------------------------------------------------------------- */

class Throwable : public std::exception {
 public:
  explicit Throwable(std::string message) : message_(std::move(message)) {}
  const std::string &GetMessage() const { return message_; }
  const char *what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class Exception : public Throwable {
 public:
  using Throwable::Throwable;
};

/* A reference or stub turned out to be of another type than the caller expected. */
class TypeMismatchException : public Exception {
 public:
  using Exception::Exception;
};

[[noreturn]] void ThrowTypeMismatchException(std::string_view expected, std::string_view actual);

/* An argument, or input read on the caller's behalf, that the operation cannot take. */
class InvalidArgumentException : public Exception {
 public:
  using Exception::Exception;
};

/* ---- Message formatting ------------------------------------------------------------------- */

namespace MessageFormatter {

/* One value of a message: text, or an integer written in decimal. */
class Arg {
 public:
  Arg(const char *text) : text_(text != nullptr ? text : "") {}
  Arg(std::string_view text) : text_(text) {}
  Arg(const std::string &text) : text_(text) {}
  template <typename T>
  requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>) Arg(T value)
      : text_(std::to_string(value)) {}
  const std::string &Text() const { return text_; }

 private:
  std::string text_;
};

/* The format with every "%1" replaced by the value. */
std::string ASPrint(std::string_view format, const Arg &value);

}  // namespace MessageFormatter

/* ---- System objects ----------------------------------------------------------------------- */

namespace System {

class Lockable : public virtual Object {
 public:
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
};

/* Unlock releases the mode the calling thread holds. */
class RWLockable : public virtual Object {
 public:
  virtual void LockShared() = 0;
  virtual void LockExclusive() = 0;
  virtual void Unlock() = 0;
};

/* A counted object with its own exclusive lock. */
class LockableObjectImpl : public ObjectImpl, public virtual Lockable {
 public:
  LockableObjectImpl();
  void Lock() override;
  void Unlock() override;

 protected:
  ~LockableObjectImpl() override;

 private:
  MXUserExclLock *lock_;
};

/*
 * An exclusive lock with one condition. Wait and TimedWait must be called with the lock held;
 * they release it while they sleep and hold it again when they return, so a signal given under
 * the lock is never lost. Wakeups may be spurious: callers wait in a loop on their own state.
 */
class Waitable : public virtual Lockable {
 public:
  virtual void Wait() = 0;
  /* False when the time passed without a wakeup. */
  virtual bool TimedWait(int64_t microseconds) = 0;
  virtual void Signal() = 0;
  virtual void Broadcast() = 0;
};

class WaitableObjectImpl : public ObjectImpl, public virtual Waitable {
 public:
  WaitableObjectImpl();
  void Lock() override;
  void Unlock() override;
  void Wait() override;
  bool TimedWait(int64_t microseconds) override;
  void Signal() override;
  void Broadcast() override;

 protected:
  ~WaitableObjectImpl() override;

 private:
  MXUserExclLock *lock_;
  MXUserCondVar *condition_;
};

/* A counted object with its own reader-writer lock; classes that guard their state derive. */
class RWLockableObjectImpl : public ObjectImpl, public virtual RWLockable {
 public:
  RWLockableObjectImpl();
  void LockShared() override;
  void LockExclusive() override;
  void Unlock() override;

 protected:
  ~RWLockableObjectImpl() override;

 private:
  MXUserRWLock *lock_;
};

/* A started program. The object reaps the child when a wait sees it end. */
class Process : public virtual Object {
 public:
  /* True once the program has ended; timeoutMs < 0 waits for as long as it takes. */
  virtual bool Wait(int64_t timeoutMs = -1) = 0;
  /* The exit status, or 128 + the signal that ended it; throws Exception while it runs. */
  virtual int32_t GetExitCode() = 0;
};

class SystemFactory : public virtual Object {
 public:
  virtual Ref<RWLockable> CreateRWLock() = 0;
  /*
   * Starts the program at path (no search of PATH, no shell) with argv[0] = path followed by
   * args, inheriting standard input and output; the environment is this process's, or exactly
   * the "NAME=value" entries given. Throws Exception naming the program when it cannot start.
   */
  virtual Ref<Process> StartProcess(const std::string &path,
                                    const std::vector<std::string> &args) = 0;
  virtual Ref<Process> StartProcess(const std::string &path, const std::vector<std::string> &args,
                                    const std::vector<std::string> &environment) = 0;
};

Ref<SystemFactory> GetSystemFactory();

class Thread : public virtual Object {
 public:
  /*
   * Pauses the calling thread for at least the given time, multiplied by the stand-in's sleep
   * scale: the state file "sleepScale" holds a factor from 0 to 1 ("0": no pause, so jobs
   * against the testbed skip the transport's fixed waits); without it the factor is 1.
   */
  virtual void Sleep(int64_t microseconds) = 0;
};

Ref<Thread> GetThisThread();

/* A thread the worker pool started for one bound call. */
class NamedThread : public virtual Object {
 public:
  virtual std::string GetName() const = 0;
  /* Waits for the call to return; a second Join, or one from the thread itself, returns at once. */
  virtual void Join() = 0;
};

}  // namespace System

/* ---- Application, worker pool, loggers ---------------------------------------------------- */

namespace Service {

/* Levels of the named loggers: smaller is more severe. */
enum LogLevel : int32_t {
  kLogNone = 1,
  kLogPanic = 2,
  kLogError = 4,
  kLogWarning = 8,
  kLogInfo = 16,
  kLogVerbose = 32,
  kLogTrivia = 64,
};

/* "none", "panic", "error", "warning", "info", "verbose" or "trivia" for the levels above; "" else.
 */
std::string GetLogLevelName(int32_t level);

class Logger : public virtual Object {
 public:
  virtual std::string GetName() const = 0;
  virtual int32_t GetLevel() const = 0;
  virtual void SetLevel(int32_t level) = 0;

  static void CreateLogger(const std::string &name, int32_t level, Ref<Logger> &logger);
  /* The level is the application's "log/level" setting (a level's name or number), else kLogInfo.
   */
  static void CreateLogger(const std::string &name, Ref<Logger> &logger);
};

/*
 * Writes the format, with %1 to %4 replaced by the values, to the application's log writers, when
 * the logger's level is at least the line's level. A missing logger writes nothing.
 */
void LogInternal(const Ref<Logger> &logger, int32_t level, std::string_view format);
void LogInternal(const Ref<Logger> &logger, int32_t level, std::string_view format,
                 const MessageFormatter::Arg &v1);
void LogInternal(const Ref<Logger> &logger, int32_t level, std::string_view format,
                 const MessageFormatter::Arg &v1, const MessageFormatter::Arg &v2);
void LogInternal(const Ref<Logger> &logger, int32_t level, std::string_view format,
                 const MessageFormatter::Arg &v1, const MessageFormatter::Arg &v2,
                 const MessageFormatter::Arg &v3);
void LogInternal(const Ref<Logger> &logger, int32_t level, std::string_view format,
                 const MessageFormatter::Arg &v1, const MessageFormatter::Arg &v2,
                 const MessageFormatter::Arg &v3, const MessageFormatter::Arg &v4);

/* A sink of log lines; called on the logging thread, possibly from several threads at once. */
class LogWriter : public virtual Object {
 public:
  virtual void Write(const std::string &loggerName, int32_t level, const std::string &text) = 0;
};

/* One scheduled run of a function. */
class WorkItem : public virtual Object {
 public:
  /* True when the run was still pending and now never happens; false once it started or ended. */
  virtual bool Cancel() = 0;
};

class WorkerPool : public virtual Object {
 public:
  /*
   * Runs the function once on a pool thread after delayMicroseconds (0 or less: as soon as a
   * thread is free). Throws Exception once the pool is shut down.
   */
  virtual Ref<WorkItem> RunAfter(int64_t delayMicroseconds, std::function<void()> function) = 0;
  virtual Ref<WorkItem> Run(std::function<void()> function) = 0;
  /* Lets running functions finish, drops pending ones and stops the threads. */
  virtual void Shutdown() = 0;

  /*
   * Enter and Leave bracket work done on the pool's behalf (block-list calls, pipeline threads).
   * They exclude nobody: any number of threads may be inside at once, and a thread already
   * inside may enter again; each Enter needs its Leave on the same thread. A Leave without an
   * Enter stops the process.
   */
  virtual void Enter() = 0;
  virtual void Leave() = 0;
  /* How many Enters of the calling thread still wait for their Leave. */
  virtual int32_t GetEnterDepth() const = 0;

  /*
   * Starts a thread of its own running the function, named `name` for the system's tools (the
   * first 15 bytes). Throws Exception when the thread cannot be started.
   */
  virtual void StartThread(std::function<void()> function, const std::string &name,
                           Ref<System::NamedThread> &thread) = 0;
};

/*
 * The process's application: its configuration ("log/outputToConsole", "log/outputToFiles",
 * "log/level", "log/subsystem"), default logger, log writers, worker pool and process lock (a
 * recursive lock serialising the front end). Lines go to every writer; with none, to stderr when
 * "log/outputToConsole" is "true".
 */
class App : public virtual Object {
 public:
  virtual void SetConfig(const std::string &key, const std::string &value) = 0;
  /* The value set for the key, or "" when none is. */
  virtual std::string GetConfig(const std::string &key) = 0;
  virtual Ref<Logger> GetDefaultLogger() = 0;
  virtual void AddLogWriter(const Ref<LogWriter> &writer) = 0;
  virtual void RemoveLogWriter(const Ref<LogWriter> &writer) = 0;
  /* Registers the writer under the name in place of the one held there; null removes it. */
  virtual void SetLogWriter(const std::string &name, const Ref<LogWriter> &writer) = 0;
  virtual Ref<WorkerPool> GetWorkerPool() = 0;
  virtual Ref<System::Lockable> GetProcessLock() = 0;
};

/* Settings for the application's start, by the keys App::GetConfig reads. */
class Config : public ObjectImpl {
 public:
  void Set(const std::string &key, const std::string &value) { settings_[key] = value; }
  const std::map<std::string, std::string> &GetSettings() const { return settings_; }

 private:
  std::map<std::string, std::string> settings_;
};

/* The application, created on first use. */
Ref<App> GetApp();
/*
 * Initialises the application with the configuration (none: the default configuration, which
 * sets nothing) and starts the worker pool. An application initialised already only has its
 * pool started again if it was shut down, leaves its configuration as it is and reports that by
 * answering false.
 */
bool InitApp(const Ref<Config> &config = Ref<Config>());
/* Shuts down the worker pool; InitApp starts a new one. */
void ShutdownApp();

}  // namespace Service

/* ---- TLS contexts ------------------------------------------------------------------------- */

namespace Crypto {

/* The keys and certificates a TLS context presents as a client; the system presents none. */
class KeyStore : public virtual Object {};

Ref<KeyStore> CreateKeyStore();

}  // namespace Crypto

namespace Ssl {

/* Prepares the TLS library; calling it again is harmless. */
void InitSSL();

/*
 * A client TLS context: TLS 1.2 or later, no compression. It trusts nothing by itself; each
 * connection spec says how its server is verified.
 */
class SSLContext : public virtual Object {};

Ref<SSLContext> CreateSSLContext(const Ref<Crypto::KeyStore> &keyStore);

}  // namespace Ssl

/* ---- HTTP client -------------------------------------------------------------------------- */

namespace Http {

/* The time-out given to a send passed before the response arrived. */
class TimeoutException : public Exception {
 public:
  using Exception::Exception;
};

/* The TLS server's certificate did not pass the connection spec's check. */
class VerificationException : public Exception {
 public:
  using Exception::Exception;
};

/* Status codes the system compares against. */
constexpr int32_t kStatusOK = 200;
constexpr int32_t kStatusUnauthorized = 401;
constexpr int32_t kStatusNotFound = 404;
constexpr int32_t kStatusInternalServerError = 500;

/* The reason phrase of a status code ("OK", "Not Found", ...); "" for a code without one. */
std::string GetStatusText(int32_t status);

/*
 * Splits "http://host[:port][/path]" or "https://..." (scheme in any case; an IPv6 host in
 * brackets) into its parts: the port defaults to 443 for https and 80 for http, the path to "/".
 * False for another scheme, an empty host, user information or a port outside 1..65535.
 */
bool ParseHttpURL(const std::string &url, bool &useSsl, std::string &host, int32_t &port,
                  std::string &path);

/* Where a user agent connects, and for TLS how it verifies the server. */
class ConnectionSpec : public virtual Object {
 public:
  virtual std::string GetHost() const = 0;
  virtual int32_t GetPort() const = 0;
  virtual bool IsSsl() const = 0;
};

Ref<ConnectionSpec> CreateTCPConnectionSpec(const std::string &host, int32_t port);

/*
 * TLS over the TCP spec. With a thumbprint (the SHA-1 of the server certificate's DER as
 * colon-separated hex pairs, any case) the server must present exactly that certificate. With an
 * empty thumbprint its chain must end in a root of the machine's trusted store and its
 * certificate must name `host`. No spec accepts any certificate. Throws Exception for a thumbprint
 * of another form or a spec that is not a TCP spec.
 */
Ref<ConnectionSpec> CreateSSLConnectionSpec(const Ref<ConnectionSpec> &tcpSpec,
                                            const Ref<Ssl::SSLContext> &sslContext,
                                            const std::string &host, const std::string &thumbprint);

/* Cookies by name, kept in the order first set; safe to share between threads. */
class CookieStore : public virtual Object {
 public:
  /* "name=value; name2=value2", the text of a Cookie header; "" when empty. */
  virtual std::string GetCookieText() const = 0;
  /* The value of the cookie, or "" when there is none. */
  virtual std::string GetCookie(const std::string &name) const = 0;
  virtual void SetCookie(const std::string &name, const std::string &value) = 0;
  virtual void RemoveCookie(const std::string &name) = 0;
  /* Takes the cookie of one Set-Cookie header value; "Max-Age=0" removes it. */
  virtual void AddSetCookie(const std::string &headerValue) = 0;
};

/* A store holding the cookies of a Cookie header's text ("" for an empty store). */
Ref<CookieStore> CreateCookieStore(const std::string &cookieText);

class HttpRequest : public virtual Object {
 public:
  virtual std::string GetMethod() const = 0;
  virtual std::string GetPath() const = 0;
  /* Replaces the header of that name (compared in any case). */
  virtual void SetHeader(const std::string &name, const std::string &value) = 0;
  virtual std::vector<std::pair<std::string, std::string>> GetHeaders() const = 0;
  virtual void SetBody(const std::string &body) = 0;
  virtual std::string GetBody() const = 0;
};

Ref<HttpRequest> CreateHttpRequest(const std::string &method, const std::string &path);

class HttpResponse : public virtual Object {
 public:
  virtual int32_t GetStatus() const = 0;
  /* The reason phrase the server sent, or the standard one when it sent none. */
  virtual std::string GetStatusText() const = 0;
  /* The first header of that name (compared in any case), or "" when there is none. */
  virtual std::string GetHeader(const std::string &name) const = 0;
  virtual std::string GetBody() const = 0;
  /*
   * Reads the body from where the last read ended: the number of bytes copied (at most size),
   * or -1 once the whole body has been read.
   */
  virtual int32_t ReadBody(char *buffer, int32_t size) = 0;
};

/*
 * Sends requests to the spec's server, one connection each. The agent adds Host and
 * Content-Length, sends the store's cookies and keeps those the server sets.
 */
class HttpUserAgent : public virtual Object {
 public:
  /*
   * The response to the request. With timeoutMs >= 0 the whole exchange must end within it, or
   * TimeoutException is thrown; a server certificate that fails the spec's check throws
   * VerificationException; any other failure (connection, a malformed or oversized response)
   * throws Exception.
   */
  virtual Ref<HttpResponse> SendRequest(const Ref<HttpRequest> &request,
                                        int64_t timeoutMs = -1) = 0;
  /* The agent's cookie store, or null when it keeps none. */
  virtual Ref<CookieStore> GetCookieStore() const = 0;
  /* Where the agent connects; null for an agent that has no spec. */
  virtual Ref<ConnectionSpec> GetConnectionSpec() const { return nullptr; }
};

Ref<HttpUserAgent> CreateHttpUserAgent(const Ref<ConnectionSpec> &spec,
                                       const Ref<CookieStore> &cookieStore = nullptr);

}  // namespace Http

/* ---- XML ---------------------------------------------------------------------------------- */

namespace Xml {

/* One element of a parsed document; it keeps its document alive. */
class Element : public virtual Object {
 public:
  /* The local name, without a namespace prefix. */
  virtual std::string GetName() const = 0;
  /* The text of the element and its descendants, in document order. */
  virtual std::string GetText() const = 0;
};

class Document : public virtual Object {
 public:
  virtual Ref<Element> GetRootElement() const = 0;
};

/*
 * Parses bodies without touching the network, without expanding entities and without loading
 * a DTD; a document that declares one is refused, as is a malformed one (Exception).
 */
class XMLParser : public virtual Object {
 public:
  virtual Ref<Document> Parse(const std::string &body) = 0;
};

Ref<XMLParser> CreateXMLParser();

/*
 * Paths are element local names separated by "/", each step a child of the one before, the first
 * a child of `root`; a prefix in a step ("soap:Body") is ignored, as are empty steps. Simple
 * gives the text of the first match in document order and is false when there is none; Multi
 * gives the texts of every match in document order and is false when there is none.
 */
bool EvaluateSimplePath(const Ref<Element> &root, const std::string &path, std::string &text);
bool EvaluateMultiPath(const Ref<Element> &root, const std::string &path,
                       std::vector<std::string> &texts);

}  // namespace Xml

}  // namespace Tandrel
