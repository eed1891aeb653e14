/*
 * The connection behind each handle the host holds: its mode switch, the mode names GetModes
 * hands out and the token map. Every wrapper sits in one process-wide list under one lock, which
 * also guards every token map and every call into a switch made through a wrapper.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "public/pluginTables.h"
#include "tandrel/tandrel.h"
#include "zubLib/transportSwitch.h"

namespace ZubLib::Transport {

class Wrapper {
 public:
  Wrapper(const std::string &modes, const ConnectParams &params, const std::string &tmpDir,
          const std::string &snapshotId, bool readOnly, char **errText);
  virtual ~Wrapper();
  Wrapper(const Wrapper &) = delete;
  Wrapper &operator=(const Wrapper &) = delete;

  bool HasSwitch() const { return static_cast<bool>(switch_); }
  /* Valid until the next SetModes or the wrapper's end. */
  const char *GetModeNames() const { return modeNames_.c_str(); }
  QelError GetToken(const char *path, uint32_t flags, DiskToken *out, char **errText);
  QelError GetNextToken(DiskToken *inout, char **errText);
  void SetModes(const char *requested);
  QelError SetConnectOption(uint32_t option, void *value);
  /* Throws what the switch throws. Takes no list lock: the process lock serialises it. */
  void Unmount(const char *vmSpec, char **errText);

  /*
   * True when the handle is a wrapper of the list. The entries that hold the process lock ask
   * this before using a handle: only Disconnect and Exit, which hold the same lock, end wrappers.
   */
  static bool IsLive(const Wrapper *wrapper);
  /* ReleaseToken takes only the list lock: the check and the release happen under it together. */
  static void ReleaseToken(Wrapper *wrapper, DiskToken *token);
  /* Removes every wrapper from the list and destroys them in list order. */
  static void DestroyAll();

 private:
  using TokenMap = std::map<std::string, TokenEntry>;

  TokenMap tokens_;
  /*
   * Entries that GetNextToken replaced while other records still pointed at them, with the count
   * of those records: their texts stay valid until the last of them is released.
   */
  std::vector<TokenMap::node_type> retired_;
  Tandrel::Ref<Switch> switch_;
  std::string modeNames_;
};

/* The log form of a disk token: no password and no session id. */
std::string MaskDiskToken(const std::string &token);

}  // namespace ZubLib::Transport
