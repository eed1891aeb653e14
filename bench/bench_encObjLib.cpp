// 64 KiB sequential reads and writes through the encrypted back ends ("encobj" and "encfile")
// against the plain-file back end on an object of the same size, all through ObjLib_Read and
// ObjLib_Write, with the bare crypto over the same bytes beside them: the data key's sector
// cipher for "encobj", CBC and the block MAC in 4064-byte blocks for "encfile". Each round runs
// every side in turn over the whole object; the figures are the medians of the rounds and each
// encrypted side is set against the plain side plus its crypto. The objects live under
// $KESTOR_BENCH_DIR (default /tmp) and are removed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/cryptoDataKey.h"
#include "crypto/cryptoHash.h"
#include "file/fileIO.h"
#include "keySafe/keySafe.h"
#include "objlib/objLib.h"
#include "pairReporter.h"
#include "public/memaligned.h"

namespace {

constexpr uint64_t kObjectSize = 256ULL << 20;
constexpr size_t kBlock = 64 << 10;
constexpr uint64_t kTransfers = kObjectSize / kBlock;
constexpr int kRounds = 3;
constexpr size_t kEncFileData = 4064; /* the data part of an encrypted data file's block */
constexpr size_t kMacSize = 16;
constexpr uint32_t kAccessRW = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;

enum class Side { PLAIN, ENCOBJ, ENCFILE };

struct Shape {
  const char *name;
  bool write;
};

const Shape kShapes[] = {{"seqRead64K", false}, {"seqWrite64K", true}};

std::string HostDir() {
  const char *dir = getenv("KESTOR_BENCH_DIR");
  return dir != nullptr ? dir : "/tmp";
}

std::string HostPath(Side side) {
  static const char *const kNames[] = {"plain", "encobj", "encfile"};
  return HostDir() + "/kestor-bench-enc-" + kNames[static_cast<int>(side)] + ".bin";
}

std::string Win(const std::string &host) {
  std::string out = "C:" + host;
  for (char &c : out) {
    c = c == '/' ? '\\' : c;
  }
  return out;
}

std::string ObjectID(Side side) {
  std::string path = Win(HostPath(side));
  return side == Side::ENCOBJ ? "encobj://" + path : side == Side::ENCFILE ? "encfile://" + path
                                                                           : path;
}

uint8_t *Buffer() {
  static uint8_t *buffer = [] {
    uint8_t *b = static_cast<uint8_t *>(Aligned_Malloc(kBlock, 4096));
    for (size_t i = 0; i < kBlock; i++) {
      b[i] = static_cast<uint8_t>(i * 31 + 1);
    }
    return b;
  }();
  return buffer;
}

/* One ring of one AES-128 key: it seals the encrypted object's data key and is the encrypted
 * file's key. */
KeySafeUserRing *Ring() {
  static KeySafeUserRing *ring = [] {
    KeySafeUserRing *made = nullptr;
    const CryptoCipher *cipher = nullptr;
    CryptoKey *key = nullptr;
    if (KeySafeUserRing_Create(&made) != KEYSAFE_SUCCESS ||
        CryptoCipher_FromString("AES-128", &cipher) != CRYPTO_ERROR_SUCCESS ||
        CryptoKey_Generate(cipher, &key) != CRYPTO_ERROR_SUCCESS ||
        KeySafeUserRing_AddKey(made, key) != KEYSAFE_SUCCESS) {
      abort();
    }
    CryptoKey_Free(key);
    return made;
  }();
  return ring;
}

bool Open(Side side, ObjLibHandle *handle) {
  std::string id = ObjectID(side);
  ObjLibOpenParams params = {};
  params.objectID = id.c_str();
  params.flags = kAccessRW;
  params.openAction = FILEIO_OPEN;
  params.keyRing = side == Side::PLAIN ? nullptr : Ring();
  return ObjLib_IsSuccess(ObjLib_Open(&params, handle));
}

/* Creates the object and writes every block of it once, so that reads meet real data. */
bool Make(Side side) {
  unlink(HostPath(side).c_str());
  ObjLibExtParams *ext = nullptr;
  std::string dir = Win(HostDir());
  if (!ObjLib_IsSuccess(ObjLib_CreateExtParams(
          dir.c_str(), side == Side::ENCOBJ ? OBJLIB_BE_ENCOBJ : OBJLIB_BE_FILE,
          OBJLIB_CLASS_VDISK, 0, nullptr, nullptr, &ext))) {
    return false;
  }
  ext->keyRing = side == Side::PLAIN ? nullptr : Ring();
  ObjLibCreateParams params = {strdup(ObjectID(side).c_str()), kObjectSize,
                               FILEIO_OPEN_CREATE_SAFE, kAccessRW, 0644, ext};
  bool made = ObjLib_IsSuccess(ObjLib_Create(&params));
  free(params.objectID);
  ObjLib_FreeExtParams(&ext);
  ObjLibHandle handle = 0;
  if (!made || !Open(side, &handle)) {
    return false;
  }
  for (uint64_t at = 0; at < kObjectSize && made; at += kBlock) {
    made = ObjLib_IsSuccess(ObjLib_Write(handle, Buffer(), kBlock, at));
  }
  return ObjLib_IsSuccess(ObjLib_Close(&handle)) && made;
}

/* One 64 KiB transfer per iteration, from the start of the object onwards. */
void ObjectRun(benchmark::State &state, const Shape &shape, Side side) {
  ObjLibHandle handle = 0;
  if (!Open(side, &handle)) {
    state.SkipWithError("open failed");
    return;
  }
  uint8_t *buffer = Buffer();
  uint64_t offset = 0;
  for (auto _ : state) {
    ObjLibError err = shape.write ? ObjLib_Write(handle, buffer, kBlock, offset)
                                  : ObjLib_Read(handle, buffer, kBlock, offset);
    if (!ObjLib_IsSuccess(err)) {
      state.SkipWithError("transfer failed");
      break;
    }
    offset = (offset + kBlock) % kObjectSize;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
  ObjLib_Close(&handle);
}

/* The encrypted object's crypto: its sectors under a data key of the ring's cipher. */
void DataKeyRun(benchmark::State &state, const Shape &shape) {
  CryptoKey *key = nullptr;
  CryptoDataKey *dataKey = nullptr;
  if (KeySafeUserRing_GetKey(Ring(), 0, &key) != KEYSAFE_SUCCESS) {
    state.SkipWithError("no key");
    return;
  }
  std::vector<uint8_t> iv(CryptoCipher_GetIVSize(CryptoKey_GetCipher(key)));
  dataKey = CryptoDataKey_Create(key, iv.data(), iv.size());
  CryptoKey_Free(key);
  if (dataKey == nullptr) {
    state.SkipWithError("no data key");
    return;
  }
  constexpr size_t kSectors = kBlock / CRYPTO_DATAKEY_SECTOR_SIZE;
  std::vector<uint8_t> out(kBlock);
  uint64_t sector = 0;
  for (auto _ : state) {
    CryptoDataKey_CryptSectors(shape.write, dataKey, sector, kSectors, Buffer(), out.data());
    benchmark::DoNotOptimize(out.data());
    sector = (sector + kSectors) % (kObjectSize / CRYPTO_DATAKEY_SECTOR_SIZE);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
  CryptoDataKey_Release(dataKey);
}

/* The encrypted file's crypto: CBC of each block's data under the key with an IV, and the
 * block's MAC over its number, data and IV. */
void CbcMacRun(benchmark::State &state, const Shape &shape) {
  CryptoKey *key = nullptr;
  const CryptoKeyedHash *keyedHash = nullptr;
  if (KeySafeUserRing_GetKey(Ring(), 0, &key) != KEYSAFE_SUCCESS ||
      CryptoKeyedHash_FromString("HMAC-SHA-1-128", &keyedHash) != CRYPTO_ERROR_SUCCESS) {
    CryptoKey_Free(key);
    state.SkipWithError("no key");
    return;
  }
  const uint8_t *keyBytes = nullptr;
  size_t keyLength = 0;
  CryptoKey_GetData(key, &keyBytes, &keyLength);
  std::vector<uint8_t> iv(CryptoCipher_GetIVSize(CryptoKey_GetCipher(key)), 0x5a);
  std::vector<uint8_t> out(kEncFileData + iv.size());
  uint8_t mac[kMacSize];
  uint64_t number = 1;
  for (auto _ : state) {
    for (size_t at = 0; at < kBlock; at += kEncFileData) {
      size_t length = kBlock - at < kEncFileData ? kBlock - at : kEncFileData;
      const uint8_t *in = Buffer() + at;
      if (shape.write) {
        CryptoKey_CBCEncrypt(key, iv.data(), iv.size(), in, out.data(), length);
      } else {
        CryptoKey_CBCDecrypt(key, iv.data(), iv.size(), in, out.data(), length);
      }
      const CryptoKeyedHashPiece pieces[] = {
          {&number, sizeof number}, {shape.write ? out.data() : in, length}, {iv.data(), iv.size()}};
      CryptoKeyedHash_Compute(keyedHash, keyBytes, keyLength, pieces, 3, mac, sizeof mac);
      benchmark::DoNotOptimize(mac);
      number++;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
  CryptoKey_Free(key);
}

}  // namespace

int main(int argc, char **argv) {
  if (!ObjLib_Init()) {
    return 1;
  }
  for (Side side : {Side::PLAIN, Side::ENCOBJ, Side::ENCFILE}) {
    if (!Make(side)) {
      std::fprintf(stderr, "cannot make %s\n", HostPath(side).c_str());
      return 1;
    }
  }
  /* Names of each shape: plain, encobj, encfile, the data key's cipher, CBC and MAC; the
   * figures carry the fixed iteration count in their names. */
  const std::string figured = "/iterations:" + std::to_string(kTransfers);
  std::vector<std::string> names;
  std::vector<std::string> figures;
  names.reserve(16);
  figures.reserve(16);
  std::vector<PairReporter::Pair> pairs;
  for (const Shape &shape : kShapes) {
    for (const char *side : {"plain/", "encobj/", "encfile/", "cipher.dataKey/", "cipher.cbcMac/"}) {
      names.push_back(std::string(side) + shape.name);
      figures.push_back(names.back() + figured);
    }
    const std::string *base = &figures[figures.size() - 5];
    pairs.push_back({base[1].c_str(), base[0].c_str(), base[3].c_str()});
    pairs.push_back({base[2].c_str(), base[0].c_str(), base[4].c_str()});
  }
  for (int round = 0; round < kRounds; round++) {
    for (size_t s = 0; s < sizeof kShapes / sizeof kShapes[0]; s++) {
      const Shape &shape = kShapes[s];
      const std::string *base = &names[s * 5];
      auto add = [](const std::string &name, auto run) {
        benchmark::RegisterBenchmark(name.c_str(), run)
            ->Iterations(static_cast<benchmark::IterationCount>(kTransfers))
            ->Unit(benchmark::kMicrosecond);
      };
      add(base[0], [&shape](benchmark::State &state) { ObjectRun(state, shape, Side::PLAIN); });
      add(base[1], [&shape](benchmark::State &state) { ObjectRun(state, shape, Side::ENCOBJ); });
      add(base[2], [&shape](benchmark::State &state) { ObjectRun(state, shape, Side::ENCFILE); });
      add(base[3], [&shape](benchmark::State &state) { DataKeyRun(state, shape); });
      add(base[4], [&shape](benchmark::State &state) { CbcMacRun(state, shape); });
    }
  }
  PairReporter reporter(pairs, 1e6, "us");
  RunWithPairs(&argc, argv, &reporter);
  ObjLib_Exit();
  for (Side side : {Side::PLAIN, Side::ENCOBJ, Side::ENCFILE}) {
    unlink(HostPath(side).c_str());
  }
  return 0;
}
