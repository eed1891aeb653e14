/*
 * The simulated management server (see mgmtServer.h and docs/soapWireFormat.md).
 *
 * Threads: one accepts on the listener, and each connection runs on a thread of its own (at most
 * kMaxConnections at once) that serves exactly one request, as the wire format says. Every
 * thread drives its sockets through its own I/O context with a deadline on each step, so a silent
 * peer costs at most kIoTimeout; Stop stops those contexts, wakes every injected delay and joins
 * every thread. One lock (`lock_`) guards all server state: inventory, sessions, files, version
 * documents, injections and the call record.
 */
#include "testbed/mgmtServer.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "hostedDisk.h"
#include "mgmtInventory.h"
#include "mgmtSan.h"
#include "mgmtSoap.h"
#include "testbed/tlsIdentity.h"
#include "win32/winCrtPoison.h"

namespace Testbed {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Tcp = net::ip::tcp;
using Soap::Value;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// Only a POST to exactly this path is parsed as SOAP; Handle treats everything else as a file or
// version document request.
constexpr const char *kServicePath = "/sdk/qivService";
// FolderPath builds its results with the same prefix, and the keys of files_ and sharedFiles_
// include it. A file stored under a path without it is not reached by a request.
constexpr const char *kFilePrefix = "/folder/";
constexpr const char *kCookieName = "orbalt_soap_session";
constexpr const char *kInvalidLoginText =
    "Cannot complete login due to an incorrect user name or password.";

// Handshake, reading and writing each get this time anew, so with the closing second a silent peer
// can hold a connection for at most 30 + 30 + 30 + 1 = 91 seconds, injected delays aside.
constexpr auto kIoTimeout = std::chrono::seconds(30);
constexpr auto kShutdownTimeout = std::chrono::seconds(1);
constexpr size_t kMaxConnections = 64;
// 64 MiB for the body and 64 KiB for the header. A request over either limit is answered with
// status 413 and does not reach Handle, so it is not recorded either.
constexpr uint64_t kMaxBody = 64u << 20;
constexpr uint32_t kMaxHeader = 64u << 10;
constexpr size_t kMaxSessions = 4096;
constexpr size_t kMaxRecordedCalls = 100000;

/* ---- Small helpers ---- */

/* A disk file's descriptor as the inventory describes it: one flat extent beside it. */
std::string InventoryDescriptor(const std::string &path, int64_t capacityKb,
                                const std::string &uuid) {
  // Cuts at the last slash or closing bracket, so "[ds1] vm/disk.sprx" and "[ds1] disk.sprx" both
  // end up as "disk"; the second leaves a leading blank for the loop below. The extent is then
  // named "disk-flat.sprx".
  const size_t slash = path.find_last_of("/]");
  std::string base = path.substr(slash == std::string::npos ? 0 : slash + 1);
  while (!base.empty() && base.front() == ' ') {
    base.erase(base.begin());
  }
  if (base.ends_with(".sprx")) {
    base.resize(base.size() - 5);
  }
  DiskDatabase database = {{"adapterType", "lsilogic"}};
  if (!uuid.empty()) {
    database["uuid"] = uuid;
  }
  // Two sectors of 512 bytes per KB: 1024 KB give 2048 sectors. A capacity of 0 or less is
  // described as the same 2048 sectors, so the extent is not empty.
  const uint64_t sectors = capacityKb > 0 ? static_cast<uint64_t>(capacityKb) * 2 : 2048;
  return ComposeDescriptor("monolithicFlat", 0x0f00d000,
                           {{sectors, "FLAT", base + "-flat.sprx"}}, database);
}

/* 128 random bits as hex: session keys and cookies cannot be guessed from one another. */
std::string RandomId() {
  unsigned char bytes[16];
  // RAND_bytes returns 1 on success alone. The exception is not a SOAP fault, so during a request
  // it passes HandleSoap and ends in Serve, which closes the connection unanswered.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    throw std::runtime_error("no random bytes for a session id");
  }
  return Hex(bytes, sizeof bytes, "");
}

std::string Base64Encode(const std::string &bytes) {
  // Four characters for every three bytes begun, and one more because EVP_EncodeBlock writes a
  // terminating NUL. The 10 bytes of "CHALLENGE1" need 4 * 4 + 1 = 17, and the resize below cuts
  // the text to the 16 written.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                               reinterpret_cast<const unsigned char *>(bytes.data()),
                               static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(length));
  return out;
}

std::optional<std::string> Base64Decode(const std::string &text) {
  // Padded base64 comes in groups of four characters, so any other length is refused before
  // decoding, as is text longer than 1048576 characters.
  if (text.size() % 4 != 0 || text.size() > (1u << 20)) {
    return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  int length = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                               reinterpret_cast<const unsigned char *>(text.data()),
                               static_cast<int>(text.size()));
  if (length < 0) {
    return std::nullopt;
  }
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off again. "QQ=="
  // decodes to 3 bytes with 2 of padding, which leaves the single byte "A". Empty text gives an
  // empty string and not a failure.
  size_t padding = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && padding < 2; i--) {
    padding++;
  }
  out.resize(static_cast<size_t>(length) - padding);
  return out;
}

// The result is a view into the caller's text, which must outlive it.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

/* The session cookie of the request, its quotes removed; "" without one. */
std::string SessionCookie(const Request &request) {
  auto range = request.equal_range(bhttp::field::cookie);
  for (auto header = range.first; header != range.second; ++header) {
    // Keeps the header text alive, because `text`, `item` and `value` are views into it; the match
    // is returned as a copy for the same reason.
    std::string line(header->value());
    std::string_view text = line;
    while (!text.empty()) {
      size_t semi = text.find(';');
      // Without a semicolon `semi` is npos and substr takes the rest, so the last pair needs no
      // case of its own. The first cookie of the name wins, even if its value is empty.
      std::string_view item = Trim(text.substr(0, semi));
      size_t equals = item.find('=');
      if (equals != std::string_view::npos && Trim(item.substr(0, equals)) == kCookieName) {
        std::string_view value = Trim(item.substr(equals + 1));
        // HandleSoap hands the cookie out with quotes around the value, while sessions_ is keyed
        // by the bare value. A client may send it back either way.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
          value = value.substr(1, value.size() - 2);
        }
        return std::string(value);
      }
      text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    }
  }
  return "";
}

/* ---- Threads with an I/O context each ---- */

/*
 * A thread and the I/O context it alone runs. Stop may come from any thread: it ends the run in
 * progress and makes every later step fail at once, so the thread winds down.
 */
struct Worker {
  void Stop() {
    // Shares the lock with the check and restart in Step. Without it a stop falling between the
    // two would be undone by restart(), and the step would run on until its deadline.
    std::lock_guard<std::mutex> hold(lock);
    stopped = true;
    io.stop();
  }

  /* Runs one asynchronous step to its end; operation_aborted once the worker is stopped. */
  template <typename Start>
  beast::error_code Step(Start start) {
    // Turns an asynchronous operation into a blocking one: `start` launches it with the handler it
    // is given, and run() returns once the handler has been called or Stop has ended the context.
    // One thread makes the calls, one at a time.
    beast::error_code result;
    bool finished = false;
    {
      std::lock_guard<std::mutex> hold(lock);
      if (stopped) {
        return net::error::operation_aborted;
      }
      // run() leaves the context stopped when it runs out of work, and without a restart the next
      // run() would return at once with nothing done.
      io.restart();
    }
    // The extra arguments are swallowed so that one handler fits accept, handshake, read and
    // write. It refers to this frame's variables, which is sound because after a stop no later
    // Step runs the context, so a handler left behind is not called.
    start([&result, &finished](beast::error_code error, auto &&...) {
      result = error;
      finished = true;
    });
    io.run();
    // An unfinished step means that Stop cut it off, and it is reported like an aborted operation.
    // AcceptLoop relies on that code to leave its loop.
    return finished ? result : beast::error_code(net::error::operation_aborted);
  }

  net::io_context io;
  std::mutex lock;
  bool stopped = false;
  // Set by the connection's own thread and read by the accepting one, which then joins the thread
  // and frees the worker.
  std::atomic<bool> done{false};
  std::thread thread;
};

/* ---- SOAP method table ---- */

using Soap::FaultError;
using Soap::ThrowFault;

[[noreturn]] void ThrowInvalidRequest(const std::string &why) {
  ThrowFault("InvalidRequest", "Invalid request: " + why);
}

// Unknown user, wrong password, bad token and unknown extension key share this one text, so a
// client cannot tell them apart.
[[noreturn]] void ThrowInvalidLogin() {
  ThrowFault("InvalidLogin", kInvalidLoginText);
}

[[noreturn]] void ThrowNotFound(const Value &ref) {
  ThrowFault("ManagedObjectNotFound",
             "The object " + ref.moType + ":" + ref.text +
                 " has already been deleted or has not been completely created",
             {{"obj", ref}});
}

/* Parameter types: a wire type, "text" (a string or base64Binary) or a reference of moType. */
struct ParamSpec {
  const char *name;
  const char *type;
  bool optional = false;
  // Set for references that must name one type of object, such as "Datacenter"; nullptr leaves the
  // reference's type unchecked.
  const char *moType = nullptr;
};

struct Args {
  // Points at the values of the Soap::Call being dispatched, so Args must not outlive the call.
  std::map<std::string, const Value *> values;

  const Value *Get(const std::string &name) const {
    auto found = values.find(name);
    return found == values.end() ? nullptr : found->second;
  }
  // Dereferences without a check, so use it only for parameters the method table marks as
  // required; Dispatch has refused the call if one is missing. Optional text goes through Get.
  const std::string &Text(const std::string &name) const { return Get(name)->text; }
  // An optional flag that was left out reads as false.
  bool Flag(const std::string &name) const {
    const Value *value = Get(name);
    return value != nullptr && value->text == "true";
  }
};

/* Properties that the wire format lists; the rest of a type's properties are what the fixture
 * holds. */
const std::map<std::string, std::vector<std::string>> kKnownProperties = {
    {"ServiceInstance", {"content"}},
    {"VirtualMachine", {"config", "fileMap", "summary", "snapshot", "runtime", "name", "parent"}},
    {"VirtualMachineSnapshot", {"config"}},
    {"Task", {"info"}},
    {"Folder", {"childEntity", "name", "parent"}},
    {"Datacenter", {"vmFolder", "hostFolder", "name", "parent"}},
    {"ComputeResource", {"resourcePool"}},
    {"ResourcePool", {"resourcePool", "vm"}},
    {"Datastore", {"summary", "info"}},
    {"HostSystem", {"summary", "datastore"}},
};

// Stored in sessions_ under its cookie. `key` is a separate value, made anew at each login, that
// SOAP answers show and that disk leases belong to.
struct Session {
  bool loggedIn = false;
  std::string key;
  std::string userName;
  std::string fullName;
  std::string loginTime;
  /* The SSPI exchange in progress: its user, the challenges given and the last one. */
  std::string sspiUser;
  // Counts the challenges sent in the current exchange; LoginBySspi accepts the user once it
  // reaches sspiChallenges_.
  int32_t sspiRound = 0;
  std::string sspiChallenge;
  // The value of useCounter_ at the last lookup. It orders sessions by use when the table is full,
  // with no need for a clock.
  uint64_t lastUse = 0;
};

// One record serves the three tables: faults use the type, message and fields, delays use delayMs,
// and drops use nothing but the count of calls left.
struct Injection {
  std::string faultType;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  int32_t delayMs = 0;
  int32_t count = 0;
};
using InjectionTable = std::map<std::string, std::deque<Injection>>;

// A count of 0 or less injects nothing. Entries for one method queue up and are used in the order
// they were added.
void AddInjection(InjectionTable &table, const std::string &method, Injection injection) {
  if (injection.count > 0) {
    table[method].push_back(std::move(injection));
  }
}

/* One use of the first entry of a non-empty queue; an entry used `count` times leaves it. */
template <typename Entry>
Entry TakeOne(std::deque<Entry> &queue) {
  // Copied before the count is checked, since pop_front destroys the entry. An entry with count 2
  // is returned twice, the second time leaving the queue.
  Entry taken = queue.front();
  if (--queue.front().count <= 0) {
    queue.pop_front();
  }
  return taken;
}

/* Takes one use of the first injection for the call's name, else for "*". */
std::optional<Injection> TakeInjection(InjectionTable &table, const std::string &name) {
  // A call uses up one injection at most: while a named one is queued, "*" keeps its count. With
  // "Login" and "*" at count 1 each, the first Login takes the named entry and the second takes
  // "*".
  for (const std::string &key : {name, std::string("*")}) {
    auto found = table.find(key);
    if (found != table.end() && !found->second.empty()) {
      return TakeOne(found->second);
    }
  }
  return std::nullopt;
}

/* The methods that create tasks, the ones a script can name. */
constexpr const char *kTaskMethods[] = {"CreateSnapshotTask", "RemoveSnapshotTask",
                                        "ReconfigVM_Task"};

/* Scripts by method, each for the tasks of its remaining count of calls. */
struct PendingScript {
  TaskScript script;
  int32_t count = 0;
};
using ScriptTable = std::map<std::string, std::deque<PendingScript>>;

Response MakeResponse(bhttp::status status, std::string body, const char *contentType) {
  Response response;
  response.version(11);
  response.result(status);
  // A connection serves one request, so the client is told not to reuse it.
  response.keep_alive(false);
  response.set(bhttp::field::server, "kestorTestbed");
  if (contentType != nullptr) {
    response.set(bhttp::field::content_type, contentType);
  }
  response.body() = std::move(body);
  // Derives Content-Length from the body, so it has to follow the assignment of the body.
  response.prepare_payload();
  return response;
}

struct Reply {
  // When set, the connection closes without an answer and `response` is not looked at.
  bool drop = false;
  Response response;
};

}  // namespace

/* ---- The server ---- */

class MgmtServer::Impl {
 public:
  explicit Impl(const std::string &fixtureJson);
  // Joins the threads before the members they use are destroyed. After an explicit Stop it does
  // nothing.
  ~Impl() { Stop(); }

  void Start();
  void Stop();
  int32_t GetPort() const {
    // The lock is not recursive, so code that already holds it must read port_ directly. The same
    // holds for the other public methods here that take it.
    std::lock_guard<std::mutex> hold(lock_);
    return port_;
  }
  const TlsIdentity &GetIdentity() const { return identity_; }

  void SetVersionDocument(const std::string &path, const std::string &xml) {
    std::lock_guard<std::mutex> hold(lock_);
    // Handle looks the path up exactly as requested, with the query cut off, and answers GET
    // alone. Setting a path again replaces its document.
    versionDocuments_[path] = xml;
  }
  void RemoveVersionDocument(const std::string &path) {
    std::lock_guard<std::mutex> hold(lock_);
    versionDocuments_.erase(path);
  }
  void AddUser(const std::string &userName, const std::string &password) {
    std::lock_guard<std::mutex> hold(lock_);
    // Adding a known user replaces the password and sets the full name to the user name. Sessions
    // already logged in are not touched.
    inventory_.Users()[userName] = {password, userName};
  }
  void AddExtensionKey(const std::string &key) {
    std::lock_guard<std::mutex> hold(lock_);
    inventory_.ExtensionKeys().insert(key);
  }
  void SetSspiChallenges(int32_t challenges) {
    std::lock_guard<std::mutex> hold(lock_);
    sspiChallenges_ = challenges;
  }
  std::vector<std::string> GetSspiTokens() const {
    std::lock_guard<std::mutex> hold(lock_);
    return sspiTokens_;
  }
  std::vector<std::string> GetLoggedInSessions() const;
  std::vector<std::string> GetSessionSecrets() const;
  std::vector<VmDisk> GetVmDisks(const std::string &vmId) {
    std::lock_guard<std::mutex> hold(lock_);
    return inventory_.VmDisks(vmId);
  }

  void SetNfcTicketSettings(const NfcTicketSettings &settings) {
    std::lock_guard<std::mutex> hold(lock_);
    ticketSettings_ = settings;
  }
  std::vector<IssuedNfcTicket> GetIssuedTickets() const {
    std::lock_guard<std::mutex> hold(lock_);
    return issuedTickets_;
  }
  // A ticket works once: the first call with its session id marks it used, and a second returns
  // false just as an unknown id does. The copy handed out already shows `used` as true; `ticket`
  // may be null.
  bool ConsumeNfcTicket(const std::string &sessionId, IssuedNfcTicket *ticket) {
    std::lock_guard<std::mutex> hold(lock_);
    for (IssuedNfcTicket &issued : issuedTickets_) {
      if (!issued.used && issued.sessionId == sessionId) {
        issued.used = true;
        if (ticket != nullptr) {
          *ticket = issued;
        }
        return true;
      }
    }
    return false;
  }

  void InjectFault(const std::string &method, Injection injection) {
    std::lock_guard<std::mutex> hold(lock_);
    AddInjection(faults_, method, std::move(injection));
  }
  void InjectDrop(const std::string &method, int32_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    Injection drop;
    drop.count = count;
    AddInjection(drops_, method, std::move(drop));
  }
  void InjectDelay(const std::string &method, int32_t delayMs, int32_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    Injection delay;
    delay.delayMs = delayMs;
    delay.count = count;
    AddInjection(delays_, method, std::move(delay));
  }

  void ScriptTasks(const std::string &method, TaskScript script, int32_t count) {
    std::lock_guard<std::mutex> hold(lock_);
    if (count > 0) {
      scripts_[method].push_back({std::move(script), count});
    }
  }

  int32_t GetCallCount(const std::string &name) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = callCounts_.find(name);
    return found == callCounts_.end() ? 0 : found->second;
  }
  std::vector<std::string> GetCalls() const {
    std::lock_guard<std::mutex> hold(lock_);
    return {calls_.begin(), calls_.end()};
  }
  void ResetCalls() {
    std::lock_guard<std::mutex> hold(lock_);
    // Clears the records alone. Injections, task scripts, issued tickets and SSPI tokens stay as
    // they are.
    calls_.clear();
    callCounts_.clear();
    lastRequests_.clear();
  }
  std::string GetLastRequest(const std::string &name) const {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = lastRequests_.find(name);
    return found == lastRequests_.end() ? "" : found->second;
  }

  void SetFile(const std::string &path, const std::string &content) {
    std::lock_guard<std::mutex> hold(lock_);
    WriteServedFile(path, content);
  }
  void ShareDatastoreFile(const std::string &datastorePath, const std::string &file) {
    std::lock_guard<std::mutex> hold(lock_);
    // From now on requests for this path read and write the file on disk. Content already held in
    // files_ under the same path is hidden but not removed.
    sharedFiles_[FolderPath(datastorePath)] = file;
  }
  /* The SAN disk manager's settings and state, under the server's lock. */
  template <typename F>
  decltype(auto) WithSan(F function) {
    // The function runs under the lock, so it must not call back into a public method that takes
    // it. The return type keeps a reference a reference, which GetSanBlockCalls depends on.
    std::lock_guard<std::mutex> hold(lock_);
    return function(san_);
  }
  void SetHostProduct(const std::string &hostId, const std::string &name,
                      const std::string &version) {
    std::lock_guard<std::mutex> hold(lock_);
    ManagedObject *host = inventory_.Find("HostSystem", hostId);
    if (host == nullptr) {
      throw std::invalid_argument("no host " + hostId);
    }
    Value product = Value::Object("AboutInfo");
    product.SetField("name", Value::String(name));
    product.SetField("version", Value::String(version));
    Value config = Value::Object("HostConfigSummary");
    config.SetField("product", std::move(product));
    Value summary = Value::Object("HostListSummary");
    summary.SetField("config", std::move(config));
    // Sets the property as a whole, so the host's summary then holds nothing but the product.
    host->SetProperty("summary", std::move(summary));
  }

  void SetProxyGuest(const ProxyGuest &guest) {
    std::lock_guard<std::mutex> hold(lock_);
    // The server works on this copy: ApplyToDeviceTable uses up the scripted states here and not
    // in the caller's object.
    proxyGuest_ = guest;
  }

  std::string GetFile(const std::string &path, bool *found) const {
    std::lock_guard<std::mutex> hold(lock_);
    std::string content;
    const bool served = ReadServedFile(path, &content);
    if (found != nullptr) {
      *found = served;
    }
    return content;
  }

 private:
  using Handler = std::optional<Value> (Impl::*)(const Args &, Session &, ManagedObject &);
  // One row of the method table. Dispatch uses it to find the method, check its parameters and
  // login, and call the handler, so a handler can rely on those checks.
  struct MethodSpec {
    const char *thisType; /* nullptr: any type */
    const char *name;
    bool needsLogin;
    std::vector<ParamSpec> params;
    Handler handler;
  };
  static const std::vector<MethodSpec> kMethods;

  void AcceptLoop(Worker &worker, Tcp::acceptor &acceptor);
  void Serve(Worker &worker, Tcp::socket socket);
  Reply Handle(Request &request);
  Response HandleSoap(const Request &request, const std::string &name,
                      const std::optional<Soap::Call> &call, const std::string &parseError);
  std::optional<Value> Dispatch(const Soap::Call &call, Session &session);
  Response HandleFile(const Request &request, const std::string &path);
  /* A file under "/folder/", from the datastore that shares it or else the server's own; false
   * when there is none. Under the lock. */
  bool ReadServedFile(const std::string &path, std::string *content) const;
  /* Throws std::runtime_error when a shared datastore file cannot be written. Under the lock. */
  void WriteServedFile(const std::string &path, const std::string &content);
  void Record(const std::string &name, std::string text);
  Session &FindOrCreateSession(const std::string &cookie, std::string *newCookie);
  Session *FindSession(const std::string &cookie);
  Value LogIn(Session &session, const std::string &userName, const std::string &fullName);
  static Value MakeUserSession(const Session &session);

  std::optional<Value> RetrieveServiceContent(const Args &, Session &, ManagedObject &);
  std::optional<Value> RetrieveProperty(const Args &args, Session &, ManagedObject &object);
  std::optional<Value> Login(const Args &args, Session &session, ManagedObject &);
  std::optional<Value> LoginBySspi(const Args &args, Session &session, ManagedObject &);
  std::optional<Value> LoginExtension(const Args &args, Session &session, ManagedObject &);
  std::optional<Value> ImpersonateUser(const Args &args, Session &session, ManagedObject &);
  std::optional<Value> SessionIsActive(const Args &args, Session &, ManagedObject &);
  std::optional<Value> Logout(const Args &, Session &session, ManagedObject &);
  std::optional<Value> CreateSnapshot(const Args &args, Session &, ManagedObject &vm);
  std::optional<Value> RemoveSnapshot(const Args &args, Session &, ManagedObject &snapshot);
  std::optional<Value> CancelTask(const Args &, Session &, ManagedObject &task);
  std::optional<Value> ReconfigVm(const Args &args, Session &, ManagedObject &vm);
  std::optional<Value> ReloadVm(const Args &, Session &, ManagedObject &);
  std::optional<Value> FindByUuid(const Args &args, Session &, ManagedObject &);
  std::optional<Value> FindAllByUuid(const Args &args, Session &, ManagedObject &);
  std::optional<Value> FindByIp(const Args &args, Session &, ManagedObject &);
  std::optional<Value> FindAllByIp(const Args &args, Session &, ManagedObject &);
  std::optional<Value> FindByDatastorePath(const Args &args, Session &, ManagedObject &);
  std::optional<Value> GetVmFileTicket(const Args &args, Session &, ManagedObject &);
  std::optional<Value> GetVmTicket(const Args &args, Session &, ManagedObject &);
  std::optional<Value> AcquireDiskLeaseEx(const Args &args, Session &session, ManagedObject &);
  std::optional<Value> AcquireDiskLease(const Args &args, Session &session, ManagedObject &);
  std::optional<Value> RenewAllDiskLeases(const Args &, Session &session, ManagedObject &);
  std::optional<Value> RenewDiskLease(const Args &, Session &, ManagedObject &lease);
  std::optional<Value> ReleaseDiskLease(const Args &, Session &, ManagedObject &lease);
  std::optional<Value> QueryDiskBlockMap(const Args &args, Session &, ManagedObject &lease);
  std::optional<Value> AllocateDiskBlocks(const Args &args, Session &, ManagedObject &lease);
  std::optional<Value> ClearDiskLazyZero(const Args &args, Session &, ManagedObject &lease);
  Value AcquireSanLease(const Args &args, const Session &session, bool readOnly);
  Value IssueTicket(const std::string &method, const Args &args, int32_t diskKey);
  const ManagedObject *Datacenter(const Args &args);
  std::optional<TaskScript> TakeScript(const std::string &method);

  // Made once for the server's lifetime, so the certificate and its thumbprint outlast a Stop and
  // Start.
  const TlsIdentity identity_;
  net::ssl::context ssl_{net::ssl::context::tls_server};

  /* Serialises Start and Stop. */
  std::mutex runLock_;
  std::unique_ptr<Worker> acceptWorker_;
  std::unique_ptr<Tcp::acceptor> acceptor_;

  mutable std::mutex lock_;
  // Wakes the injected delays waiting in Handle when the server stops; nothing else waits on it.
  std::condition_variable wake_;
  bool stopping_ = false;
  int32_t port_ = 0;
  // Holds pointers because the threads refer to their Worker, whose address must not change while
  // entries are moved between lists.
  std::list<std::unique_ptr<Worker>> connections_;
  Inventory inventory_;
  std::map<std::string, std::string> versionDocuments_;
  std::map<std::string, std::string> files_;
  /* Folder paths whose file is a hypervisor host's datastore file: its one copy. */
  std::map<std::string, std::string> sharedFiles_;
  // Keyed by the cookie value without quotes. Stop empties it, and entries otherwise leave only to
  // make room for new ones.
  std::map<std::string, Session> sessions_;
  uint64_t useCounter_ = 0;
  // At 0 the opening token logs the user in at once.
  int32_t sspiChallenges_ = 0;
  std::vector<std::string> sspiTokens_;
  InjectionTable faults_;
  InjectionTable drops_;
  InjectionTable delays_;
  ScriptTable scripts_;
  NfcTicketSettings ticketSettings_;
  std::vector<IssuedNfcTicket> issuedTickets_;
  SanDiskManager san_;
  ProxyGuest proxyGuest_;
  std::deque<std::string> calls_;
  std::map<std::string, int32_t> callCounts_;
  std::map<std::string, std::string> lastRequests_;
};

// Parameters are listed in the order Dispatch requires on the wire. The third value of a parameter
// marks it optional and the fourth names the type a reference must have. A new method needs its
// row here, or calls to it answer MethodNotFound.
const std::vector<MgmtServer::Impl::MethodSpec> MgmtServer::Impl::kMethods = {
    {"ServiceInstance", "RetrieveServiceContent", false, {}, &Impl::RetrieveServiceContent},
    {nullptr, "RetrieveProperty", true, {{"name", Soap::kTypeString}}, &Impl::RetrieveProperty},
    {"SessionManager",
     "Login",
     false,
     {{"userName", Soap::kTypeString},
      {"password", Soap::kTypeString},
      {"locale", Soap::kTypeString, true}},
     &Impl::Login},
    {"SessionManager",
     "LoginBySSPI",
     false,
     {{"base64Token", "text"}, {"locale", Soap::kTypeString, true}},
     &Impl::LoginBySspi},
    {"SessionManager",
     "LoginExtension",
     false,
     {{"extensionKey", Soap::kTypeString},
      {"locale", Soap::kTypeString, true},
      {"credential", Soap::kTypeString, true}},
     &Impl::LoginExtension},
    {"SessionManager",
     "ImpersonateUser",
     true,
     {{"userName", Soap::kTypeString}, {"locale", Soap::kTypeString, true}},
     &Impl::ImpersonateUser},
    {"SessionManager",
     "SessionIsActive",
     true,
     {{"sessionID", Soap::kTypeString}, {"userName", Soap::kTypeString}},
     &Impl::SessionIsActive},
    {"SessionManager", "Logout", true, {}, &Impl::Logout},
    {"VirtualMachine",
     "CreateSnapshotTask",
     true,
     {{"name", Soap::kTypeString},
      {"description", Soap::kTypeString, true},
      {"memory", Soap::kTypeBoolean},
      {"quiesce", Soap::kTypeBoolean}},
     &Impl::CreateSnapshot},
    {"VirtualMachineSnapshot",
     "RemoveSnapshotTask",
     true,
     {{"removeChildren", Soap::kTypeBoolean}, {"consolidate", Soap::kTypeBoolean, true}},
     &Impl::RemoveSnapshot},
    {"Task", "CancelTask", true, {}, &Impl::CancelTask},
    {"VirtualMachine",
     "ReconfigVM_Task",
     true,
     {{"spec", "VirtualMachineConfigSpec"}},
     &Impl::ReconfigVm},
    {"VirtualMachine", "Reload", true, {}, &Impl::ReloadVm},
    {"SearchIndex",
     "FindByUuid",
     true,
     {{"datacenter", Soap::kTypeMoRef, true, "Datacenter"},
      {"uuid", Soap::kTypeString},
      {"vmSearch", Soap::kTypeBoolean},
      {"instanceUuid", Soap::kTypeBoolean, true}},
     &Impl::FindByUuid},
    {"SearchIndex",
     "FindAllByUuid",
     true,
     {{"datacenter", Soap::kTypeMoRef, true, "Datacenter"},
      {"uuid", Soap::kTypeString},
      {"vmSearch", Soap::kTypeBoolean},
      {"instanceUuid", Soap::kTypeBoolean, true}},
     &Impl::FindAllByUuid},
    {"SearchIndex",
     "FindByIp",
     true,
     {{"datacenter", Soap::kTypeMoRef, true, "Datacenter"},
      {"ip", Soap::kTypeString},
      {"vmSearch", Soap::kTypeBoolean}},
     &Impl::FindByIp},
    {"SearchIndex",
     "FindAllByIp",
     true,
     {{"datacenter", Soap::kTypeMoRef, true, "Datacenter"},
      {"ip", Soap::kTypeString},
      {"vmSearch", Soap::kTypeBoolean}},
     &Impl::FindAllByIp},
    {"SearchIndex",
     "FindByDatastorePath",
     true,
     {{"datacenter", Soap::kTypeMoRef, false, "Datacenter"}, {"path", Soap::kTypeString}},
     &Impl::FindByDatastorePath},
    {"NfcService",
     "GetVmFileTicket",
     true,
     {{"vm", Soap::kTypeMoRef, false, "VirtualMachine"},
      {"diskKey", "int"},
      {"hostName", Soap::kTypeString, true}},
     &Impl::GetVmFileTicket},
    {"NfcService",
     "GetVmTicket",
     true,
     {{"vm", Soap::kTypeMoRef, false, "VirtualMachine"}, {"hostName", Soap::kTypeString, true}},
     &Impl::GetVmTicket},
    {"HostDiskManager",
     "AcquireDiskLeaseEx",
     true,
     {{"snapshot", Soap::kTypeMoRef, false, "VirtualMachineSnapshot"},
      {"diskPath", Soap::kTypeString},
      {"readOnly", Soap::kTypeBoolean}},
     &Impl::AcquireDiskLeaseEx},
    {"HostDiskManager",
     "AcquireDiskLease",
     true,
     {{"snapshot", Soap::kTypeMoRef, false, "VirtualMachineSnapshot"},
      {"diskPath", Soap::kTypeString}},
     &Impl::AcquireDiskLease},
    {"HostDiskManager", "RenewAllDiskLeases", true, {}, &Impl::RenewAllDiskLeases},
    {"HostDiskLease", "RenewDiskLease", true, {}, &Impl::RenewDiskLease},
    {"HostDiskLease", "ReleaseDiskLease", true, {}, &Impl::ReleaseDiskLease},
    {"HostDiskLease",
     "QueryDiskBlockMap",
     true,
     {{"offset", "int"}, {"length", "int"}},
     &Impl::QueryDiskBlockMap},
    {"HostDiskLease",
     "AllocateDiskBlocks",
     true,
     {{"firstBlock", "int"}, {"count", "int"}, {"fill", Soap::kTypeBoolean}},
     &Impl::AllocateDiskBlocks},
    {"HostDiskLease",
     "ClearDiskLazyZero",
     true,
     {{"firstBlock", "int"}, {"count", "int"}},
     &Impl::ClearDiskLazyZero},
};

// Prepares what does not depend on a running server: TLS, the default version document and the
// disk files. The port is opened by Start, so files, users and faults can be set up before the
// first connection.
MgmtServer::Impl::Impl(const std::string &fixtureJson) : inventory_(fixtureJson) {
  SSL_CTX *context = ssl_.native_handle();
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  ssl_.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                   net::ssl::context::no_sslv3 | net::ssl::context::no_compression);
  identity_.UseIn(context);
  versionDocuments_["/sdk/qivServiceVersions.xml"] = Soap::EncodeVersionDocument(
      "qiv25", "11.0", {"10.0", "9.0", "8.0", "7.0", "6.0", "5.0", "4.0", "3.0", "2.0", "1.0"});
  for (const auto &[path, capacityKb] : inventory_.DiskFiles()) {
    // Gives each disk of the fixture a descriptor at its folder path, so a GET for the disk file
    // has an answer before any test sets one.
    files_[FolderPath(path)] = InventoryDescriptor(path, capacityKb, inventory_.DiskUuid(path));
  }
}

void MgmtServer::Impl::Start() {
  std::lock_guard<std::mutex> run(runLock_);
  // A second Start without a Stop in between does nothing and keeps the port.
  if (acceptWorker_) {
    return;
  }
  // Held in locals until the listener is open. If that throws, the members are still empty and
  // Start can be tried again.
  auto worker = std::make_unique<Worker>();
  std::unique_ptr<Tcp::acceptor> acceptor;
  try {
    // The port is 0 the first time, which lets the system choose one. It is kept in port_ below,
    // so a restart listens where clients already know the server. GetPort takes lock_, so this
    // must not run under it.
    Tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"),
                           static_cast<unsigned short>(GetPort()));
    /* Opens with SO_REUSEADDR, binds and listens, so a restart gets its port back at once. */
    acceptor = std::make_unique<Tcp::acceptor>(worker->io, endpoint, true);
  } catch (const boost::system::system_error &error) {
    throw std::runtime_error(std::string("management server cannot listen: ") + error.what());
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    port_ = acceptor->local_endpoint().port();
    // Has to be reset before the thread starts, because AcceptLoop leaves at the first connection
    // while it is set.
    stopping_ = false;
  }
  Worker &running = *worker;
  Tcp::acceptor &listening = *acceptor;
  // The references stay good after the two moves below, since moving a unique_ptr leaves the
  // object it owns in place.
  worker->thread = std::thread([this, &running, &listening] { AcceptLoop(running, listening); });
  acceptWorker_ = std::move(worker);
  acceptor_ = std::move(acceptor);
}

void MgmtServer::Impl::Stop() {
  std::lock_guard<std::mutex> run(runLock_);
  if (!acceptWorker_) {
    return;
  }
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Changed under lock_ so that a delay in Handle cannot check it and then miss the wake-up that
    // follows.
    stopping_ = true;
  }
  wake_.notify_all();
  acceptWorker_->Stop();
  acceptWorker_->thread.join();
  // Goes before the worker, because the acceptor uses the worker's I/O context.
  acceptor_.reset();
  acceptWorker_.reset();
  /* The acceptor has ended, so no connection joins the list from here on. */
  std::list<std::unique_ptr<Worker>> connections;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Takes the list out so that the joins below run without lock_. The connection threads need
    // that lock to get through Handle, and joining them while holding it would deadlock.
    connections.swap(connections_);
  }
  // Stops them all before joining the first, so they wind down side by side and not one after
  // another.
  for (auto &connection : connections) {
    connection->Stop();
  }
  for (auto &connection : connections) {
    connection->thread.join();
  }
  std::lock_guard<std::mutex> hold(lock_);
  /* A restarted server knows no session, as a rebooted one would. */
  sessions_.clear();
}

void MgmtServer::Impl::AcceptLoop(Worker &worker, Tcp::acceptor &acceptor) {
  while (true) {
    // Declared before the socket, which uses its I/O context, so that on an early exit the socket
    // is destroyed first. The accept itself runs on the acceptor's context, while later I/O on the
    // socket runs on the connection's own.
    auto connection = std::make_unique<Worker>();
    Tcp::socket socket(connection->io);
    beast::error_code error =
        worker.Step([&](auto handler) { acceptor.async_accept(socket, std::move(handler)); });
    // This code means that the worker was stopped. Other errors concern a single connection
    // attempt, and the loop goes on.
    if (error == net::error::operation_aborted) {
      return;
    }
    if (error) {
      continue;
    }
    // Declared before the lock is taken, so the finished workers are destroyed after it is
    // released.
    std::list<std::unique_ptr<Worker>> finished;
    std::lock_guard<std::mutex> hold(lock_);
    if (stopping_) {
      return;
    }
    for (auto it = connections_.begin(); it != connections_.end();) {
      // Taken before the splice, which moves the node to the other list; stepping on from `it`
      // afterwards would walk that list instead.
      auto next = std::next(it);
      if ((*it)->done) {
        finished.splice(finished.end(), connections_, it);
      }
      it = next;
    }
    for (auto &done : finished) {
      // Joining under lock_ does not block on it: `done` is set by the last object Serve destroys,
      // when the thread has no more use for the lock.
      done->thread.join();
    }
    if (connections_.size() >= kMaxConnections) {
      continue; /* Too many at once: the socket closes unanswered. */
    }
    Worker &serving = *connection;
    connection->thread = std::thread(
        [this, &serving, peer = std::move(socket)]() mutable { Serve(serving, std::move(peer)); });
    // Joins the list under the same hold of the lock that checked stopping_, so Stop finds this
    // connection when it swaps the list out.
    connections_.push_back(std::move(connection));
  }
}

void MgmtServer::Impl::Serve(Worker &worker, Tcp::socket socket) {
  // Stands outside the try block so that its destructor runs after the stream is gone, on each way
  // out of the function. Set earlier, it would let AcceptLoop wait for a thread still busy closing
  // its socket.
  struct MarkDone {
    Worker &worker;
    ~MarkDone() { worker.done = true; }
  } markDone{worker};
  try {
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), ssl_);
    beast::tcp_stream &tcp = beast::get_lowest_layer(stream);
    // The deadline applies to the operations that follow and does not renew itself, so it is set
    // again before each step.
    tcp.expires_after(kIoTimeout);
    if (worker.Step([&](auto handler) {
          stream.async_handshake(net::ssl::stream_base::server, std::move(handler));
        })) {
      return;
    }
    beast::flat_buffer buffer;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(kMaxBody);
    parser.header_limit(kMaxHeader);
    tcp.expires_after(kIoTimeout);
    beast::error_code error = worker.Step(
        [&](auto handler) { bhttp::async_read(stream, buffer, parser, std::move(handler)); });
    Reply reply;
    // The request was not read to its end, so it is answered here without Handle. Other read
    // errors leave nothing to answer.
    if (error == bhttp::error::body_limit || error == bhttp::error::header_limit) {
      reply.response = MakeResponse(bhttp::status::payload_too_large, "", nullptr);
    } else if (error) {
      return;
    } else {
      reply = Handle(parser.get());
    }
    if (reply.drop) {
      return; /* The socket closes without an answer. */
    }
    tcp.expires_after(kIoTimeout);
    if (worker.Step([&](auto handler) {
          bhttp::async_write(stream, reply.response, std::move(handler));
        })) {
      return;
    }
    tcp.expires_after(kShutdownTimeout);
    // The result is ignored: the answer is already sent, and a peer that just closes its end makes
    // this step fail.
    worker.Step([&](auto handler) { stream.async_shutdown(std::move(handler)); });
  } catch (const std::exception &) {
    /* A broken connection ends here; the server goes on. */
  }
}

void MgmtServer::Impl::Record(const std::string &name, std::string text) {
  calls_.push_back(name);
  // From the 100001st call on, the oldest name is dropped. callCounts_ keeps counting, so
  // GetCallCount can exceed the length of GetCalls.
  if (calls_.size() > kMaxRecordedCalls) {
    calls_.pop_front();
  }
  callCounts_[name]++;
  lastRequests_[name] = std::move(text);
}

// Parses first, then takes lock_ for the rest, so a large body does not hold up other connections.
// The order after that is fixed: record, drop, delay, then the answer, with injected faults taken
// in HandleSoap.
Reply MgmtServer::Impl::Handle(Request &request) {
  std::string target(request.target());
  std::string path = target.substr(0, target.find('?'));
  std::ostringstream text;
  // Header and body as one text, which GetLastRequest returns for the call's name.
  text << request.base() << request.body();

  bool soap = request.method() == bhttp::verb::post && path == kServicePath;
  // Used for requests without a method name, for example "GET /folder/vm/disk.sprx". Injections
  // and call counts for file requests go by this form.
  std::string name = std::string(request.method_string()) + " " + path;
  std::optional<Soap::Call> call;
  std::string parseError;
  if (soap) {
    std::string method;
    try {
      call = Soap::ParseCall(request.body(), &method);
    } catch (const Soap::RequestError &error) {
      parseError = error.what();
    }
    // ParseCall can have reported the method before it failed on the rest, so a malformed call is
    // still counted under its method. Without one it goes under "POST /sdk/qivService".
    if (!method.empty()) {
      name = method;
    }
  }

  std::unique_lock<std::mutex> held(lock_);
  // Recorded before the drop is decided, so dropped calls are counted as well.
  Record(name, text.str());
  // A dropped call ends here and uses up no delay or fault queued for the same method.
  if (TakeInjection(drops_, name)) {
    return {true, {}};
  }
  if (std::optional<Injection> delay = TakeInjection(delays_, name)) {
    // Waiting releases the lock, so other connections are served meanwhile and their calls can
    // change the state this one sees afterwards. If the server stops, the wait ends early and the
    // call is dropped.
    wake_.wait_for(held, std::chrono::milliseconds(delay->delayMs), [this] { return stopping_; });
    if (stopping_) {
      return {true, {}};
    }
  }
  if (soap) {
    return {false, HandleSoap(request, name, call, parseError)};
  }
  if (path.starts_with(kFilePrefix)) {
    return {false, HandleFile(request, path)};
  }
  auto document = versionDocuments_.find(path);
  if (request.method() == bhttp::verb::get && document != versionDocuments_.end()) {
    return {false, MakeResponse(bhttp::status::ok, document->second, "text/xml; charset=utf-8")};
  }
  return {false, MakeResponse(bhttp::status::not_found, "", nullptr)};
}

Session *MgmtServer::Impl::FindSession(const std::string &cookie) {
  // An empty cookie means that the request carried none. It is not looked up, and such a request
  // matches no session.
  auto found = cookie.empty() ? sessions_.end() : sessions_.find(cookie);
  if (found == sessions_.end()) {
    return nullptr;
  }
  // Each lookup counts as a use and moves the session to the back of the eviction order.
  found->second.lastUse = ++useCounter_;
  return &found->second;
}

Session &MgmtServer::Impl::FindOrCreateSession(const std::string &cookie, std::string *newCookie) {
  // A cookie the server does not know, such as one from before a restart, is not adopted: the
  // client gets a fresh random one.
  if (Session *session = FindSession(cookie)) {
    return *session;
  }
  if (sessions_.size() >= kMaxSessions) {
    /* The least recently used session makes room, logged-out ones first. */
    auto victim = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      // Pairs compare by login state first and false sorts before true, so (false, 50) goes before
      // (true, 3). A logged-in session is evicted only when there is no logged-out one.
      if (std::make_pair(it->second.loggedIn, it->second.lastUse) <
          std::make_pair(victim->second.loggedIn, victim->second.lastUse)) {
        victim = it;
      }
    }
    sessions_.erase(victim);
  }
  *newCookie = RandomId();
  Session &session = sessions_[*newCookie];
  session.lastUse = ++useCounter_;
  return session;
}

Response MgmtServer::Impl::HandleSoap(const Request &request, const std::string &name,
                                      const std::optional<Soap::Call> &call,
                                      const std::string &parseError) {
  std::string newCookie;
  // Comes before the request is checked, so a call that ends in a fault still gets its cookie and
  // the client can go on with the same session.
  Session &session = FindOrCreateSession(SessionCookie(request), &newCookie);
  Response response;
  try {
    // Taken before the request is checked or dispatched, so the method has no effect. It is thrown
    // like a real fault and takes the same way out through the handler below.
    if (std::optional<Injection> injected = TakeInjection(faults_, name)) {
      Soap::Fault fault{injected->faultType, injected->message, {}};
      for (const auto &[field, value] : injected->fields) {
        fault.fields.emplace_back(field, Value::String(value));
      }
      throw FaultError{std::move(fault)};
    }
    std::string contentType(request[bhttp::field::content_type]);
    std::string action(request["SOAPAction"]);
    if (!contentType.starts_with("text/xml")) {
      ThrowInvalidRequest("the content type is not text/xml");
    }
    // The shortest valid value has 11 characters: 9 for the opening quote and "urn:qiv/", one for
    // the version and one for the closing quote. Shorter text would have an empty version.
    if (action.size() < 11 || !action.starts_with("\"urn:qiv/") || !action.ends_with("\"")) {
      ThrowInvalidRequest("the SOAPAction is not \"urn:qiv/<version>\"");
    }
    // The parse error was kept until now so that injected faults and the header checks come first.
    if (!call) {
      ThrowInvalidRequest(parseError);
    }
    std::optional<Value> result = Dispatch(*call, session);
    // A method without a result still answers 200, with a response element that carries no value.
    response = MakeResponse(bhttp::status::ok,
                            Soap::EncodeResponse(call->method, result ? &*result : nullptr),
                            "text/xml; charset=utf-8");
  } catch (const FaultError &error) {
    // SOAP faults travel with status 500. Only FaultError is caught here; another exception closes
    // the connection in Serve.
    response = MakeResponse(bhttp::status::internal_server_error, Soap::EncodeFault(error.fault),
                            "text/xml; charset=utf-8");
  }
  if (!newCookie.empty()) {
    response.set(bhttp::field::set_cookie,
                 std::string(kCookieName) + "=\"" + newCookie + "\"; Path=/; HttpOnly");
  }
  return response;
}

std::optional<Value> MgmtServer::Impl::Dispatch(const Soap::Call &call, Session &session) {
  const MethodSpec *spec = nullptr;
  for (const MethodSpec &candidate : kMethods) {
    // Both the name and the type of the called object must match. RetrieveProperty has no type and
    // so works on objects of each kind.
    if (call.method == candidate.name &&
        (candidate.thisType == nullptr || call.self.moType == candidate.thisType)) {
      spec = &candidate;
      break;
    }
  }
  // Plays an older server: the extended request then looks unknown, although it is in the table,
  // and the client has to fall back on AcquireDiskLease.
  bool unknown = spec == nullptr || (std::string_view(spec->name) == "AcquireDiskLeaseEx" &&
                                     !san_.NewerRequestKnown());
  if (unknown) {
    ThrowFault("MethodNotFound", "Method " + call.method + " of " + call.self.moType + " not found",
               {{"receiver", call.self}, {"method", Value::String(call.method)}});
  }
  /* Parameters come in the method's order, each at most once, optional ones possibly left out. */
  Args args;
  size_t next = 0;
  for (const auto &[name, value] : call.params) {
    // The search starts behind the last match, which enforces the order and refuses repeats. For
    // FindByUuid, "uuid" first matches index 1 and passes over the optional datacenter; a
    // datacenter sent after it is searched from index 2 on and refused as unexpected.
    size_t index = next;
    while (index < spec->params.size() && name != spec->params[index].name) {
      index++;
    }
    if (index == spec->params.size()) {
      ThrowInvalidRequest("unexpected parameter " + name + " of " + call.method);
    }
    const ParamSpec &param = spec->params[index];
    // "int" takes any integer type, and the text is validated here because the handlers pass it to
    // std::stoll.
    bool typed =
        std::string_view(param.type) == "text"
            ? value.type == Soap::kTypeString || value.type == "xsd:base64Binary"
        : std::string_view(param.type) == "int"
            ? Soap::IsIntegerType(value.type) && Soap::IsValidScalar(value.type, value.text)
            : value.type == param.type;
    if (!typed || (param.moType != nullptr && value.moType != param.moType)) {
      ThrowInvalidRequest("parameter " + name + " of " + call.method + " has the wrong type");
    }
    args.values[name] = &value;
    next = index + 1;
  }
  // Skipping ahead in the loop above can pass over a required parameter, so this second pass looks
  // for gaps.
  for (const ParamSpec &param : spec->params) {
    if (!param.optional && args.Get(param.name) == nullptr) {
      ThrowInvalidRequest("parameter " + std::string(param.name) + " of " + call.method +
                          " missing");
    }
  }
  // The service instance's properties can be read before login. Parameters are checked first, so a
  // malformed call gets InvalidRequest even without a login.
  bool anonymous = !spec->needsLogin || (std::string_view(call.method) == "RetrieveProperty" &&
                                         call.self.moType == "ServiceInstance");
  if (!anonymous && !session.loggedIn) {
    ThrowFault("NotAuthenticated", "The session is not authenticated.");
  }
  // Leases are kept by the disk manager and not by the inventory. An ended lease is still found
  // here, and its handler then answers LeaseFault.
  ManagedObject *object = call.self.moType == "HostDiskLease"
                              ? san_.FindLease(call.self.text)
                              : inventory_.Find(call.self.moType, call.self.text);
  if (object == nullptr) {
    ThrowNotFound(call.self);
  }
  return (this->*spec->handler)(args, session, *object);
}

Response MgmtServer::Impl::HandleFile(const Request &request, const std::string &path) {
  // Only looks the session up: unlike SOAP calls, file requests do not create sessions or hand out
  // cookies.
  Session *session = FindSession(SessionCookie(request));
  if (session == nullptr || !session->loggedIn) {
    return MakeResponse(bhttp::status::unauthorized, "", nullptr);
  }
  if (request.method() == bhttp::verb::get) {
    std::string content;
    if (!ReadServedFile(path, &content)) {
      return MakeResponse(bhttp::status::not_found, "", nullptr);
    }
    return MakeResponse(bhttp::status::ok, content, "application/octet-stream");
  }
  if (request.method() == bhttp::verb::put) {
    // A shared file that cannot be written is reported to the client as status 500; without the
    // catch the connection would close unanswered.
    try {
      WriteServedFile(path, request.body());
    } catch (const std::runtime_error &) {
      return MakeResponse(bhttp::status::internal_server_error, "", nullptr);
    }
    return MakeResponse(bhttp::status::ok, "", nullptr);
  }
  return MakeResponse(bhttp::status::method_not_allowed, "", nullptr);
}

bool MgmtServer::Impl::ReadServedFile(const std::string &path, std::string *content) const {
  // A shared path does not fall back on files_: if its file cannot be read, the answer is that
  // there is none.
  if (auto shared = sharedFiles_.find(path); shared != sharedFiles_.end()) {
    return ReadWholeFile(shared->second, content);
  }
  auto file = files_.find(path);
  if (file == files_.end()) {
    return false;
  }
  *content = file->second;
  return true;
}

void MgmtServer::Impl::WriteServedFile(const std::string &path, const std::string &content) {
  if (auto shared = sharedFiles_.find(path); shared != sharedFiles_.end()) {
    ReplaceWholeFile(shared->second, content);
    return;
  }
  // Creates the entry if the path is new, so a PUT can add files as well as replace them.
  files_[path] = content;
}

/* ---- Methods ---- */

Value MgmtServer::Impl::MakeUserSession(const Session &session) {
  Value value = Value::Object("UserSession");
  value.SetField("key", Value::String(session.key));
  value.SetField("userName", Value::String(session.userName));
  value.SetField("fullName", Value::String(session.fullName));
  value.SetField("loginTime", Value::Scalar(Soap::kTypeDateTime, session.loginTime));
  return value;
}

Value MgmtServer::Impl::LogIn(Session &session, const std::string &userName,
                              const std::string &fullName) {
  session.loggedIn = true;
  // A new key at each login, even in the same session. Disk leases taken under the old key are no
  // longer renewed by RenewAllDiskLeases.
  session.key = RandomId();
  session.userName = userName;
  session.fullName = fullName;
  session.loginTime = NowDateTime();
  // Ends the exchange, so an old continuation token cannot log the session in a second time.
  session.sspiUser.clear();
  session.sspiRound = 0;
  session.sspiChallenge.clear();
  return MakeUserSession(session);
}

std::optional<Value> MgmtServer::Impl::RetrieveServiceContent(const Args &, Session &,
                                                              ManagedObject &) {
  return inventory_.GetServiceContent();
}

std::optional<Value> MgmtServer::Impl::RetrieveProperty(const Args &args, Session &,
                                                        ManagedObject &object) {
  const std::string &name = args.Text("name");
  // Reading the info is what moves a task on, so a client's polling drives its progress. The step
  // is taken before the property is read, and the answer shows the new state.
  if (object.type == "Task" && name == "info") {
    inventory_.AdvanceTask(object);
  }
  if (const Value *value = object.Property(name)) {
    return *value;
  }
  auto known = kKnownProperties.find(object.type);
  // Tells two cases apart: a known property without a value gives an empty answer, while a name
  // the type does not have gives the fault InvalidProperty.
  if (known != kKnownProperties.end() &&
      std::find(known->second.begin(), known->second.end(), name) != known->second.end()) {
    return std::nullopt; /* A known property that is unset. */
  }
  ThrowFault("InvalidProperty", "Property " + name + " of " + object.type + " is not known",
             {{"name", Value::String(name)}});
}

std::optional<Value> MgmtServer::Impl::Login(const Args &args, Session &session, ManagedObject &) {
  auto user = inventory_.Users().find(args.Text("userName"));
  const std::string &password = args.Text("password");
  // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
  // sides.
  if (user == inventory_.Users().end() || user->second.password.size() != password.size() ||
      CRYPTO_memcmp(user->second.password.data(), password.data(), password.size()) != 0) {
    ThrowInvalidLogin();
  }
  return LogIn(session, user->first, user->second.fullName);
}

std::optional<Value> MgmtServer::Impl::LoginBySspi(const Args &args, Session &session,
                                                   ManagedObject &) {
  const std::string &token = args.Text("base64Token");
  // Recorded before decoding, so GetSspiTokens shows refused tokens too.
  sspiTokens_.push_back(token);
  std::optional<std::string> bytes = Base64Decode(token);
  if (!bytes) {
    ThrowInvalidLogin();
  }
  /* The scripted Negotiate package: "NEG1:<user>@<target>" opens, "NEG<n>:<challenge>" goes on. */
  if (bytes->starts_with("NEG1:")) {
    // For "NEG1:bob@host" the sign is at 8 and the user is the 3 characters from 5 on. A sign at 5
    // would mean an empty user and is refused.
    size_t at = bytes->find('@');
    if (at == std::string::npos || at == 5) {
      ThrowInvalidLogin();
    }
    // An opening token starts over, whatever exchange was in progress.
    session.sspiUser = bytes->substr(5, at - 5);
    session.sspiRound = 0;
    session.sspiChallenge.clear();
  } else {
    // The client must echo the last challenge, for example "NEG2:CHALLENGE1". The number after NEG
    // is not compared with the round. A wrong token ends the exchange, and the client has to open
    // a new one.
    size_t colon = bytes->find(':');
    bool continues = bytes->starts_with("NEG") && colon != std::string::npos && colon > 3 &&
                     !session.sspiUser.empty() && !session.sspiChallenge.empty() &&
                     bytes->substr(colon + 1) == session.sspiChallenge;
    if (!continues) {
      session.sspiUser.clear();
      session.sspiChallenge.clear();
      ThrowInvalidLogin();
    }
  }
  // With two challenges the opening token gets CHALLENGE1, "NEG2:CHALLENGE1" gets CHALLENGE2, and
  // "NEG3:CHALLENGE2" logs in. The challenge travels as a fault, while the round and user stay in
  // the session for the next call.
  if (session.sspiRound < sspiChallenges_) {
    session.sspiRound++;
    session.sspiChallenge = "CHALLENGE" + std::to_string(session.sspiRound);
    ThrowFault("SSPIChallenge", "SSPI challenge",
               {{"base64Token", Value::String(Base64Encode(session.sspiChallenge))}});
  }
  // Copied because LogIn clears session.sspiUser.
  std::string user = session.sspiUser;
  return LogIn(session, user, user);
}

std::optional<Value> MgmtServer::Impl::LoginExtension(const Args &args, Session &session,
                                                      ManagedObject &) {
  const std::string &key = args.Text("extensionKey");
  if (inventory_.ExtensionKeys().count(key) == 0) {
    ThrowInvalidLogin();
  }
  // The extension's key stands in for both the user name and the full name.
  return LogIn(session, key, key);
}

std::optional<Value> MgmtServer::Impl::ImpersonateUser(const Args &args, Session &session,
                                                       ManagedObject &) {
  auto user = inventory_.Users().find(args.Text("userName"));
  if (user == inventory_.Users().end()) {
    ThrowInvalidLogin();
  }
  // The session keeps its key, so its disk leases stay renewable. SessionIsActive answers for the
  // new user name from here on.
  session.userName = user->first;
  session.fullName = user->second.fullName;
  session.loginTime = NowDateTime();
  return MakeUserSession(session);
}

std::optional<Value> MgmtServer::Impl::SessionIsActive(const Args &args, Session &,
                                                       ManagedObject &) {
  const std::string &key = args.Text("sessionID");
  const std::string &userName = args.Text("userName");
  for (const auto &[cookie, session] : sessions_) {
    // Looks through every session, not just the caller's, and needs the key and its current user
    // name to match.
    if (session.loggedIn && session.key == key && session.userName == userName) {
      return Value::Boolean(true);
    }
  }
  return Value::Boolean(false);
}

std::optional<Value> MgmtServer::Impl::Logout(const Args &, Session &session, ManagedObject &) {
  // The entry and its cookie stay, so the client can log in again on the same session. Being
  // logged out, it is among the first to go when the table is full.
  session.loggedIn = false;
  session.key.clear();
  session.userName.clear();
  session.fullName.clear();
  return std::nullopt;
}

std::optional<Value> MgmtServer::Impl::CreateSnapshot(const Args &args, Session &,
                                                      ManagedObject &vm) {
  const Value *description = args.Get("description");
  // Taken before the inventory is asked, so the script's use is spent even if the snapshot call
  // then fails.
  std::optional<TaskScript> script = TakeScript("CreateSnapshotTask");
  return inventory_.CreateSnapshot(
      vm, args.Text("name"), description != nullptr ? &description->text : nullptr,
      args.Flag("memory"), args.Flag("quiesce"), script ? &*script : nullptr);
}

std::optional<Value> MgmtServer::Impl::RemoveSnapshot(const Args &args, Session &,
                                                      ManagedObject &snapshot) {
  std::optional<TaskScript> script = TakeScript("RemoveSnapshotTask");
  return inventory_.RemoveSnapshot(snapshot, args.Flag("removeChildren"),
                                   script ? &*script : nullptr);
}

std::optional<Value> MgmtServer::Impl::CancelTask(const Args &, Session &, ManagedObject &task) {
  if (inventory_.CancelTask(task) == CancelResult::kNotCancelable) {
    ThrowFault("NotSupported", "The operation is not supported on the object.");
  }
  return std::nullopt;
}

std::optional<Value> MgmtServer::Impl::ReconfigVm(const Args &args, Session &, ManagedObject &vm) {
  // A copy, because the call's values are const and the uuids are added to them below.
  Value spec = *args.Get("spec");
  /* An attached disk reports the uuid its backing file carries, as the server reads it. */
  if (Value *changes = spec.Field("deviceChange")) {
    for (Value &change : changes->items) {
      Value *device = change.Field("device");
      Value *backing = device != nullptr ? device->Field("backing") : nullptr;
      const Value *fileName = backing != nullptr ? backing->Field("fileName") : nullptr;
      // A uuid given in the spec is kept. Changes without a device, backing or file name are
      // passed over here and left to Reconfigure to judge.
      if (fileName != nullptr && backing->Field("uuid") == nullptr) {
        std::string uuid = inventory_.DiskUuid(fileName->text);
        if (!uuid.empty()) {
          backing->SetField("uuid", Value::String(uuid));
        }
      }
    }
  }
  std::optional<TaskScript> script = TakeScript("ReconfigVM_Task");
  return inventory_.Reconfigure(
      vm, spec, script ? &*script : nullptr,
      [this](const std::string &vmId, const std::vector<DiskChange> &changes) {
        // The guest's device table follows the proxy machine alone; reconfiguring another machine
        // leaves it unchanged. The callback captures `this` and nothing local to the call.
        if (!proxyGuest_.vmId.empty() && vmId == proxyGuest_.vmId) {
          ApplyToDeviceTable(proxyGuest_, changes);
        }
      });
}

std::optional<Value> MgmtServer::Impl::ReloadVm(const Args &, Session &, ManagedObject &) {
  // Nothing to reload, so the call succeeds with an empty answer. Dispatch has already refused an
  // unknown machine.
  return std::nullopt;
}

/* Takes one use of the first script for the method. */
std::optional<TaskScript> MgmtServer::Impl::TakeScript(const std::string &method) {
  // Goes by the exact method name; unlike the injections, scripts have no "*" entry.
  auto found = scripts_.find(method);
  if (found == scripts_.end() || found->second.empty()) {
    return std::nullopt;
  }
  return TakeOne(found->second).script;
}

const ManagedObject *MgmtServer::Impl::Datacenter(const Args &args) {
  const Value *ref = args.Get("datacenter");
  // nullptr means that the caller named no datacenter, and the finders receive it as such. A
  // datacenter that is named but unknown is a fault and not an empty result.
  if (ref == nullptr) {
    return nullptr;
  }
  const ManagedObject *datacenter = inventory_.Find(ref->moType, ref->text);
  if (datacenter == nullptr) {
    ThrowNotFound(*ref);
  }
  return datacenter;
}

namespace {
std::optional<Value> First(std::vector<Value> found) {
  // Nothing found is a success with an empty answer, not a fault. The methods that return all
  // matches answer an empty array instead.
  if (found.empty()) {
    return std::nullopt;
  }
  return std::move(found.front());
}
}  // namespace

std::optional<Value> MgmtServer::Impl::FindByUuid(const Args &args, Session &, ManagedObject &) {
  return First(inventory_.FindByUuid(Datacenter(args), args.Text("uuid"), args.Flag("vmSearch"),
                                     args.Flag("instanceUuid")));
}

std::optional<Value> MgmtServer::Impl::FindAllByUuid(const Args &args, Session &, ManagedObject &) {
  return Value::Array(inventory_.FindByUuid(Datacenter(args), args.Text("uuid"),
                                            args.Flag("vmSearch"), args.Flag("instanceUuid")));
}

std::optional<Value> MgmtServer::Impl::FindByIp(const Args &args, Session &, ManagedObject &) {
  return First(inventory_.FindByIp(Datacenter(args), args.Text("ip"), args.Flag("vmSearch")));
}

std::optional<Value> MgmtServer::Impl::FindAllByIp(const Args &args, Session &, ManagedObject &) {
  return Value::Array(
      inventory_.FindByIp(Datacenter(args), args.Text("ip"), args.Flag("vmSearch")));
}

std::optional<Value> MgmtServer::Impl::FindByDatastorePath(const Args &args, Session &,
                                                           ManagedObject &) {
  return First(inventory_.FindByDatastorePath(Datacenter(args), args.Text("path")));
}

namespace {
/* The device keys of the machine's virtual disks, as its configuration lists them. */
bool HasVirtualDisk(const ManagedObject &vm, int32_t diskKey) {
  // Each level of the configuration may be absent, and a machine without one counts as having no
  // disks.
  const Value *config = vm.Property("config");
  const Value *hardware = config != nullptr ? config->Field("hardware") : nullptr;
  const Value *devices = hardware != nullptr ? hardware->Field("device") : nullptr;
  if (devices == nullptr) {
    return false;
  }
  for (const Value &device : devices->items) {
    const Value *key = device.Field("key");
    // The key is compared as text, and the type is checked too because controllers and other
    // devices have keys in the same list.
    if (device.type == "VirtualDisk" && key != nullptr && key->text == std::to_string(diskKey)) {
      return true;
    }
  }
  return false;
}
}  // namespace

Value MgmtServer::Impl::IssueTicket(const std::string &method, const Args &args, int32_t diskKey) {
  const Value &vmRef = *args.Get("vm");
  ManagedObject *vm = inventory_.Find(vmRef.moType, vmRef.text);
  if (vm == nullptr) {
    ThrowNotFound(vmRef);
  }
  // A negative key stands for the whole machine and skips the disk check; GetVmTicket passes -1.
  if (diskKey >= 0 && !HasVirtualDisk(*vm, diskKey)) {
    ThrowFault("InvalidArgument", "A specified parameter was not correct: diskKey",
               {{"invalidProperty", Value::String("diskKey")}});
  }
  IssuedNfcTicket issued{method, false, vm->id, diskKey, RandomId(), ticketSettings_};
  Value ticket = Value::Object("NfcTicket");
  // An empty host, a port of 0 and an empty thumbprint are left out of the ticket, so the client
  // sees them as unset.
  if (!issued.settings.host.empty()) {
    ticket.SetField("host", Value::String(issued.settings.host));
  }
  if (issued.settings.port != 0) {
    ticket.SetField("port", Value::Scalar("xsd:int", std::to_string(issued.settings.port)));
  }
  if (!issued.settings.sslThumbprint.empty()) {
    ticket.SetField("sslThumbprint", Value::String(issued.settings.sslThumbprint));
  }
  ticket.SetField("service", Value::String(issued.settings.service));
  ticket.SetField("sessionId", Value::String(issued.sessionId));
  // Moved last, after the ticket has been filled from it. The entry is what ConsumeNfcTicket later
  // looks up by session id.
  issuedTickets_.push_back(std::move(issued));
  return ticket;
}

std::optional<Value> MgmtServer::Impl::GetVmFileTicket(const Args &args, Session &,
                                                       ManagedObject &) {
  int64_t diskKey = std::stoll(args.Text("diskKey"));
  // The parameter may come as a wider integer type, so it is checked before narrowing: 4294969296
  // would otherwise turn into 2000 and match another disk.
  if (diskKey < 0 || diskKey > INT32_MAX) {
    ThrowFault("InvalidArgument", "A specified parameter was not correct: diskKey",
               {{"invalidProperty", Value::String("diskKey")}});
  }
  return IssueTicket("GetVmFileTicket", args, static_cast<int32_t>(diskKey));
}

std::optional<Value> MgmtServer::Impl::GetVmTicket(const Args &args, Session &, ManagedObject &) {
  return IssueTicket("GetVmTicket", args, -1);
}

Value MgmtServer::Impl::AcquireSanLease(const Args &args, const Session &session, bool readOnly) {
  const Value &snapshot = *args.Get("snapshot");
  // The snapshot must exist when the lease is taken. The lease does not refer to it afterwards.
  if (inventory_.Find(snapshot.moType, snapshot.text) == nullptr) {
    ThrowNotFound(snapshot);
  }
  return san_.AcquireLease(session.key, args.Text("diskPath"), readOnly);
}

std::optional<Value> MgmtServer::Impl::AcquireDiskLeaseEx(const Args &args, Session &session,
                                                          ManagedObject &) {
  return AcquireSanLease(args, session, args.Flag("readOnly"));
}

std::optional<Value> MgmtServer::Impl::AcquireDiskLease(const Args &args, Session &session,
                                                        ManagedObject &) {
  // The older request has no read-only flag and takes a read-only lease, so AllocateDiskBlocks and
  // ClearDiskLazyZero refuse it with FileNotWritable.
  return AcquireSanLease(args, session, true);
}

std::optional<Value> MgmtServer::Impl::RenewAllDiskLeases(const Args &, Session &session,
                                                          ManagedObject &) {
  // Covers the leases taken under this session's current key, and is no error when there are none.
  san_.RenewAll(session.key);
  return std::nullopt;
}

std::optional<Value> MgmtServer::Impl::RenewDiskLease(const Args &, Session &,
                                                      ManagedObject &lease) {
  san_.Renew(lease.id);
  return std::nullopt;
}

std::optional<Value> MgmtServer::Impl::ReleaseDiskLease(const Args &, Session &,
                                                        ManagedObject &lease) {
  san_.Release(lease.id);
  return std::nullopt;
}

std::optional<Value> MgmtServer::Impl::QueryDiskBlockMap(const Args &args, Session &,
                                                         ManagedObject &lease) {
  return san_.QueryMap(lease.id, std::stoll(args.Text("offset")),
                       std::stoll(args.Text("length")));
}

std::optional<Value> MgmtServer::Impl::AllocateDiskBlocks(const Args &args, Session &,
                                                          ManagedObject &lease) {
  return san_.Allocate(lease.id, std::stoll(args.Text("firstBlock")),
                       std::stoll(args.Text("count")));
}

std::optional<Value> MgmtServer::Impl::ClearDiskLazyZero(const Args &args, Session &,
                                                         ManagedObject &lease) {
  san_.ClearLazyZero(lease.id, std::stoll(args.Text("firstBlock")),
                     std::stoll(args.Text("count")));
  return std::nullopt;
}

std::vector<std::string> MgmtServer::Impl::GetLoggedInSessions() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::string> keys;
  for (const auto &[cookie, session] : sessions_) {
    if (session.loggedIn) {
      // Returns the keys that SOAP answers show, not the cookies.
      keys.push_back(session.key);
    }
  }
  return keys;
}

std::vector<std::string> MgmtServer::Impl::GetSessionSecrets() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::string> secrets;
  for (const auto &[cookie, session] : sessions_) {
    // Includes the cookies of sessions that are not logged in. A key is added only while there is
    // one, since Logout clears it.
    secrets.push_back(cookie);
    if (!session.key.empty()) {
      secrets.push_back(session.key);
    }
  }
  return secrets;
}

/* ---- The interface ---- */

MgmtServer::MgmtServer(const std::string &fixtureJson)
    : impl_(std::make_unique<Impl>(fixtureJson)) {}

MgmtServer::MgmtServer() : MgmtServer(kBasicFixture) {}

// Defined here, where Impl is a complete type, because the unique_ptr has to be able to delete it.
MgmtServer::~MgmtServer() = default;

void MgmtServer::Start() {
  impl_->Start();
}

void MgmtServer::Stop() {
  impl_->Stop();
}

int32_t MgmtServer::GetPort() const {
  return impl_->GetPort();
}

std::string MgmtServer::GetServerText() const {
  // Before the first Start the port is still 0. After a Stop the text keeps the last port, which
  // the next Start uses again.
  return "127.0.0.1:" + std::to_string(GetPort());
}

std::string MgmtServer::GetThumbprint() const {
  return impl_->GetIdentity().GetThumbprint();
}

std::string MgmtServer::GetCertificatePem() const {
  return impl_->GetIdentity().GetPem();
}

void MgmtServer::SetVersionDocument(const std::string &path, const std::string &xml) {
  impl_->SetVersionDocument(path, xml);
}

void MgmtServer::RemoveVersionDocument(const std::string &path) {
  impl_->RemoveVersionDocument(path);
}

std::string MgmtServer::MakeVersionDocument(const std::string &wsdlName, const std::string &version,
                                            const std::vector<std::string> &priorVersions) {
  return Soap::EncodeVersionDocument(wsdlName, version, priorVersions);
}

void MgmtServer::AddUser(const std::string &userName, const std::string &password) {
  impl_->AddUser(userName, password);
}

void MgmtServer::AddExtensionKey(const std::string &extensionKey) {
  impl_->AddExtensionKey(extensionKey);
}

void MgmtServer::SetSspiChallenges(int32_t challenges) {
  impl_->SetSspiChallenges(challenges);
}

std::vector<std::string> MgmtServer::GetSspiTokens() const {
  return impl_->GetSspiTokens();
}

std::vector<std::string> MgmtServer::GetLoggedInSessions() const {
  return impl_->GetLoggedInSessions();
}

std::vector<std::string> MgmtServer::GetSessionSecrets() const {
  return impl_->GetSessionSecrets();
}

void MgmtServer::SetNfcTicketSettings(const NfcTicketSettings &settings) {
  impl_->SetNfcTicketSettings(settings);
}

std::vector<IssuedNfcTicket> MgmtServer::GetIssuedTickets() const {
  return impl_->GetIssuedTickets();
}

bool MgmtServer::ConsumeNfcTicket(const std::string &sessionId, IssuedNfcTicket *ticket) {
  return impl_->ConsumeNfcTicket(sessionId, ticket);
}

std::vector<VmDisk> MgmtServer::GetVmDisks(const std::string &vmId) const {
  return impl_->GetVmDisks(vmId);
}

void MgmtServer::InjectFault(const std::string &method, const std::string &faultType,
                             const std::string &message,
                             const std::vector<std::pair<std::string, std::string>> &fields,
                             int32_t count) {
  impl_->InjectFault(method, Injection{.faultType = faultType,
                                       .message = message,
                                       .fields = fields,
                                       .delayMs = 0,
                                       .count = count});
}

void MgmtServer::InjectDrop(const std::string &method, int32_t count) {
  impl_->InjectDrop(method, count);
}

void MgmtServer::InjectDelay(const std::string &method, int32_t delayMs, int32_t count) {
  impl_->InjectDelay(method, delayMs, count);
}

void MgmtServer::SetProxyGuest(const ProxyGuest &guest) { impl_->SetProxyGuest(guest); }

std::string MgmtServer::FolderPath(const std::string &datastorePath) {
  // "[ds1] vm 1/disk.sprx" becomes "/folder/vm%201/disk.sprx". The datastore's name does not enter
  // the result, and text without a bracket is taken as the relative path.
  const size_t close = datastorePath.find(']');
  std::string relative = close == std::string::npos ? datastorePath : datastorePath.substr(close + 1);
  while (!relative.empty() && relative.front() == ' ') {
    relative.erase(relative.begin());
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string path = "/folder/";
  // Unsigned because isalnum is undefined for negative values, and so that the shift below gives
  // an index from 0 to 15. Requests are matched without decoding, so a client has to escape a path
  // the same way to reach the file.
  for (unsigned char c : relative) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      path += static_cast<char>(c);
    } else {
      path += '%';
      path += kHex[c >> 4];
      path += kHex[c & 0xF];
    }
  }
  return path;
}

void MgmtServer::ScriptTasks(const std::string &method, std::vector<TaskStep> steps,
                             bool cancelable, int32_t count) {
  // Scripts are checked here, in the test's own call, before the server's lock is taken. A
  // mistyped method name throws instead of leaving a script that is not used.
  if (std::find(std::begin(kTaskMethods), std::end(kTaskMethods), method) ==
      std::end(kTaskMethods)) {
    throw std::invalid_argument("no tasks to script for " + method);
  }
  if (steps.empty()) {
    throw std::invalid_argument("a task script needs steps");
  }
  for (const TaskStep &step : steps) {
    /* The fault is a data object, so its type is a plain class name. */
    bool plainName = !step.faultType.empty() && step.faultType.find(':') == std::string::npos &&
                     step.faultType != Soap::kTypeMoRef;
    // Other states do not need a fault type, and what they give is not checked.
    if (step.state == "error" && !plainName) {
      throw std::invalid_argument("an error step needs a fault class, not \"" + step.faultType +
                                  "\"");
    }
  }
  impl_->ScriptTasks(method, TaskScript{std::move(steps), cancelable}, count);
}

int32_t MgmtServer::GetCallCount(const std::string &name) const {
  return impl_->GetCallCount(name);
}

std::vector<std::string> MgmtServer::GetCalls() const {
  return impl_->GetCalls();
}

void MgmtServer::ResetCalls() {
  impl_->ResetCalls();
}

std::string MgmtServer::GetLastRequest(const std::string &name) const {
  return impl_->GetLastRequest(name);
}

void MgmtServer::SetFile(const std::string &path, const std::string &content) {
  impl_->SetFile(path, content);
}

std::string MgmtServer::GetFile(const std::string &path, bool *found) const {
  return impl_->GetFile(path, found);
}

void MgmtServer::ShareDatastoreFile(const std::string &datastorePath, const std::string &file) {
  impl_->ShareDatastoreFile(datastorePath, file);
}

}  // namespace Testbed

namespace Testbed {

void MgmtServer::SetSanDisk(const SanDiskPlacement &disk) {
  impl_->WithSan([&](SanDiskManager &san) { san.SetDisk(disk); });
}

bool MgmtServer::GetSanDisk(const std::string &datastorePath, SanDiskPlacement *disk) const {
  return impl_->WithSan([&](SanDiskManager &san) { return san.GetDisk(datastorePath, disk); });
}

void MgmtServer::SetLeaseTime(int32_t seconds) {
  impl_->WithSan([&](SanDiskManager &san) { san.SetLeaseTime(seconds); });
}

void MgmtServer::SetNewerLeaseRequestKnown(bool known) {
  impl_->WithSan([&](SanDiskManager &san) { san.SetNewerRequestKnown(known); });
}

void MgmtServer::SetMapPieceBytes(int64_t bytes) {
  impl_->WithSan([&](SanDiskManager &san) { san.SetMapPieceBytes(bytes); });
}

void MgmtServer::SetMapQueryMappedLength(int64_t bytes) {
  impl_->WithSan([&](SanDiskManager &san) { san.SetQueryMappedLength(bytes); });
}

// The clock is called while the server's lock is held, so it must not call methods of this server
// that take the lock. The same goes for the renewal hook.
void MgmtServer::SetLeaseClock(std::function<int64_t()> nowMs) {
  impl_->WithSan([&](SanDiskManager &san) { san.SetClock(std::move(nowMs)); });
}

void MgmtServer::SetRenewHook(std::function<void()> hook) {
  impl_->WithSan([&](SanDiskManager &san) { san.SetRenewHook(std::move(hook)); });
}

SanBlockCalls &MgmtServer::GetSanBlockCalls() {
  // The explicit return type keeps this a reference to the manager's own object and not a copy. It
  // stays valid as long as the server exists, also across a Stop and Start.
  return impl_->WithSan([](SanDiskManager &san) -> SanBlockCalls & { return san.BlockCalls(); });
}

void MgmtServer::FailRenewal(int32_t nth, const std::string &faultType) {
  impl_->WithSan([&](SanDiskManager &san) { san.FailRenewal(nth, faultType); });
}

int32_t MgmtServer::GetLiveLeaseCount() const {
  // Ends the leases whose time has run out before counting, so a test that moves the clock sees
  // the new count at once.
  return impl_->WithSan([](SanDiskManager &san) { return san.LiveLeaseCount(); });
}

void MgmtServer::SetHostProduct(const std::string &hostId, const std::string &name,
                                const std::string &version) {
  impl_->SetHostProduct(hostId, name, version);
}

}  // namespace Testbed
