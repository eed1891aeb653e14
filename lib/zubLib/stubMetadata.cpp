/* Caching, copying, comparing and writing back the descriptor metadata of hot-added disks. */
#include "zubLib/stubMetadata.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "heskSdkClient/heskSdkException.h"
#include "kestor/kestor.h"
#include "kestor/kestorDB.h"
#include "kestor/kestorError.h"
#include "kestor/kestorOpenFlags.h"
#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcSession.h"
#include "partition/partition.h"
#include "zubLib/hotAddInt.h"
#include "zubLib/nfcUtil.h"
#include "win32/winCrtPoison.h"

namespace ZubLib::HotAdd {

using HeskSdkClient::DiskMap;
using HeskSdkClient::HeskSdkException;
using HeskSdkClient::RpcConnection;
using Oskan::DataObject;
using Oskan::MoRef;
using Oskan::Value;
using Tandrel::Ref;
using Tandrel::Service::LogInternal;
using Logger = Tandrel::Service::Logger;

namespace {

/* Open flags of a stub whose data base is read or written: no I/O. */
constexpr uint32_t kLinkOpenFlags = OPEN_NOIO | 0x2;
constexpr uint32_t kSignatureOpenFlags = 14;
constexpr uint32_t kSectorBytes = 512;

/* The disk library started for the scope (its start is counted), and a handle closed with it. */
class LinkAccess {
 public:
  LinkAccess() : started_(Kestor_InitLibrary()) {}
  ~LinkAccess() {
    Close();
    if (started_) {
      Kestor_Exit();
    }
  }
  KestorError Open(const std::string &path) {
    return started_ ? Kestor_OpenByPath(path.c_str(), kLinkOpenFlags, 0, &handle_) : KESTOR_NOINIT;
  }
  KestorError Close() {
    KestorError error = KESTOR_SUCCESS;
    if (handle_ != nullptr) {
      error = Kestor_CloseHandle(handle_);
      handle_ = nullptr;
    }
    return error;
  }
  KestorHandle *Handle() const { return handle_; }

 private:
  const bool started_;
  KestorHandle *handle_ = nullptr;
};

[[noreturn]] void ThrowWithText(const char *text, KestorError error) {
  throw HeskSdkException(std::string(text) + ": " + Kestor_ErrorText(error));
}

/* An NFC session on one device of the machine, closed when it goes. */
class MetadataSession {
 public:
  MetadataSession(const Ref<RpcConnection> &connection, const Ref<MoRef> &vm, int32_t deviceKey)
      : connection_(connection), vm_(vm), deviceKey_(deviceKey) {
    Open();
  }
  ~MetadataSession() { Close(); }
  void Renew() {
    Close();
    Open();
  }
  NfcSession *Get() const { return session_; }

 private:
  void Open() {
    Ref<DataObject> ticket;
    NfcUtil::GetVmFileTicket(connection_, vm_, deviceKey_, true, ticket);
    NfcUtil::ConnectWithTicket(ticket, connection_->GetHost(), true, &session_, &cnx_);
  }
  void Close() {
    if (session_ != nullptr || cnx_ != nullptr) {
      Nfc_CloseAuthdConnection(session_, cnx_);
    }
    session_ = nullptr;
    cnx_ = nullptr;
  }

  Ref<RpcConnection> connection_;
  Ref<MoRef> vm_;
  int32_t deviceKey_;
  NfcSession *session_ = nullptr;
  CnxConnection *cnx_ = nullptr;
};

/* The partition reader's callback over the sector read before: the sectors given, 0 for others. */
uint32_t ReadSector(void *data, uint64_t first, uint64_t count, void *buffer) {
  if (first != 0 || count != 1) {
    return 0;
  }
  std::memcpy(buffer, data, kSectorBytes);
  return 1;
}

/* The MBR disk signature of the file's first sector, read over the session. */
bool DiskSignature(NfcSession *session, const std::string &path, uint32_t *signature) {
  NfcDiskGeometry geometry{};
  uint32_t detail = 0;
  if (NfcFssrvr_OpenDisk(session, path.c_str(), kSignatureOpenFlags, &geometry, &detail) !=
      NFC_SUCCESS) {
    throw HeskSdkException("Could not open disk for disk signature retrieval.");
  }
  if (detail != 0) {
    // Open although the reply carried an error detail.
    NfcFssrvr_Close(session, &detail);
    throw HeskSdkException("Could not open disk for disk signature retrieval.");
  }
  uint8_t sector[kSectorBytes] = {};
  uint32_t readDetail = 0;
  NfcErr read = NfcFssrvr_ClientIO(session, false, 0, kSectorBytes, sector, &readDetail);
  uint32_t closeDetail = 0;
  NfcFssrvr_Close(session, &closeDetail);
  if (read != NFC_SUCCESS || readDetail != 0) {
    throw HeskSdkException("Could not read disk for disk signature retrieval.");
  }
  return Partition_GetMbrSignature(ReadSector, sector, kSectorBytes, signature);
}

std::string FileNameOf(const DataObject &backing) {
  const Value &fileName = backing.Get("fileName");
  return fileName.GetKind() == Value::Kind::kString ? fileName.AsString() : std::string();
}

/* A data-base key or value as the link's list hands it, freed here. */
std::string Take(char *text) {
  std::string out = text != nullptr ? text : "";
  free(text);
  return out;
}

}  // namespace

std::string MetadataCacheKey(const HeskSdkClient::DiskKey &key, const std::string &path) {
  return std::to_string(key.bus) + "-" + std::to_string(key.unit) + "-" + path;
}

void CacheSprxMetadata(const Ref<RpcConnection> &connection, const Ref<MoRef> &vm,
                       const DiskMap &disks, MetadataCache &cache) {
  const Ref<Logger> logger = connection->GetLogger();
  for (const auto &[key, files] : disks) {
    if (files.empty()) {
      continue;
    }
    const int32_t deviceKey = HeskSdkClient::GetDeviceKeyForDisk(disks, files.front().path);
    MetadataSession session(connection, vm, deviceKey);
    LogInternal(logger, 16, "Established NFC session for metadata and disk signature access.");
    DiskDatabase ddb;
    for (const HeskSdkClient::DiskFile &file : files) {
      const std::string cacheKey = MetadataCacheKey(key, file.path);
      if (cache.count(cacheKey) != 0) {
        continue;
      }
      NfcUtil::GetDiskDatabase(file.path, session.Get(), ddb);
      session.Renew();
      LogInternal(logger, 16, "CacheSprxMetadata: Getting disk signature for disk %1", file.path);
      uint32_t signature = 0;
      if (DiskSignature(session.Get(), file.path, &signature)) {
        ddb["disksignature"] = std::to_string(signature);
      }
      cache[cacheKey] = ddb;
    }
  }
}

void CacheSprxMetadataOverHttp(const Ref<RpcConnection> &connection, const Ref<MoRef> &vm,
                               const DiskMap &disks, MetadataCache &cache) {
  std::map<std::string, std::string> texts;
  // Every file of the machine lies in its datacenter: the path is walked up once per call.
  std::optional<std::string> datacenterPath;
  for (const auto &[key, files] : disks) {
    for (const HeskSdkClient::DiskFile &file : files) {
      const std::string cacheKey = MetadataCacheKey(key, file.path);
      if (cache.count(cacheKey) != 0) {
        continue;
      }
      DiskDatabase ddb;
      Ref<DataObject> backing = file.disk ? FieldObject(*file.disk, "backing") : nullptr;
      if (backing && !IsFileBacking(*backing)) {
        Tandrel::ThrowTypeMismatchException("VirtualDeviceFileBackingInfo",
                                            backing->GetType().GetName());
      }
      // Every file of a chain carries the disk's device: a file's own data base starts at its
      // own backing.
      for (Ref<DataObject> at = backing; at; at = HeskSdkClient::GetParentBacking(at)) {
        if (FileNameOf(*at) == file.path) {
          backing = at;
          break;
        }
      }
      for (Ref<DataObject> at = backing; at; at = HeskSdkClient::GetParentBacking(at)) {
        const std::string name = FileNameOf(*at);
        auto known = texts.find(name);
        if (known == texts.end()) {
          if (!datacenterPath) {
            datacenterPath = DatastoreFile::DatacenterPath(connection, vm);
          }
          known = texts.emplace(name, DatastoreFile(connection, name, vm).Retrieve(&*datacenterPath))
                      .first;
        }
        DiskDatabase own;
        ParseDescriptorDdb(known->second, own);
        ddb.insert(own.begin(), own.end());
      }
      cache[cacheKey] = ddb;
    }
  }
}

void ReadLocalDiskDatabase(const HotAddDiskRecord &record, DiskDatabase &ddb,
                           const Ref<Logger> &logger) {
  LinkAccess link;
  KestorError error = link.Open(record.localPath);
  LogInternal(logger, 32, "Opened disk %1 to read metadata", record.diskPath);
  if ((error & 0xFF) != 0) {
    ThrowWithText("Could not open local disk", error);
  }
  char **keys = Kestor_DBListKeys(link.Handle());
  if (keys == nullptr) {
    link.Close();
    ThrowWithText("Unable to retrieve disk database keys.", error);
  }
  std::unique_ptr<char *, decltype(&free)> list(keys, free);
  KestorError failed = KESTOR_SUCCESS;
  for (char **at = keys; *at != nullptr; at++) {
    const std::string name = Take(*at);
    if ((failed & 0xFF) != 0) {
      continue;
    }
    char *value = nullptr;
    failed = Kestor_DBGetValue(link.Handle(), name.c_str(), &value);
    std::string text = Take(value);
    if ((failed & 0xFF) == 0) {
      ddb[name] = text;
    }
  }
  if ((failed & 0xFF) != 0) {
    link.Close();
    ThrowWithText("Unable to retrieve disk database value.", failed);
  }
  error = link.Close();
  if ((error & 0xFF) != 0) {
    ThrowWithText("Could not close local disk handle.", error);
  }
  LogInternal(logger, 32, "Closed disk %1 after read metadata", record.diskPath);
}

void SetLinkMetadata(MetadataCache &cache, const HotAddDiskRecord &record,
                     const Ref<Logger> &logger) {
  DiskDatabase &entry = cache[MetadataCacheKey(record.key, record.diskPath)];
  {
    LinkAccess link;
    KestorError error = link.Open(record.localPath);
    LogInternal(logger, 32, "Opened disk %1 to set metadata", record.diskPath);
    if ((error & 0xFF) != 0) {
      ThrowWithText("Could not open local disk", error);
    }
    for (const auto &[name, value] : entry) {
      // The grain size belongs to the source's extents, not to the stub's device.
      if (name != "grain") {
        Kestor_DBSetValue(link.Handle(), name.c_str(), value.c_str());
      }
    }
    if ((link.Close() & 0xFF) != 0) {
      throw HeskSdkException("Could not close local disk handle.");
    }
  }
  LogInternal(logger, 32, "Closed disk %1 after setting metadata", record.diskPath);
  ReadLocalDiskDatabase(record, entry, logger);
}

void RecordChangedMetadata(MetadataCache &cache, const HotAddDiskRecord &record,
                           std::vector<HotAddDiskRecord> &changed, const Ref<Logger> &logger) {
  HotAddDiskRecord copy = record;
  const std::string &path = record.diskPath;
  if (copy.readOnly) {
    LogInternal(logger, 32, "Won't update cached metadata for %1 (readonly).", path);
    return;
  }
  const DiskDatabase cached = cache[MetadataCacheKey(record.key, path)];
  DiskDatabase current;
  ReadLocalDiskDatabase(record, current, logger);
  for (const auto &[name, value] : current) {
    if (name == "longContentID") {
      LogInternal(logger, 32, "%1 DDB long content id is now '%2' (ignored).", path, value);
      continue;
    }
    auto known = cached.find(name);
    if (known == cached.end()) {
      LogInternal(logger, 32, "%1 DDB '%2' was added with value '%3'.", path, name, value);
      copy.changed[name] = value;
    } else if (known->second != value) {
      LogInternal(logger, 32, "%1 DDB '%2' was changed from '%3' to '%4'.", path, name,
                  known->second, value);
      copy.changed[name] = value;
    }
  }
  if (copy.changed.empty()) {
    LogInternal(logger, 16, "There is no sprx stub metadata changed for %1.", path);
    return;
  }
  LogInternal(logger, 16, "Detect sprx stub metadata was changed for %1.", path);
  changed.push_back(copy);
}

void WriteBackMetadata(const Ref<RpcConnection> &connection, const Ref<MoRef> &vm,
                       const std::string &diskPath, std::vector<HotAddDiskRecord> &changed) {
  const Ref<Logger> logger = connection->GetLogger();
  auto found = std::find_if(changed.begin(), changed.end(), [&](const HotAddDiskRecord &record) {
    return record.diskPath == diskPath;
  });
  if (found == changed.end()) {
    LogInternal(logger, 32, "Won't update %1 with local metadata", diskPath);
    return;
  }
  const HotAddDiskRecord record = *found;
  changed.erase(found);
  LogInternal(logger, 32, "update %1 with local metadata", diskPath);
  DatastoreFile file(connection, diskPath, vm);
  file.Upload(MergeDdbIntoDescriptor(file.Retrieve(), record.changed));
}

}  // namespace ZubLib::HotAdd
