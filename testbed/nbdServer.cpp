/* The simulated raw NBD server; see nbdServer.h. */
#include "testbed/nbdServer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "testbed/hostStream.h"
#include "testbed/loopbackListener.h"
#include "testbed/wireBytes.h"
#include "win32/winCrtPoison.h"

namespace Testbed {

namespace {

constexpr uint32_t kTypeOpen = 0;
constexpr uint32_t kTypeRead = 2;
constexpr uint32_t kTypeWrite = 3;

constexpr size_t kPrefixSize = 16;  // type and length: enough to know the rest
constexpr size_t kOpenRequestSize = 280;
constexpr size_t kOpenReplySize = 80;
constexpr size_t kIoRequestSize = 40;
constexpr size_t kReplySize = 24;
// The path fills the rest of the open request: 280 - 24 = 256 bytes including its NUL, so at most
// 255 characters.
constexpr size_t kPathOffset = 24;
// Largest transfer of one read or write, in bytes. The message buffer in Serve is sized from it,
// so the count must be checked against it before any data is read.
constexpr uint32_t kMaxCount = 10240;
constexpr uint32_t kLongerBy = 512;

constexpr uint32_t kStatusNotFound = 2;
constexpr uint32_t kStatusFault = 5;
constexpr uint32_t kStatusNotOpen = 9;
constexpr uint32_t kStatusOutOfRange = 22;

// The geometry reported on open: 255 * 63 sectors of 512 bytes make 8225280 bytes per cylinder.
constexpr uint32_t kHeads = 255;
constexpr uint32_t kSectorsPerTrack = 63;

// Bounds each wait for a connection, so the accept loop looks at the stop flag again after about
// this long.
constexpr int kAcceptSliceMs = 20;
constexpr uint32_t kIdleTimeoutMs = 120000;
constexpr uint32_t kPieceTimeoutMs = 30000;
constexpr uint64_t kMaxRequestsPerConnection = 1u << 24;
constexpr size_t kMaxRecordedRequests = 1u << 20;

}  // namespace

// Shared by the accept thread and the threads that call NbdServer. Start writes listener and port
// before the thread exists, stop and connections are atomic, and the mutex covers the fault queue
// and the request log.
struct NbdServer::State {
  explicit State(std::function<std::string(const std::string &)> resolver)
      : resolveDisk(std::move(resolver)) {}

  std::function<std::string(const std::string &)> resolveDisk;
  int listener = -1;
  int32_t port = 0;
  std::atomic<bool> stop{false};
  std::thread acceptThread;
  std::atomic<int32_t> connections{0};

  mutable std::mutex lock;  // guards the two below
  std::vector<NbdServerFault> faults;
  std::vector<NbdServerRequest> requests;
  DiskStores diskStores;

  void AcceptLoop();
  void Serve(HostStream &stream);
  void Record(const NbdServerRequest &request);
  /* The first pending fault of the kinds given, taken. */
  std::optional<NbdServerFault> TakeFault(std::initializer_list<NbdServerFault> kinds);
};

void NbdServer::State::Record(const NbdServerRequest &request) {
  std::lock_guard<std::mutex> hold(lock);
  // The log is bounded at 1048576 entries; when full, the oldest one makes room.
  if (requests.size() >= kMaxRecordedRequests) {
    requests.erase(requests.begin());
  }
  requests.push_back(request);
}

// Searches in the order of injection, not in the order of the kinds given, and leaves other faults
// queued. With LongerReply and then ErrorStatus pending, a write takes ErrorStatus and LongerReply
// waits for a read.
std::optional<NbdServerFault> NbdServer::State::TakeFault(
    std::initializer_list<NbdServerFault> kinds) {
  std::lock_guard<std::mutex> hold(lock);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (std::find(kinds.begin(), kinds.end(), *it) != kinds.end()) {
      NbdServerFault fault = *it;
      faults.erase(it);
      return fault;
    }
  }
  return std::nullopt;
}

// Connections are served one after another on this thread; a second client waits until Serve
// returns for the first.
void NbdServer::State::AcceptLoop() {
  while (!stop.load()) {
    int fd = AcceptWithin(listener, kAcceptSliceMs);
    if (fd < 0) {
      continue;
    }
    connections++;
    HostStream stream(fd, &stop);
    Serve(stream);
  }
}

// Handles one connection until it ends, a request breaks the protocol or a fault drops it. The
// disk chosen by an open stays in disk or store, with its capacity, for the reads and writes that
// follow.
void NbdServer::State::Serve(HostStream &stream) {
  std::fstream disk;
  std::unique_ptr<DiskStore> store;
  uint64_t capacity = 0;
  // A read's reply and data go out in one write, so that no small segment waits for an ACK.
  std::vector<uint8_t> message(kReplySize + kMaxCount + kLongerBy);
  uint8_t *const data = message.data() + kReplySize;
  for (uint64_t served = 0; served < kMaxRequestsPerConnection; served++) {
    uint8_t request[kOpenRequestSize] = {};
    // A client may stay idle between requests for the longer timeout, but once bytes arrive each
    // piece must complete within the shorter one.
    if (!stream.WaitReadable(kIdleTimeoutMs) ||
        !stream.ReadExact(request, kPrefixSize, kPieceTimeoutMs)) {
      return;
    }
    uint32_t type = static_cast<uint32_t>(GetLe(request, 4));
    uint32_t length = static_cast<uint32_t>(GetLe(request + 12, 4));
    size_t expected = type == kTypeOpen ? kOpenRequestSize : kIoRequestSize;
    // The length is verified before the rest is read, so only 264 more bytes for an open or 24 for
    // a read or write are taken, and both fit the request buffer.
    if ((type != kTypeOpen && type != kTypeRead && type != kTypeWrite) || length != expected ||
        !stream.ReadExact(request + kPrefixSize, expected - kPrefixSize, kPieceTimeoutMs)) {
      return;  // breaks the protocol
    }
    if (type == kTypeOpen) {
      const char *field = reinterpret_cast<const char *>(request + kPathOffset);
      const char *end = std::find(field, field + (kOpenRequestSize - kPathOffset), '\0');
      if (end == field + (kOpenRequestSize - kPathOffset)) {
        return;  // no NUL in the field
      }
      auto pathLength = static_cast<size_t>(end - field);
      // For an open the log holds offset 0 and the path length in place of a byte count.
      Record({type, 0, static_cast<uint32_t>(pathLength)});
      std::string path(field, pathLength);
      std::string file = resolveDisk(path);
      std::error_code error;
      uint8_t reply[kOpenReplySize] = {};
      // An open drops the previous disk first. If the new path is not found, neither store nor
      // disk is set, and later reads and writes answer kStatusNotOpen.
      disk.close();
      store = diskStores.Of(path);
      // A registered store takes precedence over a file. The in and out mode needs an existing
      // file and does not create one.
      if (!store && !file.empty() && std::filesystem::is_regular_file(file, error)) {
        disk = std::fstream(file, std::ios::in | std::ios::out | std::ios::binary);
      }
      if (!store && !disk.is_open()) {
        PutLe(reply + 8, kStatusNotFound, 4);
      } else {
        capacity = store ? store->Capacity() : std::filesystem::file_size(file, error);
        // Rounded down: 1 GiB gives 1073741824 / 8225280 = 130 cylinders, so the geometry may
        // cover less than the exact capacity sent beside it. The value is clamped because its
        // field has only 4 bytes.
        uint64_t cylinders = capacity / (uint64_t{kHeads} * kSectorsPerTrack * 512);
        PutLe(reply + 24, capacity, 8);
        PutLe(reply + 64, std::min<uint64_t>(cylinders, UINT32_MAX), 4);
        PutLe(reply + 68, kHeads, 4);
        PutLe(reply + 72, kSectorsPerTrack, 4);
      }
      if (!stream.Write(reply, sizeof reply)) {
        return;
      }
      continue;
    }
    uint64_t offset = GetLe(request + 24, 8);
    uint32_t count = static_cast<uint32_t>(GetLe(request + 32, 4));
    if (count > kMaxCount) {
      return;
    }
    Record({type, offset, count});
    // The payload is consumed before the status is decided; otherwise a refused write would leave
    // its data in the stream to be read as the next request.
    if (type == kTypeWrite && !stream.ReadExact(data, count, kPieceTimeoutMs)) {
      return;
    }
    // A fault is used up here even if the request then fails for another reason. The two kinds
    // that alter read data stay queued during writes.
    std::optional<NbdServerFault> fault =
        type == kTypeRead
            ? TakeFault({NbdServerFault::DropMidStream, NbdServerFault::ErrorStatus,
                         NbdServerFault::LongerReply, NbdServerFault::ReadWithoutData})
            : TakeFault({NbdServerFault::DropMidStream, NbdServerFault::ErrorStatus});
    uint8_t *const reply = message.data();
    std::fill(reply, reply + kReplySize, 0);
    uint32_t status = 0;
    uint32_t dataLength = type == kTypeRead ? count : 0;
    std::string why;
    // A missing disk and a bad range outrank an injected error. Testing offset first keeps the
    // subtraction from wrapping: with capacity 1000, offset 900 and count 200, 200 exceeds the 100
    // bytes left and the request is out of range.
    if (!store && !disk.is_open()) {
      status = kStatusNotOpen;
    } else if (offset > capacity || count > capacity - offset) {
      status = kStatusOutOfRange;
    } else if (fault == NbdServerFault::ErrorStatus) {
      status = kStatusFault;
    }
    if (status != 0 || fault == NbdServerFault::ReadWithoutData) {
      dataLength = 0;
    } else if (type == kTypeRead) {
      // Clears what an earlier request left, so a short file read and the extra bytes of
      // LongerReply go out as zeros.
      std::fill(data, data + kMaxCount + kLongerBy, 0);
      if (store && !store->Read(offset, data, count, &why)) {
        status = kStatusFault;
        dataLength = 0;
      } else if (!store) {
        disk.seekg(static_cast<std::streamoff>(offset));
        disk.read(reinterpret_cast<char *>(data), count);
        // A read past the end sets the stream's error flags, which would make later transfers on
        // it fail.
        disk.clear();
      }
      // Header and payload grow together: a read of 4096 bytes announces and sends 4608. The
      // buffer has room for this even at kMaxCount.
      dataLength += status == 0 && fault == NbdServerFault::LongerReply ? kLongerBy : 0;
    } else if (store) {
      status = store->Write(offset, data, count, &why) ? 0 : kStatusFault;
    } else {
      disk.seekp(static_cast<std::streamoff>(offset));
      disk.write(reinterpret_cast<const char *>(data), count);
      // Hands the data to the system before the reply goes out, instead of leaving it in the
      // stream's buffer.
      disk.flush();
      disk.clear();
    }
    PutLe(reply + 8, status, 4);
    PutLe(reply + 16, dataLength, 4);
    // Sends 12 of the 24 header bytes, which include the status but not the data length at 16, and
    // ends the connection. A write has already reached the disk by then.
    if (fault == NbdServerFault::DropMidStream) {
      stream.Write(reply, kReplySize / 2);
      stream.Shutdown();
      return;
    }
    if (!stream.Write(message.data(), kReplySize + (type == kTypeRead ? dataLength : 0))) {
      return;
    }
  }
}

NbdServer::NbdServer(std::function<std::string(const std::string &)> resolveDisk)
    : state_(std::make_unique<State>(std::move(resolveDisk))) {}

// The accept thread holds a reference to the state, so it must be joined before state_ is
// destroyed.
NbdServer::~NbdServer() {
  Stop();
}

// Does nothing while the server runs; after Stop it can be called again. The stop flag is reset
// before the thread starts, or the loop would end at once.
void NbdServer::Start(const std::string &address) {
  State &state = *state_;
  if (state.acceptThread.joinable()) {
    return;
  }
  state.listener = ListenOnLoopback(address, "raw NBD server", &state.port);
  state.stop = false;
  state.acceptThread = std::thread([&state] { state.AcceptLoop(); });
}

// May be called repeatedly or without Start. The thread is joined before the listener is closed,
// so the loop cannot accept on a closed or reused descriptor.
void NbdServer::Stop() {
  State &state = *state_;
  state.stop = true;
  if (state.acceptThread.joinable()) {
    state.acceptThread.join();
  }
  if (state.listener >= 0) {
    ::close(state.listener);
    state.listener = -1;
  }
}

int32_t NbdServer::GetPort() const {
  return state_->port;
}

void NbdServer::SetDiskStores(DiskStoreLookup lookup) {
  state_->diskStores.Set(std::move(lookup));
}

// Each queued fault affects one read or write; opens do not take any.
void NbdServer::InjectFault(NbdServerFault fault) {
  std::lock_guard<std::mutex> hold(state_->lock);
  state_->faults.push_back(fault);
}

// Returns a copy made under the lock, so the caller can examine it while the server goes on
// recording.
std::vector<NbdServerRequest> NbdServer::GetRequests() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->requests;
}

void NbdServer::ClearRequests() {
  std::lock_guard<std::mutex> hold(state_->lock);
  state_->requests.clear();
}

// Counts every accepted connection since construction, including those that sent nothing; neither
// Stop nor ClearRequests resets it.
int32_t NbdServer::GetConnectionCount() const {
  return state_->connections.load();
}

}  // namespace Testbed
