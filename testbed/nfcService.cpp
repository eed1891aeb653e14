/* The simulated NFC file service; see nfcService.h. */
#include "testbed/nfcService.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "nfclib/nfcCompress.h"
#include "nfclib/nfcGreeting.h"
#include "testbed/hostStream.h"
#include "win32/winCrtPoison.h"

namespace Testbed {

namespace {

namespace fs = std::filesystem;

/*
 * The control message as this host reads it: 264 bytes, little-endian, the type in bytes 0-3.
 * Written here from the wire format, not shared with the client, so that a misreading on one side
 * shows up as a failing exchange.
 */
constexpr size_t kMessageSize = 264;

enum MessageType : uint32_t {
  kHandshake = 0,
  kSessionEnd = 4,
  kPing = 8,
  kError = 20,
  kOpen = 21,
  kOpenReply = 22,
  kIo = 23,
  kClose = 24,
  kDdbList = 28,
  kDdbGet = 29,
  kDdbSet = 30,
  kCapability = 33,
  kDdbKeyRequest = 42,
  kCredentials = 43,
  kIoEx = 46,
  kVersion = 51,
};

constexpr size_t kGreetingOffset = 4;
constexpr size_t kGreetingSize = 128;
constexpr size_t kTokenOffset = 4;
constexpr size_t kTokenSize = 32;
constexpr size_t kReadHeaderSize = 24;

/* Error kinds of an error reply, and the codes this host gives in each. */
constexpr uint32_t kKindDiskLibrary = 0;
constexpr uint32_t kKindNfc = 1;
constexpr uint32_t kKindFileLibrary = 2;
constexpr uint32_t kKindUnknown = 7;

constexpr uint32_t kNfcHandshakeFailed = 1;
constexpr uint32_t kNfcInvalidRequest = 2;
constexpr uint32_t kNfcNoPermission = 11;
constexpr uint32_t kNfcFileMissing = 16;
constexpr uint32_t kNfcInvalidArgument = 19;
constexpr uint32_t kNfcNotSupported = 20;
constexpr uint32_t kNfcCompressionError = 21;

constexpr uint32_t kDiskReadOnly = 6;     // the disk library's RDONLY
constexpr uint32_t kDiskOutOfRange = 17;  // the disk library's OUTOFRANGE
constexpr uint32_t kFileError = 2;        // the file library's generic error
constexpr uint32_t kFileNoPermission = 7;

constexpr uint32_t kDiskOpenReadOnly = 0x4;
constexpr uint32_t kSectorSize = 512;

/* Caps of peer-given lengths, checked before anything is allocated. */
constexpr uint32_t kMaxNameLength = 4096;
constexpr uint32_t kMaxIoLength = 64u << 20;
constexpr uint32_t kMaxDdbRequest = 16u << 20;

constexpr uint32_t kIdleTimeoutMs = 120000;
constexpr uint32_t kPieceTimeoutMs = 30000;
constexpr uint32_t kPollSliceMs = 20;
constexpr uint32_t kMaxSlowReplyMs = 60000;
constexpr uint64_t kMaxRequestsPerSession = 1u << 24;
constexpr size_t kMaxRecordedTypes = 1u << 20;

class Message {
 public:
  explicit Message(uint32_t type = 0) { Put32(0, type); }

  uint32_t Type() const { return Get32(0); }
  uint8_t *Bytes() { return bytes_.data(); }
  const uint8_t *Bytes() const { return bytes_.data(); }

  void Put8(size_t offset, uint8_t value) { bytes_.at(offset) = value; }
  void Put32(size_t offset, uint32_t value) { PutLe(offset, value, 4); }
  void Put64(size_t offset, uint64_t value) { PutLe(offset, value, 8); }
  uint8_t Get8(size_t offset) const { return bytes_.at(offset); }
  uint16_t Get16(size_t offset) const { return static_cast<uint16_t>(GetLe(offset, 2)); }
  uint32_t Get32(size_t offset) const { return static_cast<uint32_t>(GetLe(offset, 4)); }
  uint64_t Get64(size_t offset) const { return GetLe(offset, 8); }

 private:
  void PutLe(size_t offset, uint64_t value, size_t width) {
    for (size_t i = 0; i < width; i++) {
      bytes_.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
    }
  }
  uint64_t GetLe(size_t offset, size_t width) const {
    uint64_t value = 0;
    for (size_t i = 0; i < width; i++) {
      value |= static_cast<uint64_t>(bytes_.at(offset + i)) << (8 * i);
    }
    return value;
  }
  std::array<uint8_t, kMessageSize> bytes_{};
};

void PutLe32(uint8_t *at, uint32_t value) {
  for (size_t i = 0; i < 4; i++) {
    at[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

using Greeting = std::array<uint8_t, kGreetingSize>;

Greeting MakeGreeting(const std::string &text) {
  Greeting greeting{};
  std::memcpy(greeting.data(), text.data(), std::min(text.size(), greeting.size()));
  return greeting;
}

/*
 * One reply: the message, the bulk bytes after it, and where an injected fault may act: the
 * length field an oversized announcement replaces (in the message, or in the bulk's read header)
 * and where read data starts in the bulk.
 */
struct Reply {
  Message message{kError};
  std::vector<uint8_t> bulk;
  std::optional<size_t> messageLengthField;
  std::optional<size_t> bulkLengthField;
  uint32_t requestedLength = 0;
  std::optional<size_t> readDataStart;
  bool endSession = false;
};

Reply ErrorReply(uint32_t kind, uint32_t code, const std::string &text, bool endSession = false) {
  Reply reply;
  reply.message = Message(kError);
  reply.message.Put32(4, kind);
  reply.message.Put32(8, code);
  reply.message.Put32(12, static_cast<uint32_t>(text.size() + 1));
  reply.bulk.assign(text.begin(), text.end());
  reply.bulk.push_back(0);
  reply.messageLengthField = 12;
  reply.endSession = endSession;
  return reply;
}

/* How a datastore path "[ds] dir/file" maps to a file under the datastore directory. */
enum class PathResult { kOk, kMalformed, kOutside };

PathResult ResolveDatastorePath(const std::string &root, const std::string &datastorePath,
                                std::string *file) {
  if (datastorePath.size() < 4 || datastorePath[0] != '[') {
    return PathResult::kMalformed;
  }
  size_t close = datastorePath.find(']');
  if (close == std::string::npos || close == 1) {
    return PathResult::kMalformed;
  }
  std::string datastore = datastorePath.substr(1, close - 1);
  std::string relative = datastorePath.substr(close + 1);
  relative.erase(0, relative.find_first_not_of(' '));
  if (relative.empty() || datastore.find_first_of("/\\") != std::string::npos || datastore == "." ||
      datastore == "..") {
    return PathResult::kMalformed;
  }
  std::replace(relative.begin(), relative.end(), '\\', '/');
  fs::path base = fs::path(root).lexically_normal();
  fs::path candidate = (base / datastore / relative).lexically_normal();
  std::error_code error;
  fs::path realBase = fs::weakly_canonical(base, error);
  if (error) {
    return PathResult::kOutside;
  }
  /* Through the real paths, so that neither ".." nor a symbolic link leads out. */
  fs::path realCandidate = fs::weakly_canonical(candidate, error);
  if (error || fs::path(relative).is_absolute()) {
    return PathResult::kOutside;
  }
  auto [baseEnd, candidateAt] =
      std::mismatch(realBase.begin(), realBase.end(), realCandidate.begin(), realCandidate.end());
  if (baseEnd != realBase.end() || candidateAt == realCandidate.end()) {
    return PathResult::kOutside;
  }
  *file = candidate.string();
  return PathResult::kOk;
}

/* A disk's database: "key = \"value\"" lines in the side file, in the order first set. */
using DdbEntries = std::vector<std::pair<std::string, std::string>>;

DdbEntries ReadDdb(const std::string &file) {
  DdbEntries entries;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (in && std::getline(in, line)) {
    size_t equals = line.find(" = \"");
    if (equals == std::string::npos || line.size() < equals + 5 || line.back() != '"') {
      continue;
    }
    entries.emplace_back(line.substr(0, equals), line.substr(equals + 4, line.size() - equals - 5));
  }
  return entries;
}

bool WriteDdb(const std::string &file, const DdbEntries &entries) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (const auto &[key, value] : entries) {
    out << key << " = \"" << value << "\"\n";
  }
  out.flush();
  return static_cast<bool>(out);
}

/* Keys are single words; values hold no line breaks, so one entry stays one line. */
bool DdbKeyValid(const std::string &key) {
  return !key.empty() && std::none_of(key.begin(), key.end(), [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == '=' || c == '"';
  });
}

bool DdbValueValid(const std::string &value) {
  return value.find_first_of("\r\n") == std::string::npos;
}

/* What the sessions of one service share. */
struct Shared {
  explicit Shared(std::string dir) : datastoreDir(std::move(dir)) {}

  /* A session being served, so that Stop can end it. */
  struct Active {
    int fd;
    std::atomic<bool> stop{false};
  };

  const std::string datastoreDir;
  mutable std::mutex lock;
  uint32_t version = 3;
  Greeting clientGreeting = MakeGreeting(kNfcDefaultClientGreeting);
  Greeting serverGreeting = MakeGreeting(kNfcDefaultServerGreeting);
  std::vector<NfcServiceFault> faults;
  uint32_t slowReplyMs = 50;
  std::deque<uint32_t> receivedTypes;  // the last kMaxRecordedTypes
  int32_t sessionCount = 0;
  std::set<Active *> active;
  /* Signalled when a session leaves `active`. */
  std::condition_variable ended;
  /* Guards the disk databases' side files across sessions. */
  std::mutex ddbLock;

  bool TakeFault(NfcServiceFault fault) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = std::find(faults.begin(), faults.end(), fault);
    if (it == faults.end()) {
      return false;
    }
    faults.erase(it);
    return true;
  }
};

/* One session on one stream: the request loop and the state of the open disk. */
class Session {
 public:
  Session(Shared &state, HostStream &stream, const NfcServeOptions &options,
          const std::atomic<bool> &stop)
      : state_(state), stream_(stream), options_(options), stop_(stop) {}

  void Run();

 private:
  bool NextMessage(Message *message);
  bool Send(Reply &reply);
  void SleepBounded(uint32_t milliseconds);
  /* The request's bulk length; false when it or another announced length breaks its cap. */
  bool PayloadLength(const Message &request, uint32_t *length, std::string *why) const;
  Reply Dispatch(const Message &request, const std::vector<uint8_t> &payload);
  Reply Greet(const Message &request);
  Reply Credentials(const Message &request);
  Reply Open(const Message &request, const std::vector<uint8_t> &payload);
  Reply Io(const Message &request, const std::vector<uint8_t> &payload);
  Reply IoEx(const Message &request, const std::vector<uint8_t> &payload);
  Reply Close();
  Reply DdbList();
  Reply DdbGet(const Message &request, const std::vector<uint8_t> &payload);
  Reply DdbSet(const std::vector<uint8_t> &payload);
  Reply Capability();
  Reply Version();
  /* Checks a transfer against the open disk; an error reply when it is refused. */
  std::optional<Reply> CheckTransfer(bool write, uint64_t offset, uint64_t length) const;
  bool ReadDisk(uint64_t offset, uint8_t *buffer, uint32_t length);
  bool WriteDisk(uint64_t offset, const uint8_t *data, uint32_t length);
  Reply ReadReply(Message message, uint64_t offset, uint32_t length, uint32_t compression);

  Shared &state_;
  HostStream &stream_;
  const NfcServeOptions &options_;
  const std::atomic<bool> &stop_;
  /* A direct session is greeted by the handshake; a daemon's first checks its credentials. */
  bool greeted_ = false;
  bool credentialsChecked_ = false;
  bool ended_ = false;
  std::unique_ptr<std::fstream> disk_;
  /* Read replies reuse their buffers: a fresh zero-filled megabyte per read halves the rate. */
  std::vector<uint8_t> readBuffer_;
  std::vector<uint8_t> packBuffer_;
  std::string diskFile_;
  uint64_t capacity_ = 0;
  bool readOnly_ = false;
};

void Session::SleepBounded(uint32_t milliseconds) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(std::min(milliseconds, kMaxSlowReplyMs));
  while (!stop_.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

/* The next message; pings are recorded and skipped, whenever they come. */
bool Session::NextMessage(Message *message) {
  while (true) {
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::milliseconds(kIdleTimeoutMs);
    while (!stream_.WaitReadable(kPollSliceMs)) {
      auto now = std::chrono::steady_clock::now();
      /* A wait that ends before its slice did not time out: the stream failed or was stopped. */
      if (stop_.load() || now >= deadline ||
          now - start < std::chrono::milliseconds(kPollSliceMs)) {
        return false;
      }
      start = now;
    }
    if (stop_.load() || !stream_.ReadExact(message->Bytes(), kMessageSize, kPieceTimeoutMs)) {
      return false;
    }
    {
      std::lock_guard<std::mutex> guard(state_.lock);
      if (state_.receivedTypes.size() == kMaxRecordedTypes) {
        state_.receivedTypes.pop_front();  // a long-running host keeps a bounded record
      }
      state_.receivedTypes.push_back(message->Type());
    }
    if (message->Type() != kPing) {
      return true;
    }
  }
}

bool Session::Send(Reply &reply) {
  if (reply.endSession) {
    ended_ = true;
  }
  if (state_.TakeFault(NfcServiceFault::SlowReply)) {
    uint32_t slow;
    {
      std::lock_guard<std::mutex> guard(state_.lock);
      slow = state_.slowReplyMs;
    }
    SleepBounded(slow);
  }
  if (state_.TakeFault(NfcServiceFault::DropMidMessage)) {
    stream_.Write(reply.message.Bytes(), kMessageSize / 2);
    stream_.Shutdown();
    return false;
  }
  bool hasLength = reply.messageLengthField.has_value() || reply.bulkLengthField.has_value();
  if (hasLength && state_.TakeFault(NfcServiceFault::OversizedLength)) {
    /* The announcement alone: the client must refuse it before reading on. */
    size_t keep = 0;
    if (reply.bulkLengthField) {
      uint64_t far = static_cast<uint64_t>(reply.requestedLength) + (1u << 30);
      PutLe32(reply.bulk.data() + *reply.bulkLengthField,
              static_cast<uint32_t>(std::min<uint64_t>(far, UINT32_MAX)));
      keep = kReadHeaderSize;
    } else {
      reply.message.Put32(*reply.messageLengthField, UINT32_MAX);
    }
    stream_.Write(reply.message.Bytes(), kMessageSize);
    stream_.Write(reply.bulk.data(), keep);
    stream_.Shutdown();
    return false;
  }
  size_t bulkLength = reply.bulk.size();
  bool cut = reply.readDataStart && state_.TakeFault(NfcServiceFault::ShortWrite);
  if (cut) {
    bulkLength = *reply.readDataStart + (reply.bulk.size() - *reply.readDataStart) / 2;
  }
  if (!stream_.Write(reply.message.Bytes(), kMessageSize) ||
      !stream_.Write(reply.bulk.data(), bulkLength)) {
    return false;
  }
  if (cut) {
    stream_.Shutdown();
    return false;
  }
  return true;
}

bool Session::PayloadLength(const Message &request, uint32_t *length, std::string *why) const {
  uint64_t cap = 0;
  *length = 0;
  switch (request.Type()) {
    case kOpen:
      *length = request.Get32(4);
      cap = kMaxNameLength;
      break;
    case kIo:
      /* A read's length is checked too: the reply buffer is allocated from it. */
      if (request.Get8(4) == 0 && request.Get32(16) > kMaxIoLength) {
        *why = "The read's length is too large";
        return false;
      }
      *length = request.Get8(4) != 0 ? request.Get32(16) : 0;
      cap = kMaxIoLength;
      break;
    case kIoEx:
      if (request.Get8(4) == 0 && request.Get32(20) > kMaxIoLength) {
        *why = "The read's length is too large";
        return false;
      }
      if (request.Get8(4) != 0) {
        bool overflow = false;
        uint32_t uncompressed = request.Get32(24);
        if (uncompressed > kMaxIoLength) {
          *why = "The write's uncompressed length is too large";
          return false;
        }
        *length = request.Get32(20);
        cap = std::max(uncompressed,
                       NfcFssrvrCompressOutputMaxSize(request.Get32(8), uncompressed, &overflow));
      }
      break;
    case kDdbGet:
    case kDdbKeyRequest:
    case kDdbSet:
      *length = request.Get32(4);
      cap = kMaxDdbRequest;
      break;
    default:
      break;
  }
  if (*length > cap) {
    *why = "The request's length is too large";
    return false;
  }
  return true;
}

void Session::Run() {
  greeted_ = options_.greeted;
  credentialsChecked_ = !options_.greeted || options_.thumbprintToken.empty();
  Message request;
  for (uint64_t count = 0; !ended_ && count < kMaxRequestsPerSession; count++) {
    if (!NextMessage(&request)) {
      return;
    }
    if (request.Type() == kSessionEnd) {
      return;
    }
    uint32_t length = 0;
    std::string why;
    if (!PayloadLength(request, &length, &why)) {
      Reply refusal = ErrorReply(kKindNfc, kNfcInvalidArgument, why, true);
      Send(refusal);
      return;
    }
    std::vector<uint8_t> payload(length);
    if (length > 0 && !stream_.ReadExact(payload.data(), length, kPieceTimeoutMs)) {
      return;
    }
    Reply reply;
    if (greeted_ && credentialsChecked_ && state_.TakeFault(NfcServiceFault::UnknownErrorKind)) {
      reply = ErrorReply(kKindUnknown, 1, "Refused with an error of no known kind");
    } else {
      reply = Dispatch(request, payload);
    }
    if (request.Type() == kCredentials && !reply.endSession) {
      continue;  // the credentials message has no reply of its own
    }
    if (!Send(reply)) {
      return;
    }
    if (reply.readDataStart) {
      readBuffer_ = std::move(reply.bulk);
    }
  }
}

Reply Session::Dispatch(const Message &request, const std::vector<uint8_t> &payload) {
  if (!greeted_) {
    return Greet(request);
  }
  if (!credentialsChecked_ || request.Type() == kCredentials) {
    return Credentials(request);
  }
  switch (request.Type()) {
    case kCapability:
      return Capability();
    case kVersion:
      return Version();
    case kOpen:
      return Open(request, payload);
    case kIo:
      return Io(request, payload);
    case kIoEx:
      return IoEx(request, payload);
    case kClose:
      return Close();
    case kDdbList:
      return DdbList();
    case kDdbGet:
    case kDdbKeyRequest:
      return DdbGet(request, payload);
    case kDdbSet:
      return DdbSet(payload);
    default:
      return ErrorReply(kKindNfc, kNfcInvalidRequest,
                        "Unexpected message " + std::to_string(request.Type()), true);
  }
}

Reply Session::Greet(const Message &request) {
  Greeting expected;
  Greeting answer;
  {
    std::lock_guard<std::mutex> guard(state_.lock);
    expected = state_.clientGreeting;
    answer = state_.serverGreeting;
  }
  if (request.Type() != kHandshake ||
      std::memcmp(request.Bytes() + kGreetingOffset, expected.data(), kGreetingSize) != 0) {
    return ErrorReply(kKindNfc, kNfcHandshakeFailed, "The handshake failed", true);
  }
  greeted_ = true;
  Reply reply;
  reply.message = Message(kHandshake);
  std::memcpy(reply.message.Bytes() + kGreetingOffset, answer.data(), kGreetingSize);
  return reply;
}

Reply Session::Credentials(const Message &request) {
  const char *field = reinterpret_cast<const char *>(request.Bytes() + kTokenOffset);
  std::string token(field, strnlen(field, kTokenSize));
  if (request.Type() != kCredentials || credentialsChecked_ || token != options_.thumbprintToken) {
    return ErrorReply(kKindNfc, kNfcNoPermission, "The client's credentials were not accepted",
                      true);
  }
  credentialsChecked_ = true;
  return Reply();
}

Reply Session::Capability() {
  uint32_t version;
  {
    std::lock_guard<std::mutex> guard(state_.lock);
    version = state_.version;
  }
  Reply reply;
  reply.message = Message(kCapability);
  reply.message.Put8(16, version != 0 ? 1 : 0);
  return reply;
}

Reply Session::Version() {
  uint32_t version;
  {
    std::lock_guard<std::mutex> guard(state_.lock);
    version = state_.version;
  }
  if (version == 0) {
    return ErrorReply(kKindNfc, kNfcNotSupported, "The version message is not supported");
  }
  Reply reply;
  reply.message = Message(kVersion);
  reply.message.Put32(4, version);
  return reply;
}

Reply Session::Open(const Message &request, const std::vector<uint8_t> &payload) {
  if (payload.empty() || std::find(payload.begin(), payload.end(), 0) != payload.end() - 1) {
    return ErrorReply(kKindNfc, kNfcInvalidArgument, "The name is not one terminated text", true);
  }
  std::string name(reinterpret_cast<const char *>(payload.data()));
  if (request.Get8(16) != 0) {
    return ErrorReply(kKindNfc, kNfcNotSupported, "Only disks are served here");
  }
  if (disk_) {
    return ErrorReply(kKindNfc, kNfcInvalidRequest, "A disk is open already");
  }
  std::string file;
  switch (ResolveDatastorePath(state_.datastoreDir, name, &file)) {
    case PathResult::kMalformed:
      return ErrorReply(kKindNfc, kNfcInvalidArgument, "Not a datastore path: " + name);
    case PathResult::kOutside:
      return ErrorReply(kKindNfc, kNfcNoPermission, "The path leaves the datastore: " + name);
    case PathResult::kOk:
      break;
  }
  std::error_code error;
  fs::file_status status = fs::status(file, error);
  if (!fs::exists(status)) {
    return ErrorReply(kKindNfc, kNfcFileMissing, "No file exists for given path");
  }
  if (!fs::is_regular_file(status)) {
    return ErrorReply(kKindFileLibrary, kFileError, "Not a disk file: " + name);
  }
  uint32_t flags = request.Get32(8);
  bool readOnly = (flags & kDiskOpenReadOnly) != 0;
  std::ios::openmode mode =
      std::ios::binary | std::ios::in | (readOnly ? std::ios::openmode{} : std::ios::out);
  auto disk = std::make_unique<std::fstream>(file, mode);
  uint64_t capacity = fs::file_size(file, error);
  if (!*disk || error) {
    return ErrorReply(kKindFileLibrary, kFileNoPermission, "Cannot open " + name);
  }
  disk_ = std::move(disk);
  diskFile_ = file;
  capacity_ = capacity;
  readOnly_ = readOnly;
  /*
   * A geometry of the classic translations, 64 x 32 below 1 GiB and 255 x 63 above; a disk
   * smaller than one cylinder of those gets one head, so that the geometry never exceeds it.
   */
  uint64_t total = capacity / kSectorSize;
  uint32_t heads = capacity < (1ull << 30) ? 64 : 255;
  uint32_t sectors = capacity < (1ull << 30) ? 32 : 63;
  uint64_t cylinders = total / (heads * sectors);
  if (cylinders == 0) {
    heads = 1;
    sectors = static_cast<uint32_t>(std::clamp<uint64_t>(total, 1, 63));
    cylinders = total / sectors;
  }
  Reply reply;
  reply.message = Message(kOpenReply);
  reply.message.Put64(4, capacity);
  reply.message.Put32(12, kSectorSize);
  reply.message.Put32(16, static_cast<uint32_t>(std::min<uint64_t>(cylinders, UINT32_MAX)));
  reply.message.Put32(20, heads);
  reply.message.Put32(24, sectors);
  return reply;
}

std::optional<Reply> Session::CheckTransfer(bool write, uint64_t offset, uint64_t length) const {
  if (!disk_) {
    return ErrorReply(kKindNfc, kNfcInvalidRequest, "No disk is open");
  }
  if (offset > capacity_ || length > capacity_ - offset) {
    return ErrorReply(kKindDiskLibrary, kDiskOutOfRange,
                      "The request lies beyond the end of the disk");
  }
  if (write && readOnly_) {
    return ErrorReply(kKindDiskLibrary, kDiskReadOnly, "The disk is open read-only");
  }
  return std::nullopt;
}

bool Session::ReadDisk(uint64_t offset, uint8_t *buffer, uint32_t length) {
  disk_->clear();
  disk_->seekg(static_cast<std::streamoff>(offset));
  disk_->read(reinterpret_cast<char *>(buffer), length);
  return disk_->gcount() == static_cast<std::streamsize>(length);
}

bool Session::WriteDisk(uint64_t offset, const uint8_t *data, uint32_t length) {
  disk_->clear();
  disk_->seekp(static_cast<std::streamoff>(offset));
  disk_->write(reinterpret_cast<const char *>(data), length);
  disk_->flush();
  return static_cast<bool>(*disk_);
}

/* A read's reply: for an extended read the read header, compressed data when that is shorter. */
Reply Session::ReadReply(Message message, uint64_t offset, uint32_t length, uint32_t compression) {
  /* The data is read in place behind an extended read's header, so the raw form is not copied. */
  size_t header = message.Type() == kIoEx ? kReadHeaderSize : 0;
  Reply reply;
  reply.message = message;
  reply.requestedLength = length;
  reply.readDataStart = header;
  reply.bulk.swap(readBuffer_);
  reply.bulk.resize(header + length);
  if (!ReadDisk(offset, reply.bulk.data() + header, length)) {
    return ErrorReply(kKindFileLibrary, kFileError, "The disk file cannot be read");
  }
  if (header == 0) {
    return reply;
  }
  uint32_t bodySize = length;
  if (compression != 0 && length > 0) {
    bool overflow = false;
    std::vector<uint8_t> &packed = packBuffer_;
    packed.resize(NfcFssrvrCompressOutputMaxSize(compression, length, &overflow));
    uint32_t packedSize = 0;
    if (!overflow &&
        NfcFssrvrCompress(compression, reply.bulk.data() + header, length, packed.data(),
                          static_cast<uint32_t>(packed.size()), &packedSize) &&
        packedSize < length) {
      std::copy(packed.begin(), packed.begin() + packedSize, reply.bulk.begin() + header);
      reply.bulk.resize(header + packedSize);
      bodySize = packedSize;
    } else {
      compression = 0;  // it would not be smaller: the data goes as it is
    }
  } else {
    compression = 0;
  }
  PutLe32(reply.bulk.data() + 4, compression);
  PutLe32(reply.bulk.data() + 16, bodySize);
  reply.bulkLengthField = 16;
  return reply;
}

Reply Session::Io(const Message &request, const std::vector<uint8_t> &payload) {
  bool write = request.Get8(4) != 0;
  uint64_t offset = request.Get64(8);
  uint32_t length = request.Get32(16);
  if (auto refused = CheckTransfer(write, offset, length)) {
    return *refused;
  }
  Message message(kIo);
  message.Put8(4, write ? 1 : 0);
  message.Put64(8, offset);
  message.Put32(16, length);
  if (!write) {
    return ReadReply(message, offset, length, 0);
  }
  if (!WriteDisk(offset, payload.data(), length)) {
    return ErrorReply(kKindFileLibrary, kFileError, "The disk file cannot be written");
  }
  Reply reply;
  reply.message = message;
  return reply;
}

Reply Session::IoEx(const Message &request, const std::vector<uint8_t> &payload) {
  bool write = request.Get8(4) != 0;
  uint32_t compression = request.Get32(8);
  uint64_t offset = request.Get64(12);
  uint32_t dataLength = request.Get32(20);
  uint32_t uncompressed = request.Get32(24);
  if (compression > NFC_COMPRESSION_SKIPZ) {
    return ErrorReply(kKindNfc, kNfcNotSupported,
                      "Unknown compression type " + std::to_string(compression));
  }
  if (!write) {
    if (auto refused = CheckTransfer(false, offset, dataLength)) {
      return *refused;
    }
    return ReadReply(Message(kIoEx), offset, dataLength, compression);
  }
  if (auto refused = CheckTransfer(true, offset, uncompressed)) {
    return *refused;
  }
  std::vector<uint8_t> expanded;
  const uint8_t *data = payload.data();
  if (compression == 0) {
    if (dataLength != uncompressed) {
      return ErrorReply(kKindNfc, kNfcInvalidArgument,
                        "Uncompressed data whose length is not the write's length");
    }
  } else {
    expanded.resize(uncompressed);
    uint32_t produced = 0;
    if (!NfcFssrvrDecompress(compression, payload.data(), dataLength, expanded.data(), uncompressed,
                             &produced) ||
        produced != uncompressed) {
      return ErrorReply(kKindNfc, kNfcCompressionError, "The write's data does not decompress");
    }
    data = expanded.data();
  }
  if (!WriteDisk(offset, data, uncompressed)) {
    return ErrorReply(kKindFileLibrary, kFileError, "The disk file cannot be written");
  }
  Reply reply;
  reply.message = Message(kIoEx);
  return reply;
}

Reply Session::Close() {
  disk_.reset();
  diskFile_.clear();
  capacity_ = 0;
  Reply reply;
  reply.message = Message(kClose);
  return reply;
}

Reply Session::DdbList() {
  if (!disk_) {
    return ErrorReply(kKindNfc, kNfcInvalidRequest, "No disk is open");
  }
  DdbEntries entries;
  {
    std::lock_guard<std::mutex> guard(state_.ddbLock);
    entries = ReadDdb(diskFile_ + ".ddb");
  }
  Reply reply;
  reply.message = Message(kDdbList);
  for (const auto &entry : entries) {
    reply.bulk.insert(reply.bulk.end(), entry.first.begin(), entry.first.end());
    reply.bulk.push_back(0);
  }
  reply.message.Put32(4, static_cast<uint32_t>(reply.bulk.size()));
  reply.messageLengthField = 4;
  return reply;
}

Reply Session::DdbGet(const Message &request, const std::vector<uint8_t> &payload) {
  if (payload.empty() || payload.back() != 0 ||
      std::find(payload.begin(), payload.end(), 0) != payload.end() - 1) {
    return ErrorReply(kKindNfc, kNfcInvalidArgument, "The key is not one terminated text");
  }
  if (!disk_) {
    return ErrorReply(kKindNfc, kNfcInvalidRequest, "No disk is open");
  }
  std::string key(reinterpret_cast<const char *>(payload.data()));
  DdbEntries entries;
  {
    std::lock_guard<std::mutex> guard(state_.ddbLock);
    entries = ReadDdb(diskFile_ + ".ddb");
  }
  Reply reply;
  reply.message = Message(request.Type());
  for (const auto &[name, value] : entries) {
    if (name == key) {
      reply.bulk.assign(value.begin(), value.end());
      reply.bulk.push_back(0);
      break;
    }
  }
  reply.message.Put32(4, static_cast<uint32_t>(reply.bulk.size()));
  reply.messageLengthField = 4;
  return reply;
}

Reply Session::DdbSet(const std::vector<uint8_t> &payload) {
  auto firstNul = std::find(payload.begin(), payload.end(), 0);
  if (payload.empty() || payload.back() != 0 || firstNul == payload.end() - 1 ||
      std::find(firstNul + 1, payload.end(), 0) != payload.end() - 1) {
    return ErrorReply(kKindNfc, kNfcInvalidArgument, "Not a key and a value");
  }
  if (!disk_) {
    return ErrorReply(kKindNfc, kNfcInvalidRequest, "No disk is open");
  }
  std::string key(payload.begin(), firstNul);
  std::string value(firstNul + 1, payload.end() - 1);
  if (!DdbKeyValid(key) || !DdbValueValid(value)) {
    return ErrorReply(kKindNfc, kNfcInvalidArgument, "The key or value cannot be stored");
  }
  {
    std::lock_guard<std::mutex> guard(state_.ddbLock);
    std::string file = diskFile_ + ".ddb";
    DdbEntries entries = ReadDdb(file);
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&key](const auto &entry) { return entry.first == key; });
    if (it != entries.end()) {
      it->second = value;
    } else {
      entries.emplace_back(key, value);
    }
    if (!WriteDdb(file, entries)) {
      return ErrorReply(kKindFileLibrary, kFileError, "The disk database cannot be written");
    }
  }
  Reply reply;
  reply.message = Message(kDdbSet);
  return reply;
}

}  // namespace

struct NfcService::State {
  explicit State(std::string dir) : shared(std::move(dir)) {}
  Shared shared;
};

NfcService::NfcService(const std::string &datastoreDir)
    : state_(std::make_unique<State>(datastoreDir)) {}

NfcService::~NfcService() {
  Stop();
  /* A session on another thread still uses the state until it leaves. */
  std::unique_lock<std::mutex> guard(state_->shared.lock);
  state_->shared.ended.wait(guard, [this] { return state_->shared.active.empty(); });
}

void NfcService::Serve(HostStream &stream, const NfcServeOptions &options) {
  Shared::Active active{stream.GetFd()};
  {
    std::lock_guard<std::mutex> guard(state_->shared.lock);
    state_->shared.sessionCount++;
    state_->shared.active.insert(&active);
  }
  /* Replies go out as they are written: a reply's message and its data are two writes. */
  int on = 1;
  ::setsockopt(stream.GetFd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  try {
    Session(state_->shared, stream, options, active.stop).Run();
  } catch (const std::exception &) {
    // A session the host cannot go on with (out of memory, say) ends; the service goes on.
  }
  /* The peer sees the end now, whoever else still holds the socket. */
  stream.Shutdown();
  std::lock_guard<std::mutex> guard(state_->shared.lock);
  state_->shared.active.erase(&active);
  state_->shared.ended.notify_all();
}

void NfcService::Stop() {
  std::lock_guard<std::mutex> guard(state_->shared.lock);
  for (Shared::Active *active : state_->shared.active) {
    active->stop = true;
    /* Unblocks a read or write in progress; the session's thread sees the stream fail. */
    ::shutdown(active->fd, SHUT_RDWR);
  }
}

void NfcService::SetVersion(uint32_t version) {
  std::lock_guard<std::mutex> guard(state_->shared.lock);
  state_->shared.version = version;
}

void NfcService::SetGreetings(const std::string &clientText, const std::string &serverText) {
  std::lock_guard<std::mutex> guard(state_->shared.lock);
  state_->shared.clientGreeting = MakeGreeting(clientText);
  state_->shared.serverGreeting = MakeGreeting(serverText);
}

void NfcService::InjectFault(NfcServiceFault fault) {
  std::lock_guard<std::mutex> guard(state_->shared.lock);
  state_->shared.faults.push_back(fault);
}

void NfcService::SetSlowReplyMs(uint32_t milliseconds) {
  std::lock_guard<std::mutex> guard(state_->shared.lock);
  state_->shared.slowReplyMs = milliseconds;
}

std::string NfcService::GetDiskFile(const std::string &datastorePath) const {
  std::string file;
  if (ResolveDatastorePath(state_->shared.datastoreDir, datastorePath, &file) != PathResult::kOk) {
    return "";
  }
  return file;
}

std::vector<uint32_t> NfcService::GetReceivedTypes() const {
  std::lock_guard<std::mutex> guard(state_->shared.lock);
  return {state_->shared.receivedTypes.begin(), state_->shared.receivedTypes.end()};
}

void NfcService::ClearReceivedTypes() {
  std::lock_guard<std::mutex> guard(state_->shared.lock);
  state_->shared.receivedTypes.clear();
}

int32_t NfcService::GetSessionCount() const {
  std::lock_guard<std::mutex> guard(state_->shared.lock);
  return state_->shared.sessionCount;
}

int32_t NfcService::GetOpenSessions() const {
  std::lock_guard<std::mutex> guard(state_->shared.lock);
  return static_cast<int32_t>(state_->shared.active.size());
}

}  // namespace Testbed
