/*
 * Hosted sparse extent tests: the file's fields read without the extent's own structures, data
 * patterns, creation of sparse-only files, and a fixture that opens, reads and writes extents in
 * a scratch directory and closes what a test left open.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "extentSupport.h"
#include "kestor/descriptor.h"
#include "kestor/extentTables.h"
#include "kestor/kestorSettings.h"
#include "kestor/sparseExtentInt.h"
#include "public/memaligned.h"

/* An opened extent carries this same table in its interface member, so calls on it don't come back
   here. */
inline const ExtentInterface *Sparse() {
  return ExtentTypeToInterface(EXTENT_TYPE_SPARSE);
}

/* Little-endian fields of a file's bytes, read here without the extent's own structures. */
inline uint64_t Field(const std::string &bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; i++) {
    /* Byte i lands at bit 8 * i, so the bytes 58 52 50 53 give 0x53505258. Going through uint8_t
       keeps a char above 0x7F from sign-extending over the higher bytes, and at() throws when the
       field runs past the end. */
    value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes.at(offset + i))) << (8 * i);
  }
  return value;
}

/* Overwrites in place and doesn't grow the string, so the field must already lie inside it. Bits
   above the width are cut off. */
inline void PutField(std::string *bytes, size_t offset, size_t width, uint64_t value) {
  for (size_t i = 0; i < width; i++) {
    (*bytes)[offset + i] = static_cast<char>(value >> (8 * i));
  }
}

/* The header fields at their stored offsets. */
struct StoredHeader {
  /* All numbers are widened to 64 bits whatever their stored width. The stored fields follow each
     other without padding: capacity takes 8 bytes from 12, algorithm 2 bytes from 77. */
  uint64_t magic, version, flags, capacity, grainSize, descriptorOffset, descriptorSize,
      numGTEsPerGT, rgdOffset, gdOffset, overhead, unclean, algorithm;
  std::string newline;
  /* Copies everything out, so the struct stays valid after the file string changes. The bytes must
     reach at least at + 79, or Field throws. */
  explicit StoredHeader(const std::string &file, size_t at = 0)
      : magic(Field(file, at + 0, 4)),
        version(Field(file, at + 4, 4)),
        flags(Field(file, at + 8, 4)),
        capacity(Field(file, at + 12, 8)),
        grainSize(Field(file, at + 20, 8)),
        descriptorOffset(Field(file, at + 28, 8)),
        descriptorSize(Field(file, at + 36, 8)),
        numGTEsPerGT(Field(file, at + 44, 4)),
        rgdOffset(Field(file, at + 48, 8)),
        gdOffset(Field(file, at + 56, 8)),
        overhead(Field(file, at + 64, 8)),
        unclean(Field(file, at + 72, 1)),
        algorithm(Field(file, at + 77, 2)),
        newline(file.substr(at + 73, 4)) {}
};

inline std::string Pattern(size_t bytes, uint32_t seed) {
  std::string out(bytes, '\0');
  std::mt19937 random(seed);
  for (char &c : out) {
    /* Gives 1 to 251 and no zero byte, so written sectors can't be taken for unallocated ones. The
       same size and seed repeat the same bytes, which lets a test rebuild its expectation. */
    c = static_cast<char>(random() % 251 + 1);
  }
  return out;
}

/* Text that deflates well, as most disk data does. */
inline std::string Compressible(size_t bytes, uint32_t seed) {
  std::string out(bytes, '\0');
  for (size_t i = 0; i < bytes; i++) {
    /* Runs of 64 equal letters that repeat after 448 bytes. The seed shifts the phase modulo 7, so
       seeds 1 and 8 give the same text. */
    out[i] = static_cast<char>('a' + (i / 64 + seed) % 7);
  }
  return out;
}

struct CreateOptions {
  /* The defaults make 16 grains of 64 KiB, which one table of 512 entries maps. Designated
     initialisers at the callers must keep the order of these members. */
  uint64_t capacity = 2048;
  uint32_t grainSize = 128;
  uint64_t descriptorSize = 0;
  bool markers = false;
  uint16_t compress = 0;
  bool noPrealloc = false;
};

/* A new sparse-only extent file through the table's creation. */
inline KestorError CreateSparseFile(std::string path, const CreateOptions &o) {
  ExtentCreateParam entry = {};
  /* The field wants a mutable char pointer, hence the path by value: this copy lives until Create
     returns. */
  entry.backingFile = path.data();
  entry.perm = 2;
  entry.length = o.capacity;
  entry.create = true;
  entry.type = EXTENT_TYPE_SPARSE;
  entry.grainSize = o.grainSize;
  entry.descriptorSize = o.descriptorSize;
  entry.headerKind = 1;
  entry.markers = o.markers;
  entry.compressAlgorithm = o.compress;
  entry.noPreallocTables = o.noPrealloc;
  return Sparse()->Create(&entry, nullptr, 0, nullptr, 0);
}

/* The legacy header of a root disk of one piece: whole cylinders of 16 x 63 sectors, SCSI,
 * generation 0x1234. */
inline CowdCreateParams LegacyRootParams(uint32_t totalCapacity = 8192) {
  CowdCreateParams cowd = {};
  cowd.root = true;
  cowd.driveType = "scsi";
  /* Rounds down: 8192 sectors give 8 cylinders, which cover 8064 sectors and leave 128 outside the
     geometry. */
  cowd.cylinders = totalCapacity / (16 * 63);
  cowd.heads = 16;
  cowd.sectors = 63;
  cowd.totalCapacity = totalCapacity;
  cowd.numDisks = 1;
  /* Comes back as the cid of the descriptor that is made from a legacy header. */
  cowd.generation = 0x1234;
  cowd.toolsVersion = 5;
  return cowd;
}

/* A new file with the legacy header (kind 2) or both headers (kind 3), grain 128. */
inline KestorError CreateLegacyFile(std::string path, uint32_t kind, const CowdCreateParams &cowd,
                                    uint64_t capacity, uint64_t descriptorSize = 0) {
  ExtentCreateParam entry = {};
  entry.backingFile = path.data();
  entry.perm = 2;
  entry.length = capacity;
  entry.create = true;
  entry.type = EXTENT_TYPE_SPARSE;
  entry.grainSize = 128;
  entry.descriptorSize = descriptorSize;
  entry.headerKind = kind;
  entry.cowdParams = const_cast<CowdCreateParams *>(&cowd);
  return Sparse()->Create(&entry, nullptr, 0, nullptr, 0);
}

/* open_ holds what a test has opened and not yet closed. Close through the fixture, not through
   the interface, or TearDown closes the extent a second time. */
class SparseExtentTest : public ExtentTest {
 protected:
  void SetUp() override {
    ExtentTest::SetUp();
    kestorSettings = kestorDefaultSettings;
  }
  void TearDown() override {
    /* Runs before the settings and the scratch directory are reset, and still checks each result,
       so a failing last close fails the test. */
    for (ExtentHeader *extent : open_) {
      EXPECT_EQ(extent->interface->Close(extent), KESTOR_SUCCESS);
    }
    kestorSettings = kestorDefaultSettings;
    ExtentTest::TearDown();
  }
  std::string Path(const std::string &name) const { return WinScratch() + "\\" + name; }
  KestorError Create(const std::string &name, const CreateOptions &o) {
    return CreateSparseFile(Path(name), o);
  }
  KestorError Open(const std::string &name, ExtentHeader **extent, uint32_t flags = 0,
                   uint32_t access = 2, CryptoDataKey *key = nullptr) {
    ExtentOpenParams params = {flags, access, 0, 0, EXTENT_TYPE_SPARSE};
    std::string line = "\"" + name + "\"";
    KestorError error =
        Sparse()->Open(&params, line.c_str(), WinScratch().c_str(), 16, key, extent);
    if (error == KESTOR_SUCCESS) {
      open_.push_back(*extent);
    }
    return error;
  }
  ExtentHeader *MustOpen(const std::string &name, uint32_t flags = 0) {
    ExtentHeader *extent = nullptr;
    /* Records the failure and goes on, because the ASSERT macros of gtest need a function that
       returns void. */
    EXPECT_EQ(Open(name, &extent, flags), KESTOR_SUCCESS)
        << ::testing::PrintToString(LogLines_All());
    return extent;
  }
  KestorError Close(ExtentHeader *extent) {
    /* Taken off the list first, so that a failed close isn't repeated in TearDown. The extent must
       be on the list. */
    open_.erase(std::find(open_.begin(), open_.end(), extent));
    return extent->interface->Close(extent);
  }
  std::string Read(ExtentHeader *extent, int64_t start, int64_t sectors,
                   KestorError expect = KESTOR_SUCCESS) {
    size_t bytes = static_cast<size_t>(sectors) * 512;
    char *buffer = static_cast<char *>(Aligned_Malloc(bytes, 4096));
    /* A filler other than zero shows sectors that the transfer left untouched where zeros are
       expected. */
    memset(buffer, 0x5A, bytes);
    EXPECT_EQ(Transfer(extent, start, sectors, buffer, true), expect);
    std::string out(buffer, bytes);
    Aligned_Free(buffer);
    return out;
  }
  KestorError Write(ExtentHeader *extent, int64_t start, const std::string &data) {
    char *buffer = static_cast<char *>(Aligned_Malloc(data.size(), 4096));
    memcpy(buffer, data.data(), data.size());
    KestorError error =
        Transfer(extent, start, static_cast<int64_t>(data.size() / 512), buffer, false);
    Aligned_Free(buffer);
    return error;
  }
  uint64_t FileSize(const std::string &name) const {
    return std::filesystem::file_size(Scratch() + "/" + name);
  }
  std::vector<ExtentHeader *> open_;
};
