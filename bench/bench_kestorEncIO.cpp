// Encrypted disks through the disk library's front door: 1 MiB sequential reads and writes of a
// 1 GiB "monolithicFlat" disk whose sectors are encrypted under an XTS-AES-256 data key (sealed
// under a key ring, which the open gets as its parameter), against the same disk in clear, with
// the data key's bare sector cipher over the same 1 MiB beside them: the encrypted figure is set
// against clear plus cipher. Files live under $KESTOR_BENCH_DIR (default /tmp). Rounds
// ($KESTOR_BENCH_ROUNDS, at least 3) alternate which side runs first. The encrypted road
// decrypts on the thread that completes the read, so the figures are real time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "benchDisk.h"
#include "crypto/cryptoDataKey.h"
#include "kestor/kestor.h"
#include "kestor/kestorDataKeyList.h"
#include "kestor/kestorOpenFlags.h"
#include "keySafe/keySafe.h"
#include "pairReporter.h"

namespace {

const uint64_t kDiskSize = BenchDiskSize();
constexpr size_t kBlock = kBenchBufferSize;
constexpr uint64_t kSectorsPerBlock = kBlock / 512;
constexpr uint32_t kKeyId = 0x2a;

struct Shape {
  const char *name;
  bool write;
};

const Shape kShapes[] = {{"seqRead1M", false}, {"seqWrite1M", true}};

enum class Side { CLEAR, ENCRYPTED, CIPHER };

std::string Dir() {
  return BenchDir() + "/kestor-bench-enc-io";
}

/* The disk's data key and the ring of one AES-128 key that seals it. */
struct Keys {
  KeySafeUserRing *ring = nullptr;
  CryptoDataKey *dataKey = nullptr;
};

Keys &TheKeys() {
  static Keys keys;
  return keys;
}

bool MakeKeys() {
  Keys &keys = TheKeys();
  const CryptoCipher *ringCipher = nullptr;
  const CryptoCipher *diskCipher = nullptr;
  CryptoKey *key = nullptr;
  bool made = KeySafeUserRing_Create(&keys.ring) == KEYSAFE_SUCCESS &&
              CryptoCipher_FromString("AES-128", &ringCipher) == CRYPTO_ERROR_SUCCESS &&
              CryptoKey_Generate(ringCipher, &key) == CRYPTO_ERROR_SUCCESS &&
              KeySafeUserRing_AddKey(keys.ring, key) == KEYSAFE_SUCCESS &&
              CryptoCipher_FromString("XTS-AES-256", &diskCipher) == CRYPTO_ERROR_SUCCESS &&
              CryptoDataKey_Generate(diskCipher, &keys.dataKey) == CRYPTO_ERROR_SUCCESS;
  CryptoKey_Free(key);
  return made;
}

/* The "keyID" and "encryptionKeys" lines of the encrypted disk's descriptor. */
bool KeyLines(std::string *lines) {
  KestorDataKeyList *list = KestorDataKeyListCreate();
  KestorDataKeyListAdd(list, kKeyId, TheKeys().dataKey);
  KeySafe *safe = nullptr;
  char *text = nullptr;
  size_t length = 0;
  bool sealed = KestorDataKeyListSeal(TheKeys().ring, list, &safe) == KESTOR_SUCCESS &&
                KeySafe_Export(safe, &text, &length) == KEYSAFE_SUCCESS;
  KestorDataKeyListDestroy(list);
  KeySafe_Destroy(safe);
  if (sealed) {
    char id[16];
    snprintf(id, sizeof id, "%08x", kKeyId);
    *lines = "version=2\nkeyID=" + std::string(id) + "\nencryptionKeys=\"" + text + "\"\n";
  }
  free(text);
  return sealed;
}

std::string DescriptorPath(Side side) {
  return BenchWinPath(Dir() + (side == Side::ENCRYPTED ? "/encrypted.sprx" : "/clear.sprx"));
}

uint64_t RingParam(Side side) {
  return side == Side::ENCRYPTED ? reinterpret_cast<uintptr_t>(TheKeys().ring) : 0;
}

/* Writes the whole disk once through the front door, so reads meet real (encrypted) data. */
bool FillDisk(Side side) {
  KestorHandle *handle = nullptr;
  if (Kestor_OpenByPath(DescriptorPath(side).c_str(), OPEN_LOCK, RingParam(side), &handle) !=
      KESTOR_SUCCESS) {
    return false;
  }
  bool ok = true;
  for (uint64_t sector = 0; ok && sector < kDiskSize / 512; sector += kSectorsPerBlock) {
    ok = Kestor_WriteSectors(handle, sector, kSectorsPerBlock, BenchBuffer(), nullptr, nullptr) ==
         KESTOR_SUCCESS;
  }
  return Kestor_CloseHandle(handle) == KESTOR_SUCCESS && ok;
}

/* clear.sprx over clear.raw and encrypted.sprx over encrypted.raw, both filled. */
bool MakeDisks() {
  const std::string dir = Dir();
  std::filesystem::create_directories(dir + "/state");
  setenv("STANDIN_STATE_DIR", (dir + "/state").c_str(), 1);
  std::string keyLines;
  const std::string sectors = std::to_string(kDiskSize / 512);
  std::string encrypted =
      BenchDescriptor("monolithicFlat", "RW " + sectors + " FLAT \"encrypted.raw\" 0\n");
  bool made = MakeKeys() && KeyLines(&keyLines);
  if (made) {
    encrypted.replace(encrypted.find("version=1\n"), 10, keyLines);
  }
  return made && BenchFillFile(dir + "/clear.raw", kDiskSize, BenchBuffer(), kBlock) &&
         BenchFillFile(dir + "/encrypted.raw", kDiskSize, BenchBuffer(), kBlock) &&
         BenchWriteText(
             dir + "/clear.sprx",
             BenchDescriptor("monolithicFlat", "RW " + sectors + " FLAT \"clear.raw\" 0\n")) &&
         BenchWriteText(dir + "/encrypted.sprx", encrypted) && FillDisk(Side::CLEAR) &&
         FillDisk(Side::ENCRYPTED);
}

void DiskRun(benchmark::State &state, const Shape &shape, Side side) {
  KestorHandle *handle = nullptr;
  if (Kestor_OpenByPath(DescriptorPath(side).c_str(), OPEN_LOCK, RingParam(side), &handle) !=
      KESTOR_SUCCESS) {
    state.SkipWithError("open failed");
    return;
  }
  char *buffer = BenchBuffer();
  uint64_t sector = 0;
  for (auto _ : state) {
    KestorError error =
        shape.write
            ? Kestor_WriteSectors(handle, sector, kSectorsPerBlock, buffer, nullptr, nullptr)
            : Kestor_ReadSectors(handle, sector, kSectorsPerBlock, buffer, nullptr, nullptr);
    if (error != KESTOR_SUCCESS) {
      state.SkipWithError("transfer failed");
      break;
    }
    sector = (sector + kSectorsPerBlock) % (kDiskSize / 512);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
  Kestor_CloseHandle(handle);
}

/* The data key's sector cipher over the same 1 MiB, sector numbers running as on the disk. */
void CipherRun(benchmark::State &state, const Shape &shape) {
  std::vector<uint8_t> out(kBlock);
  const auto *in = reinterpret_cast<const uint8_t *>(BenchBuffer());
  uint64_t sector = 0;
  for (auto _ : state) {
    if (CryptoDataKey_CryptSectors(shape.write, TheKeys().dataKey, sector, kSectorsPerBlock, in,
                                   out.data()) != CRYPTO_ERROR_SUCCESS) {
      state.SkipWithError("cipher failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    sector = (sector + kSectorsPerBlock) % (kDiskSize / 512);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void Run(benchmark::State &state, const Shape &shape, Side side) {
  if (side == Side::CIPHER) {
    CipherRun(state, shape);
  } else {
    DiskRun(state, shape, side);
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (!BenchStartWithDisks(MakeDisks)) {
    return 1;
  }
  static const char *const kSideNames[] = {"Kestor/clear/", "Kestor/encrypted/", "cipher.dataKey/"};
  std::vector<std::string> names;
  std::vector<PairReporter::Pair> pairs;
  names.reserve(std::size(kShapes) * 3);
  int rounds = BenchRounds();
  for (const Shape &shape : kShapes) {
    for (const char *side : kSideNames) {
      names.push_back(side + std::string(shape.name));
    }
    const std::string *base = &names[names.size() - 3];
    pairs.push_back({base[1].c_str(), base[0].c_str(), base[2].c_str()});
    /* Shape by shape, each round in another order, so every side meets the same page cache. */
    for (int round = 0; round < rounds; round++) {
      for (int k = 0; k < 3; k++) {
        Side side = static_cast<Side>((round + k) % 3);
        benchmark::RegisterBenchmark(
            base[static_cast<int>(side)].c_str(),
            [&shape, side](benchmark::State &state) { Run(state, shape, side); })
            ->Unit(benchmark::kMicrosecond);
      }
    }
  }
  PairReporter reporter(pairs, 1e6, "us");
  RunWithPairs(&argc, argv, &reporter);
  CryptoDataKey_Release(TheKeys().dataKey);
  KeySafeUserRing_Destroy(TheKeys().ring);
  Kestor_Exit();
  std::filesystem::remove_all(Dir());
  return 0;
}
