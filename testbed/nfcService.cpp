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
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "kestor/kestor.h"
#include "kestor/kestorDB.h"
#include "kestor/kestorError.h"
#include "kestor/kestorOpenFlags.h"
#include "nfclib/nfcCompress.h"
#include "nfclib/nfcGreeting.h"
#include "public/memaligned.h"
#include "testbed/hostStream.h"
#include "testbed/streamSender.h"
#include "testbed/wireBytes.h"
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
  kOpenAsync = 52,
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

/*
 * The asynchronous stream that follows the reply to type 52: frames of a 16-byte header {u32
 * magic, u32 type, u32 body size, u32 operation id} and a body, then the bytes the body announces.
 * Replies carry their request's operation id and, but for errors (1) and progress (15), its type.
 */
constexpr uint32_t kAioMagic = 0xA100DA7A;
constexpr size_t kAioHeaderSize = 16;
constexpr uint32_t kAioMaxBody = 64;

enum AioType : uint32_t {
  kAioError = 1,
  kAioOpenSession = 2,
  kAioCloseSession = 3,
  kAioOpenFile = 4,
  kAioCloseFile = 5,
  kAioIo = 7,
  kAioDdbSet = 10,
  kAioDdbGet = 11,
  kAioDdbList = 14,
  kAioCancel = 15,  // as a reply: progress
  kAioInjectError = 17,
};

constexpr uint32_t kAioOpenBody = 52;
constexpr uint32_t kAioIoBody = 44;
constexpr uint32_t kAioIoRead = 0x1;
constexpr uint32_t kAioIoSync = 0x2;
constexpr uint32_t kAioDiskOpenType = 2;
/* Reads are answered in pieces of at most this much, the last piece first. */
constexpr uint32_t kAioReadPiece = 16384;
/* Replies are held back (and then sent newest first) while requests keep coming, up to this many
 * or until the reads among them carry this much data: a host streams large reads as it has them,
 * since a reader waiting for the first of several held megabytes leaves the connection idle. */
constexpr size_t kAioHeldReplies = 8;
constexpr uint64_t kAioHeldData = uint64_t{1} << 20;
/* The NFC codes an error of the disk library or the file library travels under. */
constexpr uint32_t kNfcKestorError = 10;
constexpr uint32_t kNfcFileError = 4;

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
  /* at() checks the field's last byte, so no field passes the message. */
  void PutLe(size_t offset, uint64_t value, size_t width) {
    (void)bytes_.at(offset + width - 1);
    Testbed::PutLe(bytes_.data() + offset, value, width);
  }
  uint64_t GetLe(size_t offset, size_t width) const {
    (void)bytes_.at(offset + width - 1);
    return Testbed::GetLe(bytes_.data() + offset, width);
  }
  std::array<uint8_t, kMessageSize> bytes_{};
};

void PutLe32(uint8_t *at, uint32_t value) {
  PutLe(at, value, 4);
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

/* Keys are single words; values hold no line breaks, so one entry stays one line. */
bool DdbKeyValid(const std::string &key) {
  return !key.empty() && std::none_of(key.begin(), key.end(), [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == '=' || c == '"';
  });
}

bool DdbValueValid(const std::string &value) {
  return value.find_first_of("\r\n") == std::string::npos;
}

/* Closes a disk and gives back the start of the disk library that its open took. */
struct DiskCloser {
  void operator()(KestorHandle *handle) const {
    Kestor_CloseHandle(handle);
    Kestor_Exit();
  }
};

/*
 * Sector-aligned memory that only grows. The disk library reads an unbuffered disk in place only
 * into aligned memory; any other buffer costs it a fresh bounce buffer and a copy per read.
 */
class SectorBuffer {
 public:
  /* At least `size` bytes; what an earlier call returned is gone when this one grows. */
  uint8_t *Get(size_t size) {
    if (size > size_ || !data_) {
      data_.reset(static_cast<uint8_t *>(Aligned_Malloc(std::max<size_t>(size, 1), kAlignment)));
      if (!data_) {
        throw std::bad_alloc();
      }
      size_ = size;
    }
    return data_.get();
  }
  /* Whether the library reads into the memory in place. */
  static bool InPlace(const void *data) {
    return reinterpret_cast<uintptr_t>(data) % kSectorSize == 0;
  }

 private:
  static constexpr size_t kAlignment = 4096;
  struct Free {
    void operator()(uint8_t *data) const { Aligned_Free(data); }
  };
  std::unique_ptr<uint8_t, Free> data_;
  size_t size_ = 0;
};

/* Buffers lent to replies until they are sent, then kept for the next ones: a fresh zero-filled
 * megabyte per read halves the rate. It outlives every buffer it lent. */
class BufferPool {
 public:
  std::shared_ptr<uint8_t> Get(size_t size) {
    std::unique_ptr<SectorBuffer> buffer;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (!spare_.empty()) {
        buffer = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (!buffer) {
      buffer = std::make_unique<SectorBuffer>();
    }
    uint8_t *data = buffer->Get(size);
    SectorBuffer *lent = buffer.release();
    return std::shared_ptr<uint8_t>(data, [this, lent](uint8_t *) { Put(lent); });
  }

 private:
  static constexpr size_t kMaxSpare = 32;
  void Put(SectorBuffer *buffer) {
    std::unique_ptr<SectorBuffer> owned(buffer);
    std::lock_guard<std::mutex> guard(lock_);
    if (spare_.size() < kMaxSpare) {
      spare_.push_back(std::move(owned));
    }
  }
  std::mutex lock_;
  std::vector<std::unique_ptr<SectorBuffer>> spare_;
};

/* An open disk: the disk library's handle, its capacity in bytes, whether it is open read-only,
 * the aligned sectors that reads into other memory go through, and the store that holds its
 * bytes when its extents do not. */
struct DiskFile {
  std::unique_ptr<KestorHandle, DiskCloser> handle;
  uint64_t capacity = 0;
  bool readOnly = false;
  SectorBuffer sectors;
  std::unique_ptr<DiskStore> store;
};

/* A refusal of the disk library: its error and its text after what was asked. */
Reply LibraryError(KestorError error, const std::string &what) {
  return ErrorReply(kKindDiskLibrary, error, what + ": " + Kestor_ErrorText(error));
}

/* Closes an open disk (nothing for none); the close writes the descriptor back, the disk data
 * base's changes with it, so its failure is the request's. */
std::optional<Reply> CloseDisk(DiskFile &disk) {
  KestorError error = KESTOR_SUCCESS;
  if (disk.handle) {
    error = Kestor_CloseHandle(disk.handle.release());
    Kestor_Exit();
  }
  disk = DiskFile();
  if (error != KESTOR_SUCCESS) {
    return LibraryError(error, "The disk cannot be closed");
  }
  return std::nullopt;
}

/* The library names files by their Windows form; "C:" is this machine's root. */
std::string LibraryPath(const std::string &file) {
  std::string path = "C:" + file;
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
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
  DiskStores diskStores;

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

/* The keys of a disk's database, each with its NUL, back to back. */
std::vector<uint8_t> DdbKeyList(DiskFile &disk) {
  std::vector<uint8_t> keys;
  char **list = Kestor_DBListKeys(disk.handle.get());
  for (char **key = list; key != nullptr && *key != nullptr; key++) {
    keys.insert(keys.end(), *key, *key + strlen(*key) + 1);
    free(*key);
  }
  free(list);
  return keys;
}

std::optional<std::string> DdbValue(DiskFile &disk, const std::string &key) {
  char *value = nullptr;
  if (Kestor_DBGetValue(disk.handle.get(), key.c_str(), &value) != KESTOR_SUCCESS ||
      value == nullptr) {
    return std::nullopt;
  }
  std::string text(value);
  free(value);
  return text;
}

/* Sets a key's value in the descriptor (written at the close); an error reply when refused. */
std::optional<Reply> DdbStore(DiskFile &disk, const std::string &key, const std::string &value) {
  if (!DdbKeyValid(key) || !DdbValueValid(value)) {
    return ErrorReply(kKindNfc, kNfcInvalidArgument, "The key or value cannot be stored");
  }
  KestorError error = Kestor_DBSetValue(disk.handle.get(), key.c_str(), value.c_str());
  if (error != KESTOR_SUCCESS) {
    return LibraryError(error, "The disk database cannot be written");
  }
  return std::nullopt;
}

/* A frame being built: header and body, then what follows it. */
class AioOut {
 public:
  AioOut(uint32_t type, uint32_t opId, uint32_t bodySize) : bytes_(kAioHeaderSize + bodySize, 0) {
    PutLe(bytes_.data(), kAioMagic, 4);
    PutLe(bytes_.data() + 4, type, 4);
    PutLe(bytes_.data() + 8, bodySize, 4);
    PutLe(bytes_.data() + 12, opId, 4);
  }
  AioOut &Put(size_t bodyOffset, uint64_t value, size_t width) {
    (void)bytes_.at(kAioHeaderSize + bodyOffset + width - 1);
    PutLe(bytes_.data() + kAioHeaderSize + bodyOffset, value, width);
    return *this;
  }
  AioOut &Append(const void *data, size_t size) {
    const auto *in = static_cast<const uint8_t *>(data);
    bytes_.insert(bytes_.end(), in, in + size);
    return *this;
  }
  std::vector<uint8_t> Take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

/* A request as read: header fields and the body (at most kAioMaxBody bytes). */
struct AioFrame {
  uint32_t type = 0;
  uint32_t bodySize = 0;
  uint32_t opId = 0;
  std::array<uint8_t, kAioMaxBody> body{};
  /* A body field; bytes past the body read as zero. */
  uint64_t Get(size_t offset, size_t width) const {
    return offset + width <= bodySize ? GetLe(body.data() + offset, width) : 0;
  }
};

/* A reply held back: its frames and what batching needs to know of it. */
struct HeldReply {
  enum Kind { kOther, kRead, kWriteDone, kIoFailed };
  uint32_t opId;
  uint64_t handle;
  Kind kind;
  Outgoing out;
  bool merged = false;  // answered by an earlier write's reply through its last operation id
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
  Reply ReadReply(Message message, uint64_t offset, uint32_t length, uint32_t compression);
  /* Waits for the next request within the idle time-out; false when the stream ends first. */
  bool WaitForRequest();

  /* ---- The asynchronous stream: false when the session ends in it. */
  bool RunAsync();
  bool AioLoop();
  bool NextFrame(AioFrame *request);
  bool AioBulkLength(const AioFrame &request, size_t *length) const;
  bool AioDispatch(const AioFrame &request, const std::vector<uint8_t> &bulk, bool *closed);
  void AioIo(DiskFile &disk, const AioFrame &request, const std::vector<uint8_t> &bulk);
  Outgoing AioReadPieces(const AioFrame &request, std::shared_ptr<uint8_t> data, uint32_t total);
  /* The refusal as an error frame; a greeted session follows it with the request's own reply. */
  void AioRefuse(const AioFrame &request, const Reply &refusal);
  void Hold(const AioFrame &request, HeldReply::Kind kind, Outgoing out);
  bool Flush();

  Shared &state_;
  HostStream &stream_;
  const NfcServeOptions &options_;
  const std::atomic<bool> &stop_;
  /* A direct session is greeted by the handshake; a daemon's first checks its credentials. */
  bool greeted_ = false;
  bool credentialsChecked_ = false;
  bool ended_ = false;
  DiskFile disk_;
  /* Read replies reuse their buffers: a fresh zero-filled megabyte per read halves the rate. */
  std::vector<uint8_t> readBuffer_;
  std::vector<uint8_t> packBuffer_;
  /* The asynchronous stream's reads land in place in buffers of the pool, which their replies
   * keep until sent (so the pool goes last). */
  BufferPool aioReadBuffers_;
  /* The asynchronous stream's open disks by handle, its replies held back, and the refusals of
   * writes whose last piece has not come yet. */
  std::map<uint64_t, DiskFile> aioFiles_;
  uint64_t nextHandle_ = 0x4000;
  std::vector<HeldReply> held_;
  uint64_t heldData_ = 0;  // the bytes read for the replies held
  std::map<uint32_t, Reply> failedWrites_;
  /* Sends the replies while the next requests are read and served (so it goes first). */
  std::optional<StreamSender> sender_;
};

void Session::SleepBounded(uint32_t milliseconds) {
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(std::min(milliseconds, kMaxSlowReplyMs));
  while (!stop_.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool Session::WaitForRequest() {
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
  return !stop_.load();
}

/* The next message; pings are recorded and skipped, whenever they come. */
bool Session::NextMessage(Message *message) {
  while (true) {
    if (!WaitForRequest() ||
        !stream_.ReadExact(message->Bytes(), kMessageSize, kPieceTimeoutMs)) {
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
    if (request.Type() == kOpenAsync && !reply.endSession && !RunAsync()) {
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
    case kOpenAsync: {
      Reply reply;
      reply.message = Message(kOpenAsync);
      return reply;
    }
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

/*
 * A geometry of the classic translations, 64 x 32 below 1 GiB and 255 x 63 above; a disk smaller
 * than one cylinder of those gets one head, so that the geometry never exceeds it.
 */
void DiskGeometry(uint64_t capacity, uint32_t *cylinders, uint32_t *heads, uint32_t *sectors) {
  uint64_t total = capacity / kSectorSize;
  *heads = capacity < (1ull << 30) ? 64 : 255;
  *sectors = capacity < (1ull << 30) ? 32 : 63;
  uint64_t count = total / (*heads * *sectors);
  if (count == 0) {
    *heads = 1;
    *sectors = static_cast<uint32_t>(std::clamp<uint64_t>(total, 1, 63));
    count = total / *sectors;
  }
  *cylinders = static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX));
}

/* Opens the disk of a datastore path with the disk open flags; an error reply when refused. */
std::optional<Reply> OpenDiskFile(const Shared &shared, const std::string &name, uint32_t flags,
                                  DiskFile *disk) {
  std::string file;
  switch (ResolveDatastorePath(shared.datastoreDir, name, &file)) {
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
  if (!Kestor_InitLibrary()) {
    return ErrorReply(kKindDiskLibrary, KESTOR_NOINIT, "The disk library did not start");
  }
  KestorHandle *handle = nullptr;
  /* The request's flags are the library's own (it judges them); the host holds the disk's lock
   * while it serves it, as the library asks of every open for I/O. */
  KestorError opened =
      Kestor_OpenByPath(LibraryPath(file).c_str(), flags | OPEN_LOCK, 0, &handle);
  if (opened != KESTOR_SUCCESS) {
    Kestor_Exit();
    return LibraryError(opened, "Cannot open " + name);
  }
  disk->handle.reset(handle);
  KestorInfo *info = nullptr;
  KestorError read = Kestor_GetInfo(handle, &info);
  if (read != KESTOR_SUCCESS) {
    disk->handle.reset();
    return LibraryError(read, "Cannot read the disk information of " + name);
  }
  disk->capacity = info->capacity * kSectorSize;
  Kestor_FreeInfo(info);
  disk->readOnly = (flags & kDiskOpenReadOnly) != 0;
  disk->store = shared.diskStores.Of(name);
  return std::nullopt;
}

/* Checks a transfer against an open disk; an error reply when it is refused. */
std::optional<Reply> CheckTransfer(const DiskFile &disk, bool write, uint64_t offset,
                                   uint64_t length) {
  if (!disk.handle) {
    return ErrorReply(kKindNfc, kNfcInvalidRequest, "No disk is open");
  }
  if (offset > disk.capacity || length > disk.capacity - offset) {
    return ErrorReply(kKindDiskLibrary, kDiskOutOfRange,
                      "The request lies beyond the end of the disk");
  }
  if (write && disk.readOnly) {
    return ErrorReply(kKindDiskLibrary, kDiskReadOnly, "The disk is open read-only");
  }
  return std::nullopt;
}

/* The sectors that a byte range touches, as [first, end). */
struct SectorSpan {
  uint64_t first, end;
  SectorSpan(uint64_t offset, uint32_t length)
      : first(offset / kSectorSize), end((offset + length + kSectorSize - 1) / kSectorSize) {}
  bool Covers(uint64_t offset, uint32_t length) const {
    return first * kSectorSize == offset && end * kSectorSize == offset + length;
  }
  size_t Bytes() const { return (end - first) * kSectorSize; }
};

/* Reads bytes (checked against the capacity) through the whole sectors that hold them, in place
 * when the buffer is aligned and holds whole sectors. */
std::optional<Reply> ReadDisk(DiskFile &disk, uint64_t offset, uint8_t *buffer, uint32_t length) {
  if (disk.store) {
    std::string why;
    if (!disk.store->Read(offset, buffer, length, &why)) {
      return ErrorReply(kKindDiskLibrary, KESTOR_FILEIO, "The disk cannot be read: " + why);
    }
    return std::nullopt;
  }
  SectorSpan span(offset, length);
  const bool inPlace = span.Covers(offset, length) && SectorBuffer::InPlace(buffer);
  uint8_t *into = inPlace ? buffer : disk.sectors.Get(span.Bytes());
  KestorError error = length == 0 ? KESTOR_SUCCESS
                                  : Kestor_ReadSectors(disk.handle.get(), span.first,
                                                       span.end - span.first, into, nullptr,
                                                       nullptr);
  if (error != KESTOR_SUCCESS) {
    return LibraryError(error, "The disk cannot be read");
  }
  if (!inPlace && length > 0) {
    std::memcpy(buffer, into + (offset - span.first * kSectorSize), length);
  }
  return std::nullopt;
}

/* Writes bytes (checked against the capacity); sectors it only partly replaces are read first. */
std::optional<Reply> WriteDisk(DiskFile &disk, uint64_t offset, const uint8_t *data,
                               uint32_t length) {
  if (disk.store) {
    std::string why;
    if (!disk.store->Write(offset, data, length, &why)) {
      return ErrorReply(kKindDiskLibrary, KESTOR_FILEIO, "The disk cannot be written: " + why);
    }
    return std::nullopt;
  }
  SectorSpan span(offset, length);
  std::vector<uint8_t> sectors;
  if (!span.Covers(offset, length)) {
    sectors.resize(span.Bytes());
    if (auto refused = ReadDisk(disk, span.first * kSectorSize, sectors.data(),
                                static_cast<uint32_t>(sectors.size()))) {
      return refused;
    }
    std::memcpy(sectors.data() + (offset - span.first * kSectorSize), data, length);
  }
  KestorError error = length == 0 ? KESTOR_SUCCESS
                                  : Kestor_WriteSectors(disk.handle.get(), span.first,
                                                        span.end - span.first,
                                                        sectors.empty() ? data : sectors.data(),
                                                        nullptr, nullptr);
  if (error != KESTOR_SUCCESS) {
    return LibraryError(error, "The disk cannot be written");
  }
  return std::nullopt;
}

Reply Session::Open(const Message &request, const std::vector<uint8_t> &payload) {
  if (payload.empty() || std::find(payload.begin(), payload.end(), 0) != payload.end() - 1) {
    return ErrorReply(kKindNfc, kNfcInvalidArgument, "The name is not one terminated text", true);
  }
  std::string name(reinterpret_cast<const char *>(payload.data()));
  if (request.Get8(16) != 0) {
    return ErrorReply(kKindNfc, kNfcNotSupported, "Only disks are served here");
  }
  if (disk_.handle) {
    return ErrorReply(kKindNfc, kNfcInvalidRequest, "A disk is open already");
  }
  if (auto refused = OpenDiskFile(state_, name, request.Get32(8), &disk_)) {
    return *refused;
  }
  uint32_t cylinders, heads, sectors;
  DiskGeometry(disk_.capacity, &cylinders, &heads, &sectors);
  Reply reply;
  reply.message = Message(kOpenReply);
  reply.message.Put64(4, disk_.capacity);
  reply.message.Put32(12, kSectorSize);
  reply.message.Put32(16, cylinders);
  reply.message.Put32(20, heads);
  reply.message.Put32(24, sectors);
  return reply;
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
  if (auto refused = ReadDisk(disk_, offset, reply.bulk.data() + header, length)) {
    return *refused;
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
  if (auto refused = CheckTransfer(disk_, write, offset, length)) {
    return *refused;
  }
  Message message(kIo);
  message.Put8(4, write ? 1 : 0);
  message.Put64(8, offset);
  message.Put32(16, length);
  if (!write) {
    return ReadReply(message, offset, length, 0);
  }
  if (auto refused = WriteDisk(disk_, offset, payload.data(), length)) {
    return *refused;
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
    if (auto refused = CheckTransfer(disk_, false, offset, dataLength)) {
      return *refused;
    }
    return ReadReply(Message(kIoEx), offset, dataLength, compression);
  }
  if (auto refused = CheckTransfer(disk_, true, offset, uncompressed)) {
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
  if (auto refused = WriteDisk(disk_, offset, data, uncompressed)) {
    return *refused;
  }
  Reply reply;
  reply.message = Message(kIoEx);
  return reply;
}

Reply Session::Close() {
  if (auto refused = CloseDisk(disk_)) {
    return *refused;
  }
  Reply reply;
  reply.message = Message(kClose);
  return reply;
}

Reply Session::DdbList() {
  if (!disk_.handle) {
    return ErrorReply(kKindNfc, kNfcInvalidRequest, "No disk is open");
  }
  Reply reply;
  reply.message = Message(kDdbList);
  reply.bulk = DdbKeyList(disk_);
  reply.message.Put32(4, static_cast<uint32_t>(reply.bulk.size()));
  reply.messageLengthField = 4;
  return reply;
}

Reply Session::DdbGet(const Message &request, const std::vector<uint8_t> &payload) {
  if (payload.empty() || payload.back() != 0 ||
      std::find(payload.begin(), payload.end(), 0) != payload.end() - 1) {
    return ErrorReply(kKindNfc, kNfcInvalidArgument, "The key is not one terminated text");
  }
  if (!disk_.handle) {
    return ErrorReply(kKindNfc, kNfcInvalidRequest, "No disk is open");
  }
  Reply reply;
  reply.message = Message(request.Type());
  if (auto value = DdbValue(disk_, reinterpret_cast<const char *>(payload.data()))) {
    reply.bulk.assign(value->begin(), value->end());
    reply.bulk.push_back(0);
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
  if (!disk_.handle) {
    return ErrorReply(kKindNfc, kNfcInvalidRequest, "No disk is open");
  }
  if (auto refused = DdbStore(disk_, std::string(payload.begin(), firstNul),
                              std::string(firstNul + 1, payload.end() - 1))) {
    return *refused;
  }
  Reply reply;
  reply.message = Message(kDdbSet);
  return reply;
}

/* ---- The asynchronous stream. */

bool Session::RunAsync() {
  sender_.emplace(stream_);
  bool closed = AioLoop();
  sender_.reset();  // what is queued goes out before the session goes on or ends
  return closed;
}

bool Session::AioLoop() {
  for (uint64_t count = 0; count < kMaxRequestsPerSession; count++) {
    // Replies wait while requests keep coming, so that they go out in another order.
    if (!held_.empty() &&
        (held_.size() >= kAioHeldReplies || heldData_ >= kAioHeldData ||
         !stream_.WaitReadable(0)) &&
        !Flush()) {
      return false;
    }
    AioFrame request;
    size_t length = 0;
    if (!NextFrame(&request) || !AioBulkLength(request, &length)) {
      return false;
    }
    std::vector<uint8_t> bulk(length);
    if (length > 0 && !stream_.ReadExact(bulk.data(), length, kPieceTimeoutMs)) {
      return false;
    }
    bool closed = false;
    if (!AioDispatch(request, bulk, &closed)) {
      return false;
    }
    if (closed) {
      return true;
    }
  }
  return false;
}

/* The next frame; a wrong magic or a body beyond every request's ends the session. */
bool Session::NextFrame(AioFrame *request) {
  uint8_t header[kAioHeaderSize];
  if (!WaitForRequest() || !stream_.ReadExact(header, sizeof header, kPieceTimeoutMs)) {
    return false;
  }
  request->type = static_cast<uint32_t>(GetLe(header + 4, 4));
  request->bodySize = static_cast<uint32_t>(GetLe(header + 8, 4));
  request->opId = static_cast<uint32_t>(GetLe(header + 12, 4));
  return GetLe(header, 4) == kAioMagic && request->bodySize <= kAioMaxBody &&
         stream_.ReadExact(request->body.data(), request->bodySize, kPieceTimeoutMs);
}

bool Session::AioBulkLength(const AioFrame &request, size_t *length) const {
  switch (request.type) {
    case kAioOpenFile:
      *length = request.Get(0, 4) + request.Get(4, 4);
      return request.Get(0, 4) <= kMaxNameLength && request.Get(4, 4) <= kMaxNameLength;
    case kAioIo: {
      if ((request.Get(8, 4) & kAioIoRead) != 0) {
        *length = 0;
        return request.Get(24, 4) <= kMaxIoLength;
      }
      bool overflow = false;
      uint32_t piece = static_cast<uint32_t>(request.Get(32, 4));
      uint32_t cap = std::max(piece, NfcFssrvrCompressOutputMaxSize(
                                         static_cast<uint32_t>(request.Get(12, 4)), piece, &overflow));
      *length = request.Get(36, 4);
      return piece <= kMaxIoLength && *length <= cap;
    }
    case kAioDdbSet:
      *length = request.Get(8, 4) + request.Get(12, 4);
      return *length <= kMaxDdbRequest;
    case kAioDdbGet:
      *length = request.Get(8, 4);
      return *length <= kMaxDdbRequest;
    default:
      *length = 0;
      return true;
  }
}

/* The reply a request gets when it succeeds with nothing to report, and after its error. */
std::vector<uint8_t> OwnReply(const AioFrame &request) {
  switch (request.type) {
    case kAioOpenFile:
      return AioOut(kAioOpenFile, request.opId, kAioOpenBody).Take();
    case kAioIo:
      return AioOut(kAioIo, request.opId, kAioIoBody).Put(8, request.Get(8, 4), 4).Take();
    case kAioDdbGet:
      return AioOut(kAioDdbGet, request.opId, 16).Take();
    case kAioDdbList:
      return AioOut(kAioDdbList, request.opId, 12).Take();
    default:
      return AioOut(request.type, request.opId, 0).Take();
  }
}

void Session::Hold(const AioFrame &request, HeldReply::Kind kind, Outgoing out) {
  held_.push_back({request.opId, request.Get(0, 8), kind, std::move(out)});
}

void Session::AioRefuse(const AioFrame &request, const Reply &refusal) {
  uint32_t kind = refusal.message.Get32(4);
  uint32_t code = refusal.message.Get32(8);
  uint32_t nfcCode = kind == kKindNfc ? code : kind == kKindDiskLibrary ? kNfcKestorError
                                                                        : kNfcFileError;
  uint64_t detail = kind == kKindNfc ? code : (static_cast<uint64_t>(code) << 8) | nfcCode;
  size_t textLength = refusal.bulk.empty() ? 0 : refusal.bulk.size() - 1;  // without its NUL
  AioOut error(kAioError, request.opId, 16);
  error.Put(0, nfcCode, 4).Put(4, detail, 8).Put(12, textLength, 4);
  error.Append(refusal.bulk.data(), textLength);
  std::vector<uint8_t> bytes = error.Take();
  if (greeted_) {
    std::vector<uint8_t> own = OwnReply(request);
    bytes.insert(bytes.end(), own.begin(), own.end());
  }
  Hold(request, request.type == kAioIo ? HeldReply::kIoFailed : HeldReply::kOther,
       Outgoing(std::move(bytes)));
}

bool Session::AioDispatch(const AioFrame &request, const std::vector<uint8_t> &bulk,
                          bool *closed) {
  DiskFile *file = nullptr;
  if (request.type == kAioCloseFile || request.type == kAioIo || request.type == kAioDdbSet ||
      request.type == kAioDdbGet || request.type == kAioDdbList) {
    auto it = aioFiles_.find(request.Get(0, 8));
    if (it == aioFiles_.end()) {
      AioRefuse(request, ErrorReply(kKindNfc, kNfcInvalidRequest, "No such file handle"));
      return true;
    }
    file = &it->second;
  }
  bool lastPiece = request.type != kAioIo || (request.Get(8, 4) & kAioIoRead) != 0 ||
                   request.Get(28, 4) + request.Get(32, 4) >= request.Get(24, 4);
  if (request.type != kAioOpenSession && request.type != kAioCloseSession &&
      request.type != kAioCancel && lastPiece &&
      state_.TakeFault(NfcServiceFault::ErrorStatus)) {
    failedWrites_.erase(request.opId);
    AioRefuse(request, ErrorReply(kKindFileLibrary, kFileError, "The request failed on the host"));
    return true;
  }
  switch (request.type) {
    case kAioOpenSession:
      Hold(request, HeldReply::kOther, Outgoing(OwnReply(request)));
      return true;
    case kAioCloseSession:
      *closed = true;
      return Flush() && sender_->Drain() &&
             stream_.Write(OwnReply(request).data(), kAioHeaderSize);  // no body
    case kAioOpenFile: {
      std::string path(bulk.begin(), bulk.begin() + static_cast<ptrdiff_t>(request.Get(0, 4)));
      DiskFile disk;
      uint32_t flags = static_cast<uint32_t>(request.Get(20, 4));
      if (request.Get(16, 4) != kAioDiskOpenType) {
        AioRefuse(request, ErrorReply(kKindNfc, kNfcNotSupported, "Only disks are served here"));
      } else if (auto refused = OpenDiskFile(state_, path, flags, &disk)) {
        AioRefuse(request, *refused);
      } else {
        uint64_t handle = nextHandle_++;
        uint32_t cylinders, heads, sectors;
        DiskGeometry(disk.capacity, &cylinders, &heads, &sectors);
        AioOut reply(kAioOpenFile, request.opId, kAioOpenBody);
        reply.Put(8, handle, 8).Put(16, kAioDiskOpenType, 4).Put(20, flags, 4);
        reply.Put(28, disk.capacity, 8).Put(36, kSectorSize, 4).Put(40, cylinders, 4);
        reply.Put(44, heads, 4).Put(48, sectors, 4);
        aioFiles_.emplace(handle, std::move(disk));
        Hold(request, HeldReply::kOther, Outgoing(reply.Take()));
      }
      return true;
    }
    case kAioCloseFile: {
      std::optional<Reply> refused = CloseDisk(*file);
      aioFiles_.erase(request.Get(0, 8));
      if (refused) {
        AioRefuse(request, *refused);
      } else {
        Hold(request, HeldReply::kOther, Outgoing(OwnReply(request)));
      }
      return true;
    }
    case kAioIo:
      AioIo(*file, request, bulk);
      return true;
    case kAioDdbSet: {
      auto key = bulk.begin() + static_cast<ptrdiff_t>(request.Get(8, 4));
      if (auto refused = DdbStore(*file, std::string(bulk.begin(), key),
                                  std::string(key, bulk.end()))) {
        AioRefuse(request, *refused);
      } else {
        Hold(request, HeldReply::kOther, Outgoing(OwnReply(request)));
      }
      return true;
    }
    case kAioDdbGet:
    case kAioDdbList: {
      std::vector<uint8_t> text;
      if (request.type == kAioDdbList) {
        text = DdbKeyList(*file);
      } else if (auto value = DdbValue(*file, std::string(bulk.begin(), bulk.end()))) {
        text.assign(value->begin(), value->end());
      }
      bool oversized = state_.TakeFault(NfcServiceFault::OversizedLength);
      AioOut reply(request.type, request.opId, request.type == kAioDdbList ? 12 : 16);
      reply.Put(request.type == kAioDdbList ? 8 : 12,
                oversized ? UINT32_MAX : static_cast<uint32_t>(text.size()), 4);
      if (!oversized) {
        reply.Append(text.data(), text.size());
      }
      Hold(request, HeldReply::kOther, Outgoing(reply.Take()));
      if (oversized) {
        Flush();  // an announcement the client refuses leaves nothing to go on with
        return false;
      }
      return true;
    }
    case kAioCancel:
      return true;  // nothing of this host runs long enough to be cancelled
    default:
      return false;
  }
}

void Session::AioIo(DiskFile &disk, const AioFrame &request, const std::vector<uint8_t> &bulk) {
  uint32_t flags = static_cast<uint32_t>(request.Get(8, 4));
  uint32_t compression = static_cast<uint32_t>(request.Get(12, 4));
  uint64_t offset = request.Get(16, 8);
  uint32_t total = static_cast<uint32_t>(request.Get(24, 4));
  if ((flags & kAioIoRead) != 0) {
    if (auto refused = CheckTransfer(disk, false, offset, total)) {
      AioRefuse(request, *refused);
      return;
    }
    std::shared_ptr<uint8_t> data = aioReadBuffers_.Get(total);
    if (auto refused = ReadDisk(disk, offset, data.get(), total)) {
      AioRefuse(request, *refused);
      return;
    }
    heldData_ += total;
    Hold(request, HeldReply::kRead, AioReadPieces(request, std::move(data), total));
    return;
  }
  if ((flags & kAioIoSync) != 0) {
    KestorError error = Kestor_Sync(disk.handle.get(), nullptr, nullptr);
    if (error != KESTOR_SUCCESS) {
      AioRefuse(request, LibraryError(error, "The disk cannot be flushed"));
    } else {
      Hold(request, HeldReply::kWriteDone, Outgoing(OwnReply(request)));
    }
    return;
  }
  uint32_t pieceOffset = static_cast<uint32_t>(request.Get(28, 4));
  uint32_t pieceLength = static_cast<uint32_t>(request.Get(32, 4));
  std::optional<Reply> refused;
  std::vector<uint8_t> expanded;
  const uint8_t *data = bulk.data();
  if (pieceOffset > total || pieceLength > total - pieceOffset) {
    refused = ErrorReply(kKindNfc, kNfcInvalidArgument, "The piece lies outside its request");
  } else if (compression == NFC_COMPRESSION_NONE && bulk.size() != pieceLength) {
    refused = ErrorReply(kKindNfc, kNfcInvalidArgument, "A raw piece of the wrong length");
  } else if (compression != NFC_COMPRESSION_NONE) {
    expanded.resize(pieceLength);
    uint32_t produced = 0;
    if (!NfcFssrvrDecompress(compression, bulk.data(), static_cast<uint32_t>(bulk.size()),
                             expanded.data(), pieceLength, &produced) ||
        produced != pieceLength) {
      refused = ErrorReply(kKindNfc, kNfcCompressionError, "The piece does not decompress");
    }
    data = expanded.data();
  }
  if (!refused) {
    refused = CheckTransfer(disk, true, offset + pieceOffset, pieceLength);
  }
  if (!refused) {
    refused = WriteDisk(disk, offset + pieceOffset, data, pieceLength);
  }
  if (refused && failedWrites_.count(request.opId) == 0) {
    failedWrites_.emplace(request.opId, *refused);
  }
  if (uint64_t{pieceOffset} + pieceLength < total) {
    return;  // the reply answers the write's last piece
  }
  auto failed = failedWrites_.find(request.opId);
  if (failed != failedWrites_.end()) {
    AioRefuse(request, failed->second);
    failedWrites_.erase(failed);
    return;
  }
  Hold(request, HeldReply::kWriteDone, Outgoing(OwnReply(request)));
}

/* A read's pieces, the last first, with a progress report after the first sent, each compressed
 * when that is shorter, raw data sent from the read buffer itself; the injected faults of read
 * replies change them here. */
Outgoing Session::AioReadPieces(const AioFrame &request, std::shared_ptr<uint8_t> buffer,
                                uint32_t total) {
  const uint8_t *data = buffer.get();
  uint32_t compression = static_cast<uint32_t>(request.Get(12, 4));
  uint32_t pieces = std::max<uint32_t>(1, (total + kAioReadPiece - 1) / kAioReadPiece);
  Outgoing out;
  bool first = true;
  auto piece = [&](uint32_t type, uint32_t at, uint32_t length, const uint8_t *raw,
                   uint32_t rawLength, bool copy) {
    AioOut header(kAioIo, request.opId, kAioIoBody);
    header.Put(8, kAioIoRead, 4).Put(12, type, 4).Put(28, at, 4).Put(32, length, 4);
    header.Put(36, rawLength, 4);
    std::vector<uint8_t> frame = header.Take();
    out.Append(frame.data(), frame.size());
    if (copy) {
      out.Append(raw, rawLength);
    } else {
      out.Refer(raw, rawLength, buffer);
    }
    if (first) {
      // The progress report comes after the first piece: the reply's first frame is the read's.
      AioOut progress(kAioCancel, request.opId, 20);
      progress.Put(0, request.opId, 4).Put(4, rawLength, 8).Put(12, total, 8);
      std::vector<uint8_t> report = progress.Take();
      out.Append(report.data(), report.size());
      first = false;
    }
  };
  if (state_.TakeFault(NfcServiceFault::ReadWithoutData)) {
    piece(NFC_COMPRESSION_NONE, 0, 0, nullptr, 0, true);
  } else if (state_.TakeFault(NfcServiceFault::LongerReply)) {
    std::vector<uint8_t> longer(data, data + total);
    longer.resize(total + kSectorSize, 0);
    piece(NFC_COMPRESSION_NONE, 0, total + kSectorSize, longer.data(), total + kSectorSize, true);
  } else if (state_.TakeFault(NfcServiceFault::PieceBeyondRequest)) {
    piece(NFC_COMPRESSION_NONE, total / 2 + 1, total, data, total, false);
  } else {
    for (uint32_t index = pieces; index-- > 0;) {
      uint32_t at = index * kAioReadPiece;
      uint32_t length = std::min(kAioReadPiece, total - at);
      bool overflow = false;
      std::vector<uint8_t> &packed = packBuffer_;
      packed.resize(NfcFssrvrCompressOutputMaxSize(compression, length, &overflow));
      uint32_t packedSize = 0;
      if (compression != NFC_COMPRESSION_NONE && length > 0 && !overflow &&
          NfcFssrvrCompress(compression, data + at, length, packed.data(),
                            static_cast<uint32_t>(packed.size()), &packedSize) &&
          packedSize < length) {
        piece(compression, at, length, packed.data(), packedSize, true);
      } else {
        piece(NFC_COMPRESSION_NONE, at, length, data + at, length, false);
      }
    }
  }
  return out;
}

/*
 * Hands what is held to the sender, newest first. A run of write replies on one handle with no
 * failed I/O of it between goes as the first write's reply naming the run's last operation id;
 * the injected faults of the stream act on the first reply held.
 */
bool Session::Flush() {
  if (held_.empty()) {
    return true;
  }
  Outgoing &first = held_.front().out;
  if (state_.TakeFault(NfcServiceFault::DropMidMessage)) {
    sender_->Drain();
    stream_.Write(first.Head(), kAioHeaderSize / 2);
    stream_.Shutdown();
    return false;
  }
  if (state_.TakeFault(NfcServiceFault::BadMagic)) {
    PutLe(first.Head(), kAioMagic ^ 0xFF, 4);
  }
  if (state_.TakeFault(NfcServiceFault::UnknownOpId)) {
    PutLe(first.Head() + 12, held_.front().opId + 1000, 4);
  }
  if (state_.TakeFault(NfcServiceFault::ReplyType17)) {
    std::vector<uint8_t> stray = AioOut(kAioInjectError, held_.front().opId, 0).Take();
    first.Prepend(stray.data(), stray.size());
  }
  for (size_t i = 0; i < held_.size(); i++) {
    if (held_[i].kind != HeldReply::kWriteDone || held_[i].merged) {
      continue;
    }
    uint32_t last = held_[i].opId;
    for (size_t j = i + 1; j < held_.size(); j++) {
      HeldReply &next = held_[j];
      if (next.handle != held_[i].handle || next.kind == HeldReply::kOther ||
          next.kind == HeldReply::kRead) {
        continue;
      }
      if (next.kind == HeldReply::kIoFailed) {
        break;
      }
      next.merged = true;
      last = next.opId;
    }
    PutLe(held_[i].out.Head() + kAioHeaderSize + 40, last, 4);
  }
  std::vector<Outgoing> batch;
  batch.reserve(held_.size());
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
    if (!it->merged) {
      batch.push_back(std::move(it->out));
    }
  }
  held_.clear();
  heldData_ = 0;
  return sender_->Send(std::move(batch));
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

void NfcService::SetDiskStores(DiskStoreLookup lookup) {
  state_->shared.diskStores.Set(std::move(lookup));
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
