#include "host/sanDiskCopy.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/hostChecksum.h"
#include "host/qelKestorHost.h"

namespace QelKestorHost {

namespace {

constexpr uint32_t kOpenReadOnly = 0x4;
constexpr char kScheme[] = "san://";

std::string Failure(const std::string &step, QelError error) {
  return step + " failed with code " + std::to_string(static_cast<unsigned long long>(error));
}

}  // namespace

const KestorPluginDescriptor *FindSanPlugin(KestorPluginList plugins) {
  for (; plugins != nullptr && *plugins != nullptr; plugins++) {
    if ((*plugins)->name != nullptr && std::strcmp((*plugins)->name, "san") == 0) {
      return *plugins;
    }
  }
  return nullptr;
}

bool CopySanDisk(const KestorPluginDescriptor &plugin, const std::string &token,
                 const std::string &localFile, const CopyProgress &progress, NetworkDiskCopy *copy,
                 std::string *why) {
  Callbacks callbacks = GetCallbacks();
  QelError error = plugin.init(callbacks.log, callbacks.warning, callbacks.panic);
  if (error != QEL_OK) {
    *why = Failure("Init of the \"san\" plug-in", error);
    return false;
  }
  // The host hands the plug-in the rest of a "san://rest" path.
  std::string rest = token.starts_with(kScheme) ? token.substr(std::strlen(kScheme)) : token;
  KestorPluginDiskInfo *info = nullptr;
  error = plugin.open(rest.c_str(), kOpenReadOnly, &info);
  if (error != QEL_OK) {
    plugin.exit();
    *why = Failure("Opening the disk", error);
    return false;
  }
  const uint64_t sectors = info->capacitySectors;
  bool ok = false;
  FILE *out = std::fopen(localFile.c_str(), "wb");
  if (out == nullptr) {
    *why = "cannot create " + localFile;
  } else {
    std::vector<uint8_t> piece(kRingPieceSectors * 512);
    ok = true;
    for (uint64_t sector = 0; ok && sector < sectors;) {
      uint64_t count = std::min<uint64_t>(kRingPieceSectors, sectors - sector);
      error = plugin.readWrite(info, true, sector, count, piece.data(), nullptr, nullptr);
      if (error != QEL_OK) {
        *why = Failure("Reading the disk at sector " + std::to_string(sector), error);
        ok = false;
      } else if (std::fwrite(piece.data(), 1, count * 512, out) != count * 512) {
        *why = "cannot write " + localFile;
        ok = false;
      } else {
        sector += count;
        if (progress) {
          progress(sector * 512, sectors * 512);
        }
      }
    }
    if (std::fclose(out) != 0 && ok) {
      *why = "cannot write " + localFile;
      ok = false;
    }
  }
  error = plugin.close(info);
  plugin.exit();
  if (ok && error != QEL_OK) {
    *why = Failure("Closing the disk", error);
    ok = false;
  }
  if (ok) {
    copy->capacity = sectors * 512;
    copy->sha256 = FileSha256(localFile);
  }
  return ok;
}

}  // namespace QelKestorHost
