/*
 * The transport modes ("nbd", "nbdssl", "san", "hotadd"), their registry and the process-wide
 * options of the host's SetOption that the modes read. A mode prepares disks through a mount
 * coordinator, a data access and its credentials, and knows nothing of token formats.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "heskSdkClient/rpcConnection.h"
#include "tandrel/tandrel.h"

namespace ZubLib::Transport {

/* "<unknown>", "nbd", "nbdssl", "san", "hotadd" by index 0 to 4, else "<invalid mode name>". */
const char *TransportModeName(int32_t index);

class Mode : public virtual Tandrel::Object {
 public:
  virtual std::string GetName() = 0;
  virtual bool PreFlight() = 0;
  /* `*errText` receives a new heap text (free()) on failure. */
  virtual bool Mount(const std::string &diskPath, bool readOnly, char **errText) = 0;
  virtual bool Unmount(const std::string &vmSpec, char **errText) = 0;
  virtual bool IsMounted(const std::string &diskPath) = 0;
  virtual void GetDiskToken(const std::string &diskPath, std::string &token, bool readOnly) = 0;
  virtual bool SetConnectOption(uint32_t option, const void *value) = 0;
};

using ModeFactory = Tandrel::Ref<Mode> (*)(const std::string &server, const std::string &user,
                                           const std::string &password,
                                           const Tandrel::Ref<HeskSdkClient::RpcConnection> &conn,
                                           const std::string &mountDir,
                                           const Tandrel::Ref<Oskan::MoRef> &vm,
                                           const Tandrel::Ref<Oskan::MoRef> &snapshot);

struct TransportModeEntry {
  std::string name;
  bool needsPlugin;
  ModeFactory factory;
};
using TransportModeRegistry = std::vector<TransportModeEntry>;

/* Empties the list and appends "san", "hotadd", "nbdssl", "nbd" with their factories. */
void FillTransportModeRegistry(TransportModeRegistry &registry);

Tandrel::Ref<Mode> CreateNfcMode(const std::string &server, const std::string &user,
                                 const std::string &password,
                                 const Tandrel::Ref<HeskSdkClient::RpcConnection> &conn,
                                 const std::string &mountDir, const Tandrel::Ref<Oskan::MoRef> &vm,
                                 const Tandrel::Ref<Oskan::MoRef> &snapshot);
Tandrel::Ref<Mode> CreateNfcSslMode(const std::string &server, const std::string &user,
                                    const std::string &password,
                                    const Tandrel::Ref<HeskSdkClient::RpcConnection> &conn,
                                    const std::string &mountDir,
                                    const Tandrel::Ref<Oskan::MoRef> &vm,
                                    const Tandrel::Ref<Oskan::MoRef> &snapshot);
Tandrel::Ref<Mode> CreateHotAddMode(const std::string &server, const std::string &user,
                                    const std::string &password,
                                    const Tandrel::Ref<HeskSdkClient::RpcConnection> &conn,
                                    const std::string &mountDir,
                                    const Tandrel::Ref<Oskan::MoRef> &vm,
                                    const Tandrel::Ref<Oskan::MoRef> &snapshot);
Tandrel::Ref<Mode> CreateSanMode(const std::string &server, const std::string &user,
                                 const std::string &password,
                                 const Tandrel::Ref<HeskSdkClient::RpcConnection> &conn,
                                 const std::string &mountDir, const Tandrel::Ref<Oskan::MoRef> &vm,
                                 const Tandrel::Ref<Oskan::MoRef> &snapshot);

/* The host's SetOption flags (kinds 3, 4, 5), false until set. */
extern std::atomic<bool> gSanAllowedInVm;
extern std::atomic<bool> gHotAddWithoutNfcSession;
void SetStrictDiskStatusCheckFlag(bool strict);
bool GetStrictDiskStatusCheckFlag();

}  // namespace ZubLib::Transport
