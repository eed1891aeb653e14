#include "host/networkDiskCopy.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/hostChecksum.h"
#include "kestor/kestorOpenFlags.h"
#include "ssl/sslBinding.h"

namespace QelKestorHost {

namespace {

class Ring;

/* A piece of the ring: free, being read, or read and waiting for the sink. */
struct Piece {
  enum class State { Free, Reading, Filled };
  Ring *ring = nullptr;
  std::vector<uint8_t> data;
  uint64_t sector = 0;
  uint64_t count = 0;
  State state = State::Free;
  KestorError error = KESTOR_SUCCESS;
};

/*
 * The pieces, guarded by `lock`: the reader takes piece i % kRingPieces for the i-th read once
 * the sink has had the piece's previous read, so the sink finds the pieces in disk order.
 */
class Ring {
 public:
  Ring(KestorHandle *handle, uint64_t capacity) : handle_(handle), capacity_(capacity) {
    for (Piece &piece : pieces_) {
      piece.ring = this;
      piece.data.resize(kRingPieceSectors * 512);
    }
  }

  /* The reader thread: a read on every free piece until the disk is asked for or stopped. */
  void Issue() {
    for (uint64_t sector = 0, index = 0; sector < capacity_; index++) {
      Piece &piece = pieces_[index % kRingPieces];
      {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return stop_ || piece.state == Piece::State::Free; });
        if (stop_) {
          return;
        }
        piece.sector = sector;
        piece.count = std::min(kRingPieceSectors, capacity_ - sector);
        piece.state = Piece::State::Reading;
        outstanding_++;
      }
      sector += piece.count;
      // Every result, also a refusal, comes through the callback.
      Kestor_ReadSectors(handle_, piece.sector, piece.count, piece.data.data(), PieceRead, &piece);
    }
  }

  /* The calling thread: the pieces in order to the sink, then no read left outstanding. */
  KestorError Drain(const PieceSink &sink, bool *stopped) {
    KestorError result = KESTOR_SUCCESS;
    *stopped = false;
    for (uint64_t sector = 0, index = 0; sector < capacity_; index++) {
      Piece &piece = pieces_[index % kRingPieces];
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait(hold, [&] { return piece.state == Piece::State::Filled; });
      hold.unlock();
      if (piece.error != KESTOR_SUCCESS) {
        result = piece.error;
        break;
      }
      if (!sink(piece.sector, piece.data.data(), piece.count * 512)) {
        *stopped = true;
        break;
      }
      sector += piece.count;
      hold.lock();
      piece.state = Piece::State::Free;
      changed_.notify_all();
    }
    std::unique_lock<std::mutex> hold(lock_);
    stop_ = true;
    changed_.notify_all();
    changed_.wait(hold, [&] { return outstanding_ == 0; });
    return result;
  }

 private:
  static void PieceRead(void *data, KestorError error) {
    auto *piece = static_cast<Piece *>(data);
    Ring *ring = piece->ring;
    // Notified under the lock: the ring may end as soon as the drain sees the last read done.
    std::lock_guard<std::mutex> hold(ring->lock_);
    piece->error = error;
    piece->state = Piece::State::Filled;
    ring->outstanding_--;
    ring->changed_.notify_all();
  }

  KestorHandle *handle_;
  uint64_t capacity_;
  Piece pieces_[kRingPieces];
  std::mutex lock_;
  std::condition_variable changed_;
  bool stop_ = false;
  uint32_t outstanding_ = 0;
};

bool Refuse(std::string *why, const std::string &text) {
  *why = text;
  return false;
}

std::string Failure(const std::string &step, KestorError error) {
  return step + " failed: " + Kestor_ErrorText(error);
}

}  // namespace

KestorError ReadDiskThroughRing(KestorHandle *handle, uint64_t capacity, const PieceSink &sink,
                                bool *stopped) {
  Ring ring(handle, capacity);
  std::thread reader([&ring] { ring.Issue(); });
  KestorError result = ring.Drain(sink, stopped);
  reader.join();
  return result;
}

bool CopyNetworkDisk(const std::string &token, const std::string &localFile,
                     const CopyProgress &progress, NetworkDiskCopy *copy, std::string *why,
                     const LibrarySetup &setup) {
  // The host's own start-up of the TLS library, which the NBD client's daemon connection needs.
  SSL_InitLibrary(nullptr, nullptr, false);
  if (!Kestor_InitLibrary()) {
    return Refuse(why, "the disk library did not start");
  }
  if (setup && !setup(why)) {
    Kestor_Exit();
    return false;
  }
  KestorHandle *handle = nullptr;
  KestorInfo *info = nullptr;
  KestorError error =
      Kestor_OpenByPathAndInfo(token.c_str(), OPEN_RDONLY | OPEN_LOCK, 0, &handle, &info);
  if (error != KESTOR_SUCCESS) {
    Kestor_Exit();
    return Refuse(why, Failure("Opening the disk", error));
  }
  const uint64_t capacity = info->capacity;
  Kestor_FreeInfo(info);

  bool ok = false;
  FILE *out = std::fopen(localFile.c_str(), "wb");
  if (out == nullptr) {
    *why = "cannot create " + localFile;
  } else {
    bool stopped = false;
    error = ReadDiskThroughRing(
        handle, capacity,
        [&](uint64_t sector, const uint8_t *data, size_t length) {
          if (std::fwrite(data, 1, length, out) != length) {
            return false;
          }
          if (progress) {
            progress(sector * 512 + length, capacity * 512);
          }
          return true;
        },
        &stopped);
    bool closed = std::fclose(out) == 0;
    if (error != KESTOR_SUCCESS) {
      *why = Failure("Reading the disk", error);
    } else if (stopped || !closed) {
      *why = "cannot write " + localFile;
    } else {
      ok = true;
    }
  }
  error = Kestor_CloseHandle(handle);
  Kestor_Exit();
  if (ok && error != KESTOR_SUCCESS) {
    return Refuse(why, Failure("Closing the disk", error));
  }
  if (ok) {
    copy->capacity = capacity * 512;
    copy->sha256 = FileSha256(localFile);
  }
  return ok;
}

}  // namespace QelKestorHost
