/* The host's view of a SAN disk; see sanDiskStore.h. */
#include "testbed/sanDiskStore.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

#include "win32/winCrtPoison.h"

namespace Testbed {

namespace {

// Turns byte ranges of a disk into reads and writes of the LUN images, by the extents in the
// server's placement record. It keeps a reference to the server, which must outlive the store.
class SanDiskStore : public DiskStore {
 public:
  SanDiskStore(const MgmtServer &server, SanLunFiles luns, std::string datastorePath,
               uint64_t capacity)
      : server_(server),
        luns_(std::move(luns)),
        datastorePath_(std::move(datastorePath)),
        capacity_(capacity) {}

  uint64_t Capacity() const override { return capacity_; }

  bool Read(uint64_t offset, uint8_t *buffer, size_t length, std::string *why) override {
    // Transfer fills only the stored pieces, so holes and lazy-zero ranges keep these zeros.
    std::memset(buffer, 0, length);
    return Transfer(offset, buffer, length, false, why);
  }
  bool Write(uint64_t offset, const uint8_t *data, size_t length, std::string *why) override {
    return Transfer(offset, const_cast<uint8_t *>(data), length, true, why);
  }

 private:
  static bool Stored(const SanExtent &extent) {
    return extent.lunId.rfind(kSanZeroMapping, 0) != 0 && (extent.flags & kSanExtentLazyZero) == 0;
  }

  /* The image of a LUN name, opened once; NULL when the host has no such LUN. */
  std::fstream *Lun(const std::string &name) {
    auto opened = images_.find(name);
    if (opened != images_.end()) {
      return &opened->second;
    }
    auto file = luns_.find(name);
    if (file == luns_.end()) {
      return nullptr;
    }
    std::fstream image(file->second, std::ios::binary | std::ios::in | std::ios::out);
    // A map keeps its elements in place, so pointers returned earlier stay valid as more LUNs
    // open. A failed open is not remembered and is tried again next time.
    return image.is_open() ? &images_.emplace(name, std::move(image)).first->second : nullptr;
  }

  /* The stored pieces of the range go to or come from their LUNs; a write needs every byte
   * stored and is refused before any is written. The record is read at every transfer, so the
   * blocks a client allocated count. */
  bool Transfer(uint64_t offset, uint8_t *buffer, size_t length, bool write, std::string *why) {
    SanDiskPlacement disk;
    if (!server_.GetSanDisk(datastorePath_, &disk)) {
      *why = "the disk has no placement";
      return false;
    }
    struct Piece {
      const SanExtent *extent;
      int64_t begin, end;
    };
    std::vector<Piece> pieces;
    const auto from = static_cast<int64_t>(offset);
    const auto to = static_cast<int64_t>(offset + length);
    int64_t covered = 0;
    // With extents of 1 MiB each, 2000 bytes from offset 1048000 make pieces of 576 and 1424
    // bytes. Extents must not overlap, or covered would count bytes twice. The pieces point into
    // disk, so it must stay unchanged until the transfer ends.
    for (const SanExtent &extent : disk.extents) {
      int64_t begin = std::max(from, extent.fileOffset);
      int64_t end = std::min(to, extent.fileOffset + extent.length);
      if (begin < end && Stored(extent)) {
        pieces.push_back({&extent, begin, end});
        covered += end - begin;
      }
    }
    if (write && covered != to - from) {
      *why = "the range touches blocks without storage, which the host does not allocate";
      return false;
    }
    for (const Piece &piece : pieces) {
      std::fstream *lun = Lun(piece.extent->lunId);
      if (lun == nullptr) {
        *why = "no LUN of the host is named " + piece.extent->lunId;
        return false;
      }
      const auto bytes = static_cast<std::streamsize>(piece.end - piece.begin);
      auto *at = reinterpret_cast<char *>(buffer + (piece.begin - from));
      // The stream is kept between transfers, and an error state left by an earlier one would make
      // the seek fail.
      lun->clear();
      // A file stream has one position for both directions, so seekg also sets where the write
      // goes. The seek is also what allows changing between reading and writing.
      lun->seekg(piece.extent->lunOffset + (piece.begin - piece.extent->fileOffset));
      if (write) {
        // Flushed so that others who open the image see the bytes, and so that a failed write
        // shows in the check below.
        lun->write(at, bytes).flush();
      } else {
        lun->read(at, bytes);
      }
      // A read that meets the image's end early fails too. Pieces before this one have already
      // been transferred by then.
      if (!*lun) {
        *why = "the LUN " + piece.extent->lunId + " cannot be " + (write ? "written" : "read");
        return false;
      }
    }
    return true;
  }

  const MgmtServer &server_;
  const SanLunFiles luns_;
  const std::string datastorePath_;
  const uint64_t capacity_;
  std::map<std::string, std::fstream> images_;
};

}  // namespace

std::unique_ptr<DiskStore> SanDiskStore_Open(const MgmtServer &server, SanLunFiles luns,
                                             const std::string &datastorePath) {
  SanDiskPlacement disk;
  if (luns.empty() || !server.GetSanDisk(datastorePath, &disk)) {
    return nullptr;
  }
  // The capacity is fixed here, while the extents are read anew at each transfer.
  return std::make_unique<SanDiskStore>(server, std::move(luns), datastorePath,
                                        static_cast<uint64_t>(disk.capacity));
}

}  // namespace Testbed
