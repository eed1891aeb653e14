#include "host/openDisk.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/hostChecksum.h"
#include "kestor/diskChain.h"
#include "kestor/kestor.h"
#include "kestor/kestorOpenFlags.h"
#include "keySafe/keySafe.h"

namespace QelKestorHost {

namespace {

constexpr uint64_t kPieceSectors = 2048; /* 1 MiB */

/* The password file's first line, or false when it cannot be read or holds none. */
bool ReadPassword(const std::string &file, std::vector<char> *password) {
  FILE *in = std::fopen(file.c_str(), "rb");
  if (in == nullptr) {
    return false;
  }
  char chunk[256];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, in)) > 0;) {
    password->insert(password->end(), chunk, chunk + n);
  }
  OPENSSL_cleanse(chunk, sizeof chunk);
  bool read = std::ferror(in) == 0;
  std::fclose(in);
  auto end = std::find_if(password->begin(), password->end(),
                          [](char c) { return c == '\n' || c == '\r' || c == '\0'; });
  std::fill(end, password->end(), '\0');
  password->resize(static_cast<size_t>(end - password->begin()) + 1);
  return read && password->size() > 1;
}

/* A ring of the file's password (AES-128), or NULL after the failure line. */
KeySafeUserRing *PasswordRing(const std::string &file) {
  std::vector<char> password;
  KeySafeUserRing *ring = nullptr;
  if (!ReadPassword(file, &password)) {
    std::printf("FAILED: reading the ring password file %s\n", file.c_str());
  } else if (KeySafeUserRing_Create(&ring) != KEYSAFE_SUCCESS ||
             KeySafeUserRing_AddPassword(ring, password.data(), "AES-128") != KEYSAFE_SUCCESS) {
    std::printf("FAILED: making the user ring\n");
    KeySafeUserRing_Destroy(ring);
    ring = nullptr;
  }
  OPENSSL_cleanse(password.data(), password.size());
  return ring;
}

int Fail(const std::string &step, KestorError error) {
  std::printf("FAILED: %s: %s\n", step.c_str(), Kestor_ErrorText(error));
  return 1;
}

/* Reads the open disk whole into the digest (and the copy). */
int ReadWhole(KestorHandle *handle, uint64_t capacity, FILE *copy, EVP_MD_CTX *digest) {
  std::vector<unsigned char> piece(kPieceSectors * 512);
  uint64_t printedTenth = 0;
  for (uint64_t sector = 0; sector < capacity;) {
    uint64_t count = std::min(kPieceSectors, capacity - sector);
    KestorError error = Kestor_ReadSectors(handle, sector, count, piece.data(), nullptr, nullptr);
    if (error != KESTOR_SUCCESS) {
      return Fail("reading sector " + std::to_string(sector), error);
    }
    size_t bytes = count * 512;
    if (EVP_DigestUpdate(digest, piece.data(), bytes) != 1 ||
        (copy != nullptr && fwrite(piece.data(), 1, bytes, copy) != bytes)) {
      std::printf("FAILED: digesting or copying sector %llu\n",
                  static_cast<unsigned long long>(sector));
      return 1;
    }
    sector += count;
    uint64_t tenth = sector * 10 / capacity;
    if (sector == capacity || tenth != printedTenth) {
      std::printf("  read %llu of %llu sectors (%llu%%)\n", static_cast<unsigned long long>(sector),
                  static_cast<unsigned long long>(capacity),
                  static_cast<unsigned long long>(sector * 100 / capacity));
      printedTenth = tenth;
    }
  }
  return 0;
}

}  // namespace

std::string LibraryPath(const std::string &path) {
  if (path.empty() || path[0] != '/') {
    return path;
  }
  std::string windows = "C:";
  for (char c : path) {
    windows += c == '/' ? '\\' : c;
  }
  return windows;
}

int OpenDiskAndDigest(const std::string &path, const std::string &copyTo, const std::string &expect,
                      const std::string &ringPasswordFile) {
  KeySafeUserRing *ring = nullptr;
  if (!ringPasswordFile.empty() && (ring = PasswordRing(ringPasswordFile)) == nullptr) {
    return 1;
  }
  if (!Kestor_InitLibrary()) {
    std::printf("FAILED: starting the disk library\n");
    KeySafeUserRing_Destroy(ring);
    return 1;
  }
  const std::string name = LibraryPath(path);
  KestorHandle *handle = nullptr;
  KestorInfo *info = nullptr;
  KestorError error =
      Kestor_OpenByPathAndInfo(name.c_str(), OPEN_RDONLY | OPEN_LOCK | DISKCHAIN_OPEN_PARENTS,
                               reinterpret_cast<uintptr_t>(ring), &handle, &info);
  int status = 0;
  if (error != KESTOR_SUCCESS) {
    status = Fail("opening " + name, error);
  } else {
    std::printf("opened %s: %llu sectors, %d link(s)\n", name.c_str(),
                static_cast<unsigned long long>(info->capacity), info->numLinks);
    FILE *copy = copyTo.empty() ? nullptr : std::fopen(copyTo.c_str(), "wb");
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if ((!copyTo.empty() && copy == nullptr) || !digest ||
        EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
      std::printf("FAILED: preparing the copy or the digest\n");
      status = 1;
    } else {
      status = ReadWhole(handle, info->capacity, copy, digest.get());
    }
    if (copy != nullptr && std::fclose(copy) != 0 && status == 0) {
      std::printf("FAILED: writing %s\n", copyTo.c_str());
      status = 1;
    }
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (status == 0 && EVP_DigestFinal_ex(digest.get(), sum, &length) == 1) {
      std::string sha256 = DigestHex(sum, length);
      bool same = expect.empty() || sha256 == expect;
      std::printf("  sha256 %s%s\n", sha256.c_str(),
                  expect.empty() ? "" : (same ? ": equal" : ": DIFFERENT"));
      status = same ? 0 : 1;
    }
    Kestor_FreeInfo(info);
    error = Kestor_CloseHandle(handle);
    if (error != KESTOR_SUCCESS) {
      status = Fail("closing " + name, error);
    }
  }
  Kestor_Exit();
  KeySafeUserRing_Destroy(ring);
  return status;
}

}  // namespace QelKestorHost
