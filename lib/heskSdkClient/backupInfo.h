/*
 * What a backup needs to know of one virtual machine: the datastore path of its configuration
 * file and its directories, its configuration and log files, and every virtual disk with its
 * place on its controller and the chain of files behind it, read from the current configuration
 * or from the one saved with a snapshot.
 *
 * A BackupInfo is filled once by CreateBackupInfo and then only read; it lives as long as a
 * reference to it. Its stubs and devices are the server's answers at build time.
 *
 * Server data is outside input: a field the build needs that is missing or of another kind ends
 * the build with a HeskSdkException naming it, unless a disk is meant to be dropped for it (then
 * it is logged). A failed build hands out nothing: the output reference and the disk map keep no
 * partly filled result. The fields read (docs/soapWireFormat.md lists them for the testbed):
 *   VirtualMachineConfigInfo: files (VirtualMachineFileInfo: vmPathName, logDirectory,
 *     suspendDirectory, snapshotDirectory), hardware (VirtualHardware: device, an array).
 *   Devices: key, controllerKey, unitNumber, backing; controllers busNumber.
 *   File backings: fileName, datastore; the six disk kinds diskMode and parent, three keyId,
 *     the version-2 flat kind thinProvisioned.
 *   VirtualMachineFileMap: file (an array of VirtualMachineFileMapEntry: name, type:
 *     "config", "auxConfig", "firmwareState", "snapshotIndex" make up the configuration, "log"
 *     is a log file). DatastoreSummary: type.
 * Kinds are told by type name, the type's own or an ancestor's, so a subtype the type table
 * knows (a particular SCSI controller, say) counts as its parent kind.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "heskSdkClient/rpcConnection.h"
#include "oskan/oskan.h"
#include "qiv/qiv.h"
#include "tandrel/tandrel.h"

namespace HeskSdkClient {

enum AdapterType : int32_t {
  kAdapterUnknown = 0,
  kAdapterIde = 1,
  kAdapterScsi = 2,
  kAdapterSata = 3,  // an AHCI controller
  kAdapterNvme = 4,
};

/*
 * The place of one virtual disk. Keys order by their first four fields (signed, first field
 * first); objectStore and controllerKey travel with the key but take no part in the order. The
 * transports read the six 32-bit words in this layout.
 */
struct DiskKey {
  int32_t adapterType = kAdapterUnknown;
  int32_t bus = -1;
  int32_t unit = -1;
  int32_t extra = 0;
  /* The disk's datastore is of type "nimbo" or "drova"; false unless it could be read. */
  bool objectStore = false;
  int32_t controllerKey = -1;

  bool operator<(const DiskKey &other) const;
};
static_assert(sizeof(DiskKey) == 24 && offsetof(DiskKey, objectStore) == 16 &&
              offsetof(DiskKey, controllerKey) == 20);

/* One file of a disk's backing chain. */
struct DiskFile {
  /* The datastore path as the server gives it: "[datastore] folder/file". */
  std::string path;
  /*
   * Unique within the virtual machine, e.g. "scsi0-1-0-P2-data.sprx". It is made of server text
   * (the file's base name, which may hold any character but "/"): it is not a safe local file name.
   */
  std::string name;
  bool thin = false;
  /* The VirtualDisk device. */
  Tandrel::Ref<Oskan::DataObject> disk;
};

/* Per disk its files: the disk's own (topmost) file first, then each parent to the base file. */
using DiskMap = std::map<DiskKey, std::vector<DiskFile>>;

namespace Snapshot {

class BackupInfo : public Tandrel::ObjectImpl {
 public:
  /*
   * Adds the disks of a virtual machine configuration to `disks`. Without a session the
   * datastores are not read and objectStore stays false. Throws HeskSdkException when the
   * configuration has no hardware ("Cannot get hardware description") or device list ("Cannot
   * get device list."), or for a disk that ends the build (see GetBackingInfo, AddDiskFiles);
   * `disks` is then unchanged.
   */
  static void ScanDevices(const Tandrel::Ref<Oskan::DataObject> &config,
                          const Tandrel::Ref<Tandrel::Service::Logger> &logger, bool checkModes,
                          DiskMap &disks, const Tandrel::Ref<RpcConnection> &session);

  /* The virtual machine described; none when built for a snapshot alone. */
  Tandrel::Ref<Qiv::VirtualMachine> vm;
  /* The snapshot whose saved configuration gave the disks, or none. */
  Tandrel::Ref<Qiv::Vm::Snapshot> snapshot;
  std::string vmPathName;
  std::string logDirectory;
  std::string suspendDirectory;
  std::string snapshotDirectory;
  /* From the virtual machine's current file layout, in server order. */
  std::vector<std::string> configFiles;
  std::vector<std::string> logFiles;
  DiskMap disks;
};

/*
 * Reads a virtual machine, or the configuration saved with one of its snapshots, into a new
 * BackupInfo. Without a vm the file fields stay empty. checkModes drops independent disks and
 * refuses unknown disk modes. `backupInfo` is emptied first and set only on success. Throws
 * HeskSdkException ("Specified snapshot does not exist.", "Could not get file info", ...), the
 * runtime's TypeMismatchException for a reference that is not a snapshot's, and the server's
 * other faults as Oskan::MethodFaultException.
 */
void CreateBackupInfo(const Tandrel::Ref<RpcConnection> &session,
                      const Tandrel::Ref<Qiv::VirtualMachine> &vm,
                      const Tandrel::Ref<Oskan::MoRef> &snapshot, bool checkModes,
                      Tandrel::Ref<BackupInfo> &backupInfo);

/*
 * Whether a VirtualDisk device is taken: fills the key's controllerKey, adapterType, bus, unit
 * and objectStore and replaces `files` with the backing chain's file names, top first. A disk is
 * dropped (false, logged) when its mode excludes it, when it has no controller key, known
 * controller or unit number. A disk not backed by a file throws.
 */
bool GetBackingInfo(const Tandrel::Ref<Tandrel::Service::Logger> &logger,
                    const std::vector<Oskan::Value> &devices,
                    const Tandrel::Ref<Oskan::DataObject> &disk, bool checkModes, DiskKey &key,
                    std::vector<std::string> &files, const Tandrel::Ref<RpcConnection> &session);

/* Whether the disk's backing carries an encryption key id; throws when no disk has the file. */
bool IsEncryptedDisk(const DiskMap &disks, const std::string &path);

}  // namespace Snapshot

/*
 * The first controller of the list with that device key: its AdapterType (0 for a controller of
 * another kind, logged) and bus number. None found leaves both 0.
 */
void FindDiskController(const std::vector<Oskan::Value> &devices, int32_t controllerKey,
                        int32_t &adapterType, int32_t &bus);

/* The backing's disk mode in lower case; empty for other backings and a missing mode. */
std::string GetDiskMode(const Tandrel::Ref<Oskan::DataObject> &backing);

/*
 * Whether a disk of that mode is backed up: "persistent", "nonpersistent" and "undoable" are;
 * independent disks and raw disk mappings without a mode are not (logged). Any other mode throws.
 */
bool CheckDiskMode(const Tandrel::Ref<Tandrel::Service::Logger> &logger,
                   const Tandrel::Ref<Oskan::DataObject> &backing);

/* The parent of a disk backing of the six kinds, or none. */
Tandrel::Ref<Oskan::DataObject> GetParentBacking(const Tandrel::Ref<Oskan::DataObject> &backing);

/* The CryptoKeyId of a version-2 sparse, version-2 flat or space-efficient sparse backing. */
Tandrel::Ref<Oskan::DataObject> GetDiskBackingKeyId(const Tandrel::Ref<Oskan::DataObject> &disk);

/* True only for a version-2 flat backing whose thinProvisioned is set and true. */
bool IsThinFlatDisk(const Tandrel::Ref<Oskan::DataObject> &disk);

/*
 * Adds the disk's files under the key, names made from the key, the chain position and the base
 * disk name. A malformed path ("Invalid ZRFS disk file name: ...", "Path ... is a directory name
 * and not a disk file name.") or a key already in the map throws and adds nothing.
 */
void AddDiskFiles(const DiskKey &key, const std::vector<std::string> &files,
                  const Tandrel::Ref<Oskan::DataObject> &disk, DiskMap &disks);

/*
 * Copies the VirtualMachineFileInfo's paths (a missing vmPathName throws "No path to kvr file")
 * and appends the layout's configuration and log files in its order; a missing layout or file
 * list adds nothing.
 */
void ReadVmFiles(const Tandrel::Ref<Oskan::DataObject> &fileInfo,
                 const Tandrel::Ref<Oskan::DataObject> &layout,
                 const Tandrel::Ref<Tandrel::Service::Logger> &logger,
                 Snapshot::BackupInfo &backupInfo);

/*
 * The device key of the disk whose top file, or any parent backing of it, has the path (exact
 * comparison; the first disk in key order wins). Throws when none has it or its key is unknown.
 */
int32_t GetDeviceKeyForDisk(const DiskMap &disks, const std::string &path);

/* "unknown", "ide", "scsi", "sata", "nvme" for 0 to 4; the empty text for any other number. */
std::string AdapterTypeName(int32_t adapterType);

}  // namespace HeskSdkClient
