/*
 * One connection's mode switch: set up at Connect (login, the virtual machine, its disks, the
 * locked mount directory, the usable modes), then asked for tokens, narrowed, unmounted, and
 * destroyed with the connection, which gives back everything it took.
 */
#pragma once

#include <cstdint>
#include <string>

#include "misc/secretText.h"
#include "public/pluginTables.h"
#include "tandrel/tandrel.h"

namespace ZubLib::Transport {

/* A token search's result; an empty diskPath means no token. */
struct TokenEntry {
  std::string diskPath;
  std::string token;
  std::string modeName;
  uint32_t flags = 0;
  uint32_t refCount = 0;
};

class Switch : public virtual Tandrel::Object {
 public:
  virtual std::string GetModeNames() = 0;
  virtual void SelectModes(const std::string &requested) = 0;
  virtual void GetToken(const std::string &diskPath, TokenEntry *result, char **errText) = 0;
  virtual void GetNextToken(TokenEntry *entry, char **errText) = 0;
  virtual void Unmount(const std::string &vmSpec, char **errText) = 0;
  virtual bool SetConnectOption(uint32_t option, const void *value) = 0;
};

/*
 * The set-up; none on failure, with `*errText` set to a new heap text "Cannot use advanced
 * transport modes for %s/%s/%s: %s.".
 */
Tandrel::Ref<Switch> CreateSwitch(const std::string &modes, const ConnectParams &params,
                                  const std::string &tmpDir, const std::string &snapshotId,
                                  bool readOnly, char **errText);

/* Login data of the host's block; throws HeskSdkException for an unsupported credential type. */
void GetLoginCredentials(const ConnectParams &params, std::string &server, std::string &user,
                         SecretText &password, SecretText &cookie);

/* The reason text of a caught exception, as the front end's error texts carry it. */
std::string ExceptionReason(const std::exception_ptr &exception);

}  // namespace ZubLib::Transport
