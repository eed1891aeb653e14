/* The simulated authentication daemon; see authDaemon.h. */
#include "testbed/authDaemon.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "connect/cnxScramble.h"
#include "misc/base64.h"
#include "testbed/hostStream.h"
#include "testbed/loopbackListener.h"
#include "testbed/tlsIdentity.h"
#include "win32/winCrtPoison.h"

namespace Testbed {

namespace {

constexpr int kMaxCommandsPerConnection = 64;
constexpr size_t kMaxLine = 4096;
constexpr int kPollSliceMs = 10;
constexpr char kTlsCapabilities[] = " , SSL , NFCSSL supported/t";
constexpr char kDefaultThumbprint[] = "AA:BB:CC";

struct SslCtxFree {
  void operator()(SSL_CTX *context) const { SSL_CTX_free(context); }
};
using SslCtxPtr = std::shared_ptr<SSL_CTX>;

/* A server context with the identity's certificate. No session tickets: nothing the client has
 * not read may be left in the dialogue's TLS when it ends at hand-over. */
SslCtxPtr MakeServerContext(const TlsIdentity &identity) {
  SslCtxPtr context(SSL_CTX_new(TLS_server_method()), SslCtxFree());
  if (!context) {
    throw std::runtime_error("auth daemon: cannot make the TLS context");
  }
  identity.UseIn(context.get());
  SSL_CTX_set_num_tickets(context.get(), 0);
  return context;
}

bool EndsWith(const std::string &text, const std::string &suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

constexpr char kUnknownCommand[] = "500 Unknown command";

/* What one dialogue has learned so far; its commands read and change it. */
struct Dialogue {
  std::string greeting;  // the greeting's line without the configured extra, for the banner
  AuthDaemonHandOver handOver;
  std::string user;
  bool loggedIn = false;
  bool awaitingPassword = false;
  std::string sessionId;
};

/* A command's reply lines (none: the command has no reply) and whether the service takes the
 * connection after it. */
struct Answer {
  std::vector<std::string> lines;
  bool handOver = false;
};

/* A service connection's thread; `socket` is a duplicate of its descriptor, so that Stop can shut
 * the connection down without racing the handler's own close. */
struct ServiceThread {
  std::thread thread;
  int socket = -1;
  std::shared_ptr<std::atomic<bool>> done;
};

}  // namespace

struct AuthDaemon::State {
  mutable std::mutex lock;
  std::string version = "1.10";
  std::string greetingExtra;
  bool bannerSupported = true;
  std::string bannerExtra;
  std::string thumbprint;  // empty: the identity's (or a fixed text without one)
  std::map<std::string, std::string> users;
  std::set<std::string> sessionIds;
  std::string tokenKey;
  std::string scrambleText = kCnxScrambleDefaultText;
  uint8_t scrambleConstant = kCnxScrambleDefaultConstant;
  std::map<std::string, std::vector<std::string>> replies;
  std::map<std::string, AuthDaemonFault> faults;
  std::vector<std::string> proxyReply;
  uint32_t slowReplyMs = 50;
  uint32_t idleTimeoutMs = 5000;
  std::vector<std::string> calls;
  int32_t handOvers = 0;
  const TlsIdentity *identity = nullptr;
  AuthDaemonServiceHandler serviceHandler;
  std::function<bool(const std::string &)> sessionIdCheck;
  std::vector<ServiceThread> services;
  int dialogue = -1;  // a duplicate of the dialogue's descriptor, for Stop to shut it down

  int listener = -1;
  int32_t port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;

  using CommandHandler = Answer (State::*)(Dialogue &dialogue, const std::string &argument);
  struct CommandSpec {
    const char *word;
    bool isPrefix;  // also every longer word that begins with it
    CommandHandler handler;
  };
  static const CommandSpec kCommands[];
  static const CommandSpec *FindCommand(const std::string &word);

  Answer Banner(Dialogue &dialogue, const std::string &argument);
  Answer Thumbprint(Dialogue &dialogue, const std::string &argument);
  Answer User(Dialogue &dialogue, const std::string &argument);
  Answer Pass(Dialogue &dialogue, const std::string &argument);
  Answer Xpas(Dialogue &dialogue, const std::string &argument);
  Answer LogIn(Dialogue &dialogue, const std::string &argument, bool scrambled);
  Answer TokenKey(Dialogue &dialogue, const std::string &argument);
  Answer Session(Dialogue &dialogue, const std::string &argument);
  Answer Connect(Dialogue &dialogue, const std::string &argument);
  Answer Proxy(Dialogue &dialogue, const std::string &argument);

  void Serve();
  void ServeConnection(std::unique_ptr<HostStream> stream);
  bool ReadLine(HostStream &stream, std::string *line);
  bool Reply(HostStream &stream, const std::string &command, std::vector<std::string> lines);
  bool CheckXpas(const std::string &user, const std::string &scrambled);
  bool SessionValid(const std::string &sessionId);
  void HandOver(std::unique_ptr<HostStream> stream, AuthDaemonHandOver handOver, SslCtxPtr context);
  void ReapServices(bool all);
  void SleepBounded(uint32_t milliseconds);
  uint32_t IdleMs() const;
};

uint32_t AuthDaemon::State::IdleMs() const {
  std::lock_guard<std::mutex> guard(lock);
  return idleTimeoutMs;
}

void AuthDaemon::State::SleepBounded(uint32_t milliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool AuthDaemon::State::ReadLine(HostStream &stream, std::string *line) {
  line->clear();
  uint32_t idle = IdleMs();
  while (line->size() < kMaxLine) {
    char byte;
    if (stream.ReadSome(&byte, 1, idle) != 1) {
      return false;
    }
    if (byte == '\n') {
      if (!line->empty() && line->back() == '\r') {
        line->pop_back();
      }
      return true;
    }
    line->push_back(byte);
  }
  return false;
}

/* Sends a reply, or the fault injected for it; false when the connection must end. */
bool AuthDaemon::State::Reply(HostStream &stream, const std::string &command,
                              std::vector<std::string> lines) {
  bool faulted = false;
  AuthDaemonFault fault = AuthDaemonFault::SlowReply;
  uint32_t slow;
  {
    std::lock_guard<std::mutex> guard(lock);
    auto over = replies.find(command);
    if (over != replies.end()) {
      lines = over->second;
    }
    auto f = faults.find(command);
    if (f != faults.end()) {
      faulted = true;
      fault = f->second;
      faults.erase(f);
    }
    slow = slowReplyMs;
  }
  if (faulted) {
    switch (fault) {
      case AuthDaemonFault::DropMidReply: {
        std::string half =
            lines.empty() ? std::string("2") : lines[0].substr(0, lines[0].size() / 2);
        stream.Write(half.data(), half.size());
        return false;
      }
      case AuthDaemonFault::MalformedLine:
        return stream.Write("garbage line\r\n", 14);
      case AuthDaemonFault::SlowReply:
        SleepBounded(slow);
        break;
    }
  }
  std::string data;
  for (const std::string &line : lines) {
    data += line;
    data += "\r\n";
  }
  return stream.Write(data.data(), data.size());
}

bool AuthDaemon::State::CheckXpas(const std::string &user, const std::string &scrambled) {
  std::string text;
  uint8_t constant;
  std::string expected;
  {
    std::lock_guard<std::mutex> guard(lock);
    auto it = users.find(user);
    if (it == users.end()) {
      return false;
    }
    expected = it->second;
    text = scrambleText;
    constant = scrambleConstant;
  }
  if (text.size() != CNX_SCRAMBLE_KEY_SIZE || scrambled.size() % 4 != 0) {
    return false;
  }
  std::string decoded;
  if (!scrambled.empty()) {
    uint8_t *bytes = nullptr;
    size_t length = 0;
    if (!Base64_DecodeAlloc(scrambled.c_str(), &bytes, &length)) {
      return false;
    }
    decoded.assign(reinterpret_cast<char *>(bytes), length);
    free(bytes);
  }
  uint8_t key[CNX_SCRAMBLE_KEY_SIZE];
  CnxScrambleBuildKey(text.c_str(), constant, key);
  for (size_t i = 0; i < decoded.size(); i++) {
    decoded[i] = static_cast<char>(static_cast<uint8_t>(decoded[i]) ^ key[i % sizeof(key)]);
  }
  // The padding to a multiple of 3 is zeros; the password itself holds none.
  while (!decoded.empty() && decoded.back() == '\0') {
    decoded.pop_back();
  }
  if (decoded.size() != expected.size() || (expected.size() + 2) / 3 * 4 != scrambled.size()) {
    return false;
  }
  return decoded == expected;
}

bool AuthDaemon::State::SessionValid(const std::string &sessionId) {
  std::function<bool(const std::string &)> check;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (sessionIds.count(sessionId) != 0) {
      return true;
    }
    check = sessionIdCheck;
  }
  // Outside the lock: the check may be another peer's (tickets of the management server).
  return check && check(sessionId);
}

const AuthDaemon::State::CommandSpec AuthDaemon::State::kCommands[] = {
    {.word = "BANNER", .isPrefix = false, .handler = &State::Banner},
    {.word = "THUMBPRINT", .isPrefix = false, .handler = &State::Thumbprint},
    {.word = "USER", .isPrefix = false, .handler = &State::User},
    {.word = "PASS", .isPrefix = false, .handler = &State::Pass},
    {.word = "XPAS", .isPrefix = false, .handler = &State::Xpas},
    {.word = "TOKENKEY", .isPrefix = false, .handler = &State::TokenKey},
    {.word = "SESSION", .isPrefix = false, .handler = &State::Session},
    {.word = "GLOBAL", .isPrefix = false, .handler = &State::Connect},
    // "CONNECT", "CONNECT_ZELA", "CONNECT_NOSTART" and the argument-vector forms.
    {.word = "CONNECT", .isPrefix = true, .handler = &State::Connect},
    {.word = "PROXY", .isPrefix = false, .handler = &State::Proxy},
};

const AuthDaemon::State::CommandSpec *AuthDaemon::State::FindCommand(const std::string &word) {
  for (const CommandSpec &command : kCommands) {
    if (command.isPrefix ? word.rfind(command.word, 0) == 0 : word == command.word) {
      return &command;
    }
  }
  return nullptr;
}

Answer AuthDaemon::State::Banner(Dialogue &dialogue, const std::string & /*argument*/) {
  std::lock_guard<std::mutex> guard(lock);
  return {{bannerSupported ? dialogue.greeting + bannerExtra : kUnknownCommand}};
}

Answer AuthDaemon::State::Thumbprint(Dialogue &dialogue, const std::string &argument) {
  std::lock_guard<std::mutex> guard(lock);
  dialogue.handOver.thumbprintToken = argument;
  return {{"200 " + (!thumbprint.empty()   ? thumbprint
                     : identity != nullptr ? identity->GetThumbprint()
                                           : std::string(kDefaultThumbprint))}};
}

Answer AuthDaemon::State::User(Dialogue &dialogue, const std::string &argument) {
  dialogue.user = argument;
  dialogue.awaitingPassword = true;
  dialogue.loggedIn = false;
  return {{"331 Password required for " + dialogue.user + "."}};
}

Answer AuthDaemon::State::Pass(Dialogue &dialogue, const std::string &argument) {
  return LogIn(dialogue, argument, false);
}

Answer AuthDaemon::State::Xpas(Dialogue &dialogue, const std::string &argument) {
  return LogIn(dialogue, argument, true);
}

Answer AuthDaemon::State::LogIn(Dialogue &dialogue, const std::string &argument, bool scrambled) {
  bool good = false;
  if (dialogue.awaitingPassword) {
    if (scrambled) {
      good = CheckXpas(dialogue.user, argument);
    } else {
      std::lock_guard<std::mutex> guard(lock);
      auto known = users.find(dialogue.user);
      good = known != users.end() && known->second == argument;
    }
  }
  dialogue.awaitingPassword = false;
  dialogue.loggedIn = good;
  return {{good ? "230 User " + dialogue.user + " logged in." : "530 Login incorrect."}};
}

Answer AuthDaemon::State::TokenKey(Dialogue &dialogue, const std::string &argument) {
  std::lock_guard<std::mutex> guard(lock);
  dialogue.loggedIn = !tokenKey.empty() && argument == tokenKey;
  return {{dialogue.loggedIn ? "230 Token accepted." : "530 Login incorrect."}};
}

/* No reply: the session id is judged with the PROXY command. */
Answer AuthDaemon::State::Session(Dialogue &dialogue, const std::string &argument) {
  dialogue.sessionId = argument;
  return {};
}

Answer AuthDaemon::State::Connect(Dialogue &dialogue, const std::string &argument) {
  return {{dialogue.loggedIn ? "200 Connect " + argument : "550 Not logged in."},
          dialogue.loggedIn};
}

Answer AuthDaemon::State::Proxy(Dialogue &dialogue, const std::string &argument) {
  bool validSession = !dialogue.sessionId.empty() && SessionValid(dialogue.sessionId);
  bool handOver = validSession || dialogue.loggedIn;
  if (!validSession) {
    dialogue.sessionId.clear();
  }
  return {{handOver ? "200 Connect " + argument : "550 Session not valid."}, handOver};
}

void AuthDaemon::State::ServeConnection(std::unique_ptr<HostStream> stream) {
  Dialogue dialogue;
  std::string greetingExtra;
  std::vector<std::string> proxyLines;
  SslCtxPtr context;
  {
    std::lock_guard<std::mutex> guard(lock);
    dialogue.greeting = "220 Orbalt Authentication Daemon Version " + version;
    if (identity != nullptr) {
      context = MakeServerContext(*identity);
      dialogue.greeting += kTlsCapabilities;
    }
    greetingExtra = this->greetingExtra;
    proxyLines = proxyReply;
  }
  if (!proxyLines.empty()) {
    std::string request;
    for (int i = 0;
         i < kMaxCommandsPerConnection && ReadLine(*stream, &request) && !request.empty(); i++) {
      std::lock_guard<std::mutex> guard(lock);
      calls.push_back(request);
    }
    std::string data;
    for (const std::string &line : proxyLines) {
      data += line + "\r\n";
    }
    if (!stream->Write(data.data(), data.size())) {
      return;
    }
  }
  if (!Reply(*stream, "", {dialogue.greeting + greetingExtra})) {
    return;
  }
  if (context && !stream->StartTls(context.get(), IdleMs())) {
    return;
  }
  std::string line;
  for (int i = 0; i < kMaxCommandsPerConnection && ReadLine(*stream, &line); i++) {
    {
      std::lock_guard<std::mutex> guard(lock);
      calls.push_back(line);
    }
    size_t space = line.find(' ');
    if (space == std::string::npos) {
      if (!Reply(*stream, line, {kUnknownCommand})) {
        return;
      }
      continue;
    }
    std::string word = line.substr(0, space);
    std::string argument = line.substr(space + 1);
    const CommandSpec *command = FindCommand(word);
    Answer answer = command != nullptr ? (this->*command->handler)(dialogue, argument)
                                       : Answer{{kUnknownCommand}};
    if (answer.lines.empty()) {
      continue;
    }
    if (!Reply(*stream, word, answer.lines)) {
      return;
    }
    if (answer.handOver) {
      AuthDaemonHandOver &handOver = dialogue.handOver;
      handOver.service = argument;
      handOver.user = dialogue.loggedIn ? dialogue.user : std::string();
      handOver.sessionId = dialogue.loggedIn ? std::string() : dialogue.sessionId;
      HandOver(std::move(stream), std::move(handOver), std::move(context));
      return;
    }
  }
}

/* The service owns the connection now, on a thread of its own. */
void AuthDaemon::State::HandOver(std::unique_ptr<HostStream> stream, AuthDaemonHandOver handOver,
                                 SslCtxPtr context) {
  // The dialogue's TLS ends without an alert; the client goes on on the bare socket.
  stream->EndTls();
  handOver.tls = context && EndsWith(handOver.service, "ssl");
  if (!handOver.tls) {
    context.reset();
  }
  AuthDaemonServiceHandler handler;
  {
    std::lock_guard<std::mutex> guard(lock);
    handOvers++;
    handler = serviceHandler;
  }
  ReapServices(false);
  ServiceThread service;
  service.socket = ::dup(stream->GetFd());
  service.done = std::make_shared<std::atomic<bool>>(false);
  uint32_t idle = IdleMs();
  service.thread = std::thread([stream = std::move(stream), handOver = std::move(handOver),
                                context = std::move(context), handler = std::move(handler),
                                done = service.done, idle]() mutable {
    try {
      if (!context || stream->StartTls(context.get(), idle)) {
        if (handler) {
          handler(std::move(stream), handOver);
        } else {
          // Without a handler what comes is read and dropped until the peer closes.
          char buffer[4096];
          for (int i = 0; i < 1024 && stream->ReadSome(buffer, sizeof(buffer), idle) > 0; i++) {
          }
        }
      }
    } catch (...) {
      // A handler's failure ends its connection only.
    }
    stream.reset();
    done->store(true);
  });
  std::lock_guard<std::mutex> guard(lock);
  services.push_back(std::move(service));
}

/* Joins finished service threads (every one, after shutting its connection, when `all`). */
void AuthDaemon::State::ReapServices(bool all) {
  std::vector<ServiceThread> ended;
  {
    std::lock_guard<std::mutex> guard(lock);
    for (auto it = services.begin(); it != services.end();) {
      if (all || it->done->load()) {
        ended.push_back(std::move(*it));
        it = services.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (ServiceThread &service : ended) {
    if (service.socket >= 0) {
      ::shutdown(service.socket, SHUT_RDWR);  // ends a handler's wait on its stream
    }
    service.thread.join();
    if (service.socket >= 0) {
      ::close(service.socket);
    }
  }
}

void AuthDaemon::State::Serve() {
  while (!stop.load()) {
    int fd = AcceptWithin(listener, kPollSliceMs);
    if (fd < 0) {
      continue;
    }
    {
      std::lock_guard<std::mutex> guard(lock);
      dialogue = ::dup(fd);
    }
    try {
      ServeConnection(std::make_unique<HostStream>(fd, &stop));
    } catch (...) {
      // A connection the daemon cannot serve is closed; the daemon goes on.
    }
    std::lock_guard<std::mutex> guard(lock);
    if (dialogue >= 0) {
      ::close(dialogue);
      dialogue = -1;
    }
  }
}

AuthDaemon::AuthDaemon() : state_(std::make_unique<State>()) {}

AuthDaemon::~AuthDaemon() {
  Stop();
}

void AuthDaemon::Start(const std::string &address) {
  if (state_->thread.joinable()) {
    return;
  }
  state_->listener = ListenOnLoopback(address, "auth daemon", &state_->port);
  state_->stop = false;
  state_->thread = std::thread([this] { state_->Serve(); });
}

void AuthDaemon::Stop() {
  if (!state_->thread.joinable()) {
    return;
  }
  state_->stop = true;
  {
    // Ends a wait inside the dialogue's TLS, which the stop flag does not reach.
    std::lock_guard<std::mutex> guard(state_->lock);
    if (state_->dialogue >= 0) {
      ::shutdown(state_->dialogue, SHUT_RDWR);
    }
  }
  state_->thread.join();
  ::close(state_->listener);
  state_->listener = -1;
  state_->ReapServices(true);
}

int32_t AuthDaemon::GetPort() const {
  return state_->port;
}

#define AUTHD_LOCKED std::lock_guard<std::mutex> guard(state_->lock)

void AuthDaemon::SetTlsIdentity(const TlsIdentity *identity) {
  AUTHD_LOCKED;
  state_->identity = identity;
}

void AuthDaemon::SetServiceHandler(AuthDaemonServiceHandler handler) {
  AUTHD_LOCKED;
  state_->serviceHandler = std::move(handler);
}

void AuthDaemon::SetSessionIdCheck(std::function<bool(const std::string &sessionId)> check) {
  AUTHD_LOCKED;
  state_->sessionIdCheck = std::move(check);
}

void AuthDaemon::SetVersion(const std::string &version) {
  AUTHD_LOCKED;
  state_->version = version;
}
void AuthDaemon::SetGreetingExtra(const std::string &extra) {
  AUTHD_LOCKED;
  state_->greetingExtra = extra;
}
void AuthDaemon::SetBanner(bool supported, const std::string &extra) {
  AUTHD_LOCKED;
  state_->bannerSupported = supported;
  state_->bannerExtra = extra;
}
void AuthDaemon::SetThumbprint(const std::string &thumbprint) {
  AUTHD_LOCKED;
  state_->thumbprint = thumbprint;
}
void AuthDaemon::AddUser(const std::string &user, const std::string &password) {
  AUTHD_LOCKED;
  state_->users[user] = password;
}
void AuthDaemon::AddSessionId(const std::string &sessionId) {
  AUTHD_LOCKED;
  state_->sessionIds.insert(sessionId);
}
void AuthDaemon::SetTokenKey(const std::string &token) {
  AUTHD_LOCKED;
  state_->tokenKey = token;
}
void AuthDaemon::SetScrambleKey(const std::string &text, uint8_t constant) {
  AUTHD_LOCKED;
  state_->scrambleText = text;
  state_->scrambleConstant = constant;
}
void AuthDaemon::SetReply(const std::string &command, const std::vector<std::string> &lines) {
  AUTHD_LOCKED;
  state_->replies[command] = lines;
}
void AuthDaemon::InjectFault(const std::string &command, AuthDaemonFault fault) {
  AUTHD_LOCKED;
  state_->faults[command] = fault;
}
void AuthDaemon::SetProxyReply(const std::vector<std::string> &lines) {
  AUTHD_LOCKED;
  state_->proxyReply = lines;
}
void AuthDaemon::SetSlowReplyMs(uint32_t milliseconds) {
  AUTHD_LOCKED;
  state_->slowReplyMs = milliseconds;
}
void AuthDaemon::SetIdleTimeoutMs(uint32_t milliseconds) {
  AUTHD_LOCKED;
  state_->idleTimeoutMs = milliseconds;
}
std::vector<std::string> AuthDaemon::GetCalls() const {
  AUTHD_LOCKED;
  return state_->calls;
}
void AuthDaemon::ClearCalls() {
  AUTHD_LOCKED;
  state_->calls.clear();
}
int32_t AuthDaemon::GetHandOvers() const {
  AUTHD_LOCKED;
  return state_->handOvers;
}

#undef AUTHD_LOCKED

}  // namespace Testbed
