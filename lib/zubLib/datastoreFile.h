/*
 * Files on a datastore reached over the management server's HTTP file access
 * ("/folder/<path>?dcPath=<datacenter path>&dsName=<datastore>"), and the disk data base lines of
 * a descriptor text ("ddb.<name> = "<value>""). Failures throw HeskSdkException.
 */
#pragma once

#include <map>
#include <string>

#include "heskSdkClient/rpcConnection.h"
#include "oskan/oskan.h"
#include "tandrel/tandrel.h"

namespace ZubLib::HotAdd {

/* A disk data base: entry name (without "ddb.") to value (without quotes). */
using DiskDatabase = std::map<std::string, std::string>;

struct DatastoreUrlParts {
  std::string prefix;
  std::string relativePath;
  std::string datastore;
  std::string datacenterPath;
};

class DatastoreFile {
 public:
  /* `path` is "[datastore] relative/path"; `vm` the machine whose datacenter holds it. */
  DatastoreFile(const Tandrel::Ref<HeskSdkClient::RpcConnection> &connection, std::string path,
                const Tandrel::Ref<Oskan::MoRef> &vm);

  /*
   * The datacenter's path is walked up from the machine unless `datacenterPath` is given (a
   * machine's files share it). Throws "Fail to get datastore name" or "Fail to get datacenter".
   */
  DatastoreUrlParts GetUrlParts(const std::string *datacenterPath = nullptr) const;
  /* The folders below the root folder and the datacenter of the machine, joined by "/". */
  static std::string DatacenterPath(const Tandrel::Ref<HeskSdkClient::RpcConnection> &connection,
                                    const Tandrel::Ref<Oskan::MoRef> &vm);
  static std::string MakeUrl(const DatastoreUrlParts &parts);
  /* The file's text; an empty file throws "Could not retrieve sprx file.". */
  std::string Retrieve(const std::string *datacenterPath = nullptr) const;
  /* Replaces the file's text, in one request. */
  void Upload(const std::string &content);

 private:
  Tandrel::Ref<HeskSdkClient::RpcConnection> connection_;
  std::string path_;
  Tandrel::Ref<Oskan::MoRef> vm_;
  std::string content_;
};

/* Removes leading and trailing blanks, tabs, line breaks, vertical tabs and form feeds. */
void TrimBlanks(std::string &text);

/* Adds the text's "ddb." entries to the map; the first line of a name wins. */
void ParseDescriptorDdb(const std::string &descriptor, DiskDatabase &ddb);

/*
 * The descriptor with its disk data base lines (and comment lines that mention "ddb.") dropped
 * and the merged data base (the changes over the descriptor's own entries) appended in name order.
 * Throws, naming the entry, when a change's name or value holds a line break: the descriptor has
 * no escape for one.
 */
std::string MergeDdbIntoDescriptor(const std::string &descriptor, const DiskDatabase &changes);

}  // namespace ZubLib::HotAdd
