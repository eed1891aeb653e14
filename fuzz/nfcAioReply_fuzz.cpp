/*
 * An NFC server's asynchronous frames made of the input, sent by a loopback peer to a client
 * session in the asynchronous mode. The first byte picks the exchange the input answers (bits
 * 0-1: the open-session request, the disk open, or a batch of reads, writes, a sync and
 * disk-database requests on an opened disk) and whether the session was greeted (bit 2); the
 * peer answers everything before that exchange itself, reads the exchange's requests whole, sends
 * the rest of the input and half-closes, as a server that said all it had.
 *
 * Every callback comes exactly once; a failed request hands nothing out; a value or key list
 * handed out is terminated; the mode closes without a leaked or doubly freed object.
 */
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "fuzzPeer.h"
#include "log/log.h"
#include "nfclib/nfcAio.h"
#include "nfclib/nfcCompress.h"
#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcMessage.h"
#include "nfclib/nfcSession.h"

namespace {

FuzzPeer peer;
std::atomic<bool> objectCountBroken{false};

constexpr uint32_t kHeader = 16;
constexpr uint32_t kIoBufferSize = 4096;
constexpr uint64_t kHandle = 0x5151000000000007ull;
constexpr uint32_t kMemoryLimit = 64u << 20;

enum Exchange : uint8_t { kOpenSession = 0, kOpenDisk = 1, kBatch = 2 };

/* The batch's requests: reads (one asks for compression), a write in two pieces and one in one,
 * a sync, and the three disk-database requests. */
constexpr uint32_t kReadSizes[] = {512, 6000};
constexpr uint32_t kWriteSizes[] = {6000, 100};
constexpr uint32_t kBatchOps = 8;
constexpr uint32_t kBatchFrames = kBatchOps + 1;  // the first write goes in two pieces

void RecordLine(int32_t, const char *line) {
  if (strstr(line, "Memory leak detected") != nullptr ||
      strstr(line, "Too many deallocations") != nullptr) {
    objectCountBroken = true;
  }
}

uint32_t GetLE(const uint8_t *bytes, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; i++) {
    value |= static_cast<uint32_t>(bytes[i]) << (8 * i);
  }
  return value;
}

void PutLE(uint8_t *bytes, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; i++) {
    bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

bool ReadExact(int fd, uint8_t *into, size_t size) {
  for (size_t at = 0; at < size;) {
    ssize_t got = read(fd, into + at, size - at);
    if (got <= 0) {
      return false;
    }
    at += static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t *data, size_t size) {
  for (size_t at = 0; at < size;) {
    ssize_t put = send(fd, data + at, size - at, MSG_NOSIGNAL);
    if (put <= 0) {
      return false;
    }
    at += static_cast<size_t>(put);
  }
  return true;
}

/* One request frame with the bytes that follow it; its type and operation id. */
bool ReadRequest(int fd, uint32_t *type, uint32_t *opId) {
  uint8_t header[kHeader];
  if (!ReadExact(fd, header, sizeof header)) {
    return false;
  }
  *type = GetLE(header + 4, 4);
  *opId = GetLE(header + 12, 4);
  std::vector<uint8_t> body(GetLE(header + 8, 4));
  if (body.size() > 64 || !ReadExact(fd, body.data(), body.size())) {
    return false;
  }
  size_t bulk = 0;
  if (*type == 4) {
    bulk = GetLE(&body[0], 4) + GetLE(&body[4], 4);
  } else if (*type == 7 && (GetLE(&body[8], 4) & NFC_AIO_IO_READ) == 0) {
    bulk = GetLE(&body[36], 4);
  } else if (*type == 10) {
    bulk = GetLE(&body[8], 4) + GetLE(&body[12], 4);
  } else if (*type == 11) {
    bulk = GetLE(&body[8], 4);
  }
  std::vector<uint8_t> rest(bulk);
  return ReadExact(fd, rest.data(), bulk);
}

bool WriteFrame(int fd, uint32_t type, uint32_t opId, std::vector<uint8_t> body) {
  std::vector<uint8_t> frame(kHeader);
  PutLE(&frame[0], 0xA100DA7A, 4);
  PutLE(&frame[4], type, 4);
  PutLE(&frame[8], body.size(), 4);
  PutLE(&frame[12], opId, 4);
  frame.insert(frame.end(), body.begin(), body.end());
  return WriteAll(fd, frame.data(), frame.size());
}

/* The disk open's answer: the handle, a disk open type, no flags and a 1 MiB geometry. */
bool AnswerOpenDisk(int fd, uint32_t opId) {
  std::vector<uint8_t> body(52);
  PutLE(&body[8], kHandle, 8);
  PutLE(&body[16], 2, 4);
  PutLE(&body[28], 1u << 20, 8);
  PutLE(&body[36], 512, 4);
  PutLE(&body[40], 2, 4);
  PutLE(&body[44], 16, 4);
  PutLE(&body[48], 63, 4);
  return WriteFrame(fd, 4, opId, body);
}

/* The server: answers the exchanges before `exchange`, then the exchange's requests with the
 * input; half-closes and drains until the client closes. */
std::thread Serve(Exchange exchange, const uint8_t *data, size_t size) {
  return std::thread([listener = peer.listener, exchange, data, size] {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
      abort();
    }
    NfcMessage message;
    bool ok = ReadExact(fd, message.bytes, sizeof message.bytes);
    NfcMessage_Init(&message, NFC_MSG_OPEN_ASYNC);
    ok = ok && WriteAll(fd, message.bytes, sizeof message.bytes);
    uint32_t type = 0;
    uint32_t opId = 0;
    ok = ok && ReadRequest(fd, &type, &opId);
    if (ok && exchange > kOpenSession) {
      ok = WriteFrame(fd, 2, opId, {}) && ReadRequest(fd, &type, &opId);
      if (ok && exchange > kOpenDisk) {
        ok = AnswerOpenDisk(fd, opId);
        for (uint32_t i = 0; ok && i < kBatchFrames; i++) {
          ok = ReadRequest(fd, &type, &opId);
        }
      }
    }
    if (ok) {
      WriteAll(fd, data, size);
    }
    shutdown(fd, SHUT_WR);
    char chunk[1024];
    while (read(fd, chunk, sizeof chunk) > 0) {
    }
    close(fd);
  });
}

/* The completions of the requests, counted per request. */
struct Completions {
  std::mutex lock;
  std::condition_variable changed;
  uint32_t calls[kBatchOps + 1] = {};
  NfcErr results[kBatchOps + 1] = {};
  uint32_t total = 0;

  struct Slot {
    Completions *all;
    uint32_t index;
  };
  static void Done(NfcErr result, void *argument, void *) {
    auto *slot = static_cast<Slot *>(argument);
    std::lock_guard<std::mutex> hold(slot->all->lock);
    if (slot->all->calls[slot->index]++ != 0 || result == NFC_ASYNC) {
      abort();  // a second completion, or one that is no result
    }
    slot->all->results[slot->index] = result;
    slot->all->total++;
    slot->all->changed.notify_all();
  }
  void WaitFor(uint32_t count) {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return total >= count; });
  }
};

/* A handed-out text ends within what the client may hold (a missing terminator shows). */
void CheckText(const char *text) {
  if (text != nullptr && strlen(text) >= kMemoryLimit) {
    abort();
  }
}

/* Queues the batch on the file; every request must be taken (the session was healthy). */
void RunBatch(NfcAioFile *file) {
  Completions completions;
  Completions::Slot slots[kBatchOps];
  for (uint32_t i = 0; i < kBatchOps; i++) {
    slots[i] = {&completions, i};
  }
  std::vector<uint8_t> reads[2] = {std::vector<uint8_t>(kReadSizes[0]),
                                   std::vector<uint8_t>(kReadSizes[1])};
  std::vector<uint8_t> writes[2] = {std::vector<uint8_t>(kWriteSizes[0], 0xa5),
                                    std::vector<uint8_t>(kWriteSizes[1], 0x5a)};
  char *value = reinterpret_cast<char *>(1);
  NfcDDBList keys = {reinterpret_cast<char **>(1), -1};
  const NfcErr queued[kBatchOps] = {
      NfcAio_AIO(file, NFC_AIO_IO_READ, NFC_COMPRESSION_NONE, 0, kReadSizes[0], reads[0].data(),
                 nullptr, nullptr, Completions::Done, &slots[0]),
      NfcAio_AIO(file, NFC_AIO_IO_READ, NFC_COMPRESSION_ZLIB, 4096, kReadSizes[1], reads[1].data(),
                 nullptr, nullptr, Completions::Done, &slots[1]),
      NfcAio_AIO(file, 0, NFC_COMPRESSION_NONE, 65536, kWriteSizes[0], writes[0].data(), nullptr,
                 nullptr, Completions::Done, &slots[2]),
      NfcAio_AIO(file, 0, NFC_COMPRESSION_NONE, 0, kWriteSizes[1], writes[1].data(), nullptr,
                 nullptr, Completions::Done, &slots[3]),
      NfcAio_Sync(file, nullptr, Completions::Done, &slots[4]),
      NfcAio_DDBGet(file, "geometry.cylinders", &value, nullptr, Completions::Done, &slots[5]),
      NfcAio_DDBEnum(file, nullptr, &keys, Completions::Done, &slots[6]),
      NfcAio_DDBSet(file, "uuid", "60 00 c2 93", nullptr, Completions::Done, &slots[7]),
  };
  for (NfcErr result : queued) {
    if (result != NFC_ASYNC) {
      abort();
    }
  }
  completions.WaitFor(kBatchOps);
  if (value != nullptr && completions.results[5] != NFC_SUCCESS) {
    abort();
  }
  CheckText(value);
  free(value);
  if (keys.count < 0 || (keys.count > 0) != (keys.keys != nullptr) ||
      (keys.count > 0 && completions.results[6] != NFC_SUCCESS)) {
    abort();
  }
  for (int32_t i = 0; i < keys.count; i++) {
    if (keys.keys[i] == nullptr) {
      abort();
    }
    CheckText(keys.keys[i]);
  }
  NfcFssrvr_FreeDDBList(&keys);
  NfcAio_Wait(file);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  Nfc_SetReadTimeout(5000);
  // What one reply may make the client hold stays within the fuzzer's memory.
  Nfc_SetMemoryLimits(kMemoryLimit, 16u << 20);
  Log_AddCallbackSink(RecordLine, LOG_ERROR);
  peer = FuzzPeer_ListenForWsClients();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) {
    return 0;
  }
  const auto exchange = static_cast<Exchange>(data[0] & 3);
  if (exchange > kBatch) {
    return 0;
  }
  std::thread server = Serve(exchange, data + 1, size - 1);
  NfcSession *session = nullptr;
  if (NfcNet_SessionFromFd(&session, false, false, FuzzPeer_Connect(peer), nullptr) !=
      NFC_SUCCESS) {
    abort();
  }
  session->greeted = (data[0] & 4) != 0;  // as a session the authentication daemon handed over
  NfcAioSessionParams params = {};
  params.ioBufferSize = kIoBufferSize;
  if (NfcAio_OpenSession(session, &params) == NFC_SUCCESS && exchange >= kOpenDisk) {
    Completions opening;
    Completions::Slot slot = {&opening, kBatchOps};
    NfcAioOpenResult opened;
    NfcErr result =
        NfcAio_OpenDisk(session, "[ds1] vm/vm.sprx", 0, &opened, nullptr, Completions::Done, &slot);
    if (result == NFC_ASYNC) {
      opening.WaitFor(1);
      result = opening.results[kBatchOps];
    }
    if ((result == NFC_SUCCESS) != (opened.file != nullptr)) {
      abort();
    }
    if (result == NFC_SUCCESS && exchange == kBatch) {
      RunBatch(opened.file);
    }
  }
  NfcSessionClose(session);
  server.join();
  if (objectCountBroken) {
    abort();
  }
  return 0;
}
