/*
 * The descriptor metadata of hot-added disks. Before a hot-add the disk data base of every file
 * of the source's disks is cached (over NFC sessions of the host, with each disk's MBR signature,
 * or from the descriptors on the datastore over HTTP); after it the cache goes into each new stub
 * descriptor; at the end of access the stub's entries that changed are recorded and written back
 * into the source descriptor. The cache maps "<bus>-<unit>-<datastore path>" to a data base;
 * looking a key up creates its entry. Failures throw HeskSdkException.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include "heskSdkClient/backupInfo.h"
#include "heskSdkClient/rpcConnection.h"
#include "oskan/oskan.h"
#include "tandrel/tandrel.h"
#include "zubLib/datastoreFile.h"
#include "zubLib/hotAddMgr.h"

namespace ZubLib::HotAdd {

using MetadataCache = std::map<std::string, DiskDatabase>;

std::string MetadataCacheKey(const HeskSdkClient::DiskKey &key, const std::string &path);

/* Through one NFC session per disk (renewed after each file's data base), with "disksignature". */
void CacheSprxMetadata(const Tandrel::Ref<HeskSdkClient::RpcConnection> &connection,
                       const Tandrel::Ref<Oskan::MoRef> &vm, const HeskSdkClient::DiskMap &disks,
                       MetadataCache &cache);

/* From the descriptors of each file's backing chain, each read once per call; the nearest wins. */
void CacheSprxMetadataOverHttp(const Tandrel::Ref<HeskSdkClient::RpcConnection> &connection,
                               const Tandrel::Ref<Oskan::MoRef> &vm,
                               const HeskSdkClient::DiskMap &disks, MetadataCache &cache);

/* Every entry of the record's stub descriptor (its local path). */
void ReadLocalDiskDatabase(const HotAddDiskRecord &record, DiskDatabase &ddb,
                           const Tandrel::Ref<Tandrel::Service::Logger> &logger);

/* The cached entries but "grain" into the record's stub; the cache entry then holds the stub's. */
void SetLinkMetadata(MetadataCache &cache, const HotAddDiskRecord &record,
                     const Tandrel::Ref<Tandrel::Service::Logger> &logger);

/*
 * The entries of the record's stub that the cache lacks or holds with another value
 * ("longContentID" aside) go into a copy of the record's changed entries; the copy is appended to
 * `changed` when it has any. A read-only record is left alone.
 */
void RecordChangedMetadata(MetadataCache &cache, const HotAddDiskRecord &record,
                           std::vector<HotAddDiskRecord> &changed,
                           const Tandrel::Ref<Tandrel::Service::Logger> &logger);

/* Writes the first changed record of the disk path, taken out of the list, into its source. */
void WriteBackMetadata(const Tandrel::Ref<HeskSdkClient::RpcConnection> &connection,
                       const Tandrel::Ref<Oskan::MoRef> &vm, const std::string &diskPath,
                       std::vector<HotAddDiskRecord> &changed);

}  // namespace ZubLib::HotAdd
