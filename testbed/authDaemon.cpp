/* The simulated authentication daemon; see authDaemon.h. */
#include "testbed/authDaemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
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
#include "testbed/loopbackListener.h"
#include "misc/base64.h"
#include "win32/winCrtPoison.h"

namespace Testbed {

namespace {

constexpr int kMaxCommandsPerConnection = 64;
constexpr size_t kMaxLine = 4096;
constexpr int kPollSliceMs = 10;

}  // namespace

struct AuthDaemon::State {
  mutable std::mutex lock;
  std::string version = "1.10";
  std::string greetingExtra;
  bool bannerSupported = true;
  std::string bannerExtra;
  std::string thumbprint = "AA:BB:CC";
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

  int listener = -1;
  int32_t port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;

  void Serve();
  void ServeConnection(int fd);
  bool WaitReadable(int fd, uint32_t timeoutMs);
  bool ReadLine(int fd, std::string *line);
  bool Reply(int fd, const std::string &command, std::vector<std::string> lines);
  bool CheckXpas(const std::string &user, const std::string &scrambled);
  void SleepBounded(uint32_t milliseconds);
};

bool AuthDaemon::State::WaitReadable(int fd, uint32_t timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!stop.load()) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, kPollSliceMs) > 0) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
  }
  return false;
}

void AuthDaemon::State::SleepBounded(uint32_t milliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool AuthDaemon::State::ReadLine(int fd, std::string *line) {
  line->clear();
  uint32_t idle;
  {
    std::lock_guard<std::mutex> guard(lock);
    idle = idleTimeoutMs;
  }
  while (line->size() < kMaxLine) {
    if (!WaitReadable(fd, idle)) {
      return false;
    }
    char byte;
    if (::recv(fd, &byte, 1, 0) != 1) {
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

static bool SendAll(int fd, const std::string &data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

/* Sends a reply, or the fault injected for it; false when the connection must end. */
bool AuthDaemon::State::Reply(int fd, const std::string &command, std::vector<std::string> lines) {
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
      case AuthDaemonFault::DropMidReply:
        SendAll(fd, lines.empty() ? std::string("2") : lines[0].substr(0, lines[0].size() / 2));
        return false;
      case AuthDaemonFault::MalformedLine:
        return SendAll(fd, "garbage line\r\n");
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
  return SendAll(fd, data);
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

void AuthDaemon::State::ServeConnection(int fd) {
  std::string prefix;
  std::string greetingExtra;
  std::vector<std::string> proxyLines;
  {
    std::lock_guard<std::mutex> guard(lock);
    prefix = "220 Orbalt Authentication Daemon Version " + version;
    greetingExtra = this->greetingExtra;
    proxyLines = proxyReply;
  }
  if (!proxyLines.empty()) {
    std::string request;
    for (int i = 0; i < kMaxCommandsPerConnection && ReadLine(fd, &request) && !request.empty();
         i++) {
      std::lock_guard<std::mutex> guard(lock);
      calls.push_back(request);
    }
    std::string data;
    for (const std::string &line : proxyLines) {
      data += line + "\r\n";
    }
    if (!SendAll(fd, data)) {
      return;
    }
  }
  if (!Reply(fd, "", {prefix + greetingExtra})) {
    return;
  }
  std::string user;
  bool loggedIn = false;
  bool awaitingPassword = false;
  std::string sessionId;
  std::string line;
  for (int i = 0; i < kMaxCommandsPerConnection && ReadLine(fd, &line); i++) {
    {
      std::lock_guard<std::mutex> guard(lock);
      calls.push_back(line);
    }
    size_t space = line.find(' ');
    if (space == std::string::npos) {
      if (!Reply(fd, line, {"500 Unknown command"})) {
        return;
      }
      continue;
    }
    std::string word = line.substr(0, space);
    std::string argument = line.substr(space + 1);
    std::vector<std::string> reply;
    bool handOver = false;
    bool bannerOn;
    std::string bannerText;
    std::string thumb;
    std::string password;
    bool knownUser;
    bool knownSession;
    std::string token;
    {
      std::lock_guard<std::mutex> guard(lock);
      bannerOn = bannerSupported;
      bannerText = prefix + bannerExtra;
      thumb = thumbprint;
      auto it = users.find(user);
      knownUser = it != users.end();
      password = knownUser ? it->second : std::string();
      knownSession = sessionIds.count(sessionId) != 0;
      token = tokenKey;
    }
    if (word == "BANNER") {
      reply = {bannerOn ? bannerText : "500 Unknown command"};
    } else if (word == "THUMBPRINT") {
      reply = {"200 " + thumb};
    } else if (word == "USER") {
      user = argument;
      awaitingPassword = true;
      loggedIn = false;
      reply = {"331 Password required for " + user + "."};
    } else if (word == "PASS" || word == "XPAS") {
      bool good = false;
      if (awaitingPassword && knownUser) {
        if (word == "XPAS") {
          good = CheckXpas(user, argument);
        } else {
          good = password == argument;
        }
      }
      awaitingPassword = false;
      loggedIn = good;
      reply = {good ? "230 User " + user + " logged in." : "530 Login incorrect."};
    } else if (word == "TOKENKEY") {
      loggedIn = !token.empty() && argument == token;
      reply = {loggedIn ? "230 Token accepted." : "530 Login incorrect."};
    } else if (word == "SESSION") {
      // No reply: the session id is judged with the PROXY command.
      sessionId = argument;
      continue;
    } else if (word == "GLOBAL" || word.rfind("CONNECT", 0) == 0) {
      handOver = loggedIn;
      reply = {loggedIn ? "200 Connect " + argument : "550 Not logged in."};
    } else if (word == "PROXY") {
      handOver = knownSession || loggedIn;
      reply = {handOver ? "200 Connect " + argument : "550 Session not valid."};
    } else {
      reply = {"500 Unknown command"};
    }
    if (!Reply(fd, word, reply)) {
      return;
    }
    if (handOver) {
      {
        std::lock_guard<std::mutex> guard(lock);
        handOvers++;
      }
      // The service owns the connection now; drop what comes until the peer closes.
      std::string rest;
      for (int j = 0; j < kMaxCommandsPerConnection && ReadLine(fd, &rest); j++) {
      }
      return;
    }
  }
}

void AuthDaemon::State::Serve() {
  while (!stop.load()) {
    pollfd p = {listener, POLLIN, 0};
    if (::poll(&p, 1, kPollSliceMs) <= 0) {
      continue;
    }
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) {
      continue;
    }
    ServeConnection(fd);
    ::close(fd);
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
  state_->thread.join();
  ::close(state_->listener);
  state_->listener = -1;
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
