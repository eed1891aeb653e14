/* Datastore files over HTTP and the disk data base lines of descriptor texts. */
#include "zubLib/datastoreFile.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "heskSdkClient/heskSdkException.h"
#include "misc/http.h"
#include "win32/winCrtPoison.h"

namespace ZubLib::HotAdd {

using HeskSdkClient::HeskSdkException;
using Oskan::MoRef;
using Tandrel::Ref;
using Tandrel::Service::LogInternal;

namespace {

constexpr const char *kDdbPrefix = "ddb.";

std::string Encode(const std::string &text) {
  char *encoded = Http_PercentEncode(text.c_str(), true);
  std::string out = encoded != nullptr ? encoded : "";
  free(encoded);
  return out;
}

/* The lines of a text, split at line feeds; a last line without one counts. */
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

Ref<Qiv::ManagedEntity> Entity(const Ref<HeskSdkClient::RpcConnection> &connection,
                               const Ref<MoRef> &ref) {
  const Ref<Oskan::StubAdapter> adapter = connection->GetStubAdapter();
  Ref<Oskan::ManagedObject> stub = Qiv::ManagedEntity::kType.CreateStub(
      Oskan::MakeMoRef(Qiv::ManagedEntity::kType, ref->GetId(), adapter->GetServerIdentity()),
      adapter);
  if (!stub) {
    throw HeskSdkException("Fail to get datacenter");
  }
  return Oskan::NarrowStub<Qiv::ManagedEntity>(stub);
}

}  // namespace

DatastoreFile::DatastoreFile(const Ref<HeskSdkClient::RpcConnection> &connection, std::string path,
                             const Ref<MoRef> &vm)
    : connection_(connection), path_(std::move(path)), vm_(vm) {}

DatastoreUrlParts DatastoreFile::GetUrlParts(const std::string *datacenterPath) const {
  const size_t openBracket = path_.find('[');
  const size_t closeBracket = path_.find(']');
  if (openBracket == std::string::npos || closeBracket == std::string::npos ||
      openBracket > closeBracket) {
    LogInternal(connection_->GetLogger(), 4, "Not valid fileName format %1", path_);
    throw HeskSdkException("Fail to get datastore name");
  }
  DatastoreUrlParts parts;
  parts.prefix = "/folder/";
  parts.datastore = path_.substr(openBracket + 1, closeBracket - openBracket - 1);
  parts.relativePath = path_.substr(closeBracket + 1);
  TrimBlanks(parts.datastore);
  TrimBlanks(parts.relativePath);
  parts.datacenterPath =
      datacenterPath != nullptr ? *datacenterPath : DatacenterPath(connection_, vm_);
  return parts;
}

std::string DatastoreFile::DatacenterPath(const Ref<HeskSdkClient::RpcConnection> &connection,
                                          const Ref<MoRef> &vm) {
  Ref<MoRef> datacenter;
  for (Ref<MoRef> current = vm; !datacenter;) {
    Ref<MoRef> parent = current ? Entity(connection, current)->GetParent() : nullptr;
    if (!parent) {
      throw HeskSdkException("Fail to get datacenter");
    }
    if (std::string_view(parent->GetType().GetName()) == "Datacenter") {
      datacenter = parent;
    }
    current = parent;
  }
  Ref<Qiv::ManagedEntity> entity = Entity(connection, datacenter);
  std::string path = entity->GetName();
  // Every folder above the datacenter but the root folder names a level of the path.
  for (Ref<MoRef> folder = entity->GetParent(); folder;) {
    Ref<Qiv::ManagedEntity> stub = Entity(connection, folder);
    Ref<MoRef> above = stub->GetParent();
    if (above) {
      path = stub->GetName() + "/" + path;
    }
    folder = above;
  }
  return path;
}

std::string DatastoreFile::MakeUrl(const DatastoreUrlParts &parts) {
  std::string path;
  size_t start = 0;
  for (;;) {
    size_t slash = parts.relativePath.find('/', start);
    const std::string piece =
        parts.relativePath.substr(start, slash == std::string::npos ? slash : slash - start);
    const std::string encoded = Encode(piece);
    path = path.empty() ? encoded : path + "/" + encoded;
    if (slash == std::string::npos) {
      break;
    }
    start = slash + 1;
  }
  return parts.prefix + path + "?dcPath=" + Encode(parts.datacenterPath) +
         "&dsName=" + Encode(parts.datastore);
}

std::string DatastoreFile::Retrieve(const std::string *datacenterPath) const {
  const std::string url = MakeUrl(GetUrlParts(datacenterPath));
  const Ref<Tandrel::Service::Logger> logger = connection_->GetLogger();
  LogInternal(logger, 32, "Http retrieve file %1", path_);
  LogInternal(logger, 32, "Send http request to %1", url);
  std::string text = connection_->GetFile(url);
  if (text.empty()) {
    LogInternal(logger, 4, "Got a empty sprx content.");
    throw HeskSdkException("Could not retrieve sprx file.");
  }
  return text;
}

void DatastoreFile::Upload(const std::string &content) {
  const Ref<Tandrel::Service::Logger> logger = connection_->GetLogger();
  LogInternal(logger, 32, "Http upload file %1", path_);
  content_ = content;
  const std::string url = MakeUrl(GetUrlParts());
  LogInternal(logger, 32, "Send http request to %1", url);
  connection_->PutFile(url, content_);
}

void TrimBlanks(std::string &text) {
  const char *kBlanks = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

void ParseDescriptorDdb(const std::string &descriptor, DiskDatabase &ddb) {
  for (std::string line : Lines(descriptor)) {
    TrimBlanks(line);
    const size_t equals = line.find('=');
    if (!line.starts_with(kDdbPrefix) || equals == std::string::npos) {
      continue;
    }
    std::string key = line.substr(4, equals - 4);
    TrimBlanks(key);
    if (ddb.count(key) != 0) {
      continue;
    }
    std::string value = line.substr(equals + 1);
    TrimBlanks(value);
    if (value.starts_with("\"")) {
      value = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string();
    }
    ddb[key] = value;
  }
}

std::string MergeDdbIntoDescriptor(const std::string &descriptor, const DiskDatabase &changes) {
  for (const auto &[name, value] : changes) {
    if (name.find_first_of("\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      throw HeskSdkException("Disk database entry " + name +
                             " holds a line break and cannot be written back");
    }
  }
  DiskDatabase merged = changes;
  DiskDatabase own;
  ParseDescriptorDdb(descriptor, own);
  merged.insert(own.begin(), own.end());
  std::string text;
  for (const std::string &line : Lines(descriptor)) {
    std::string trimmed = line;
    TrimBlanks(trimmed);
    // Only data base lines and comments about them go: an extent line naming a file whose name
    // holds "ddb." must stay, or the disk no longer opens.
    if (trimmed.starts_with(kDdbPrefix) ||
        (trimmed.starts_with("#") && trimmed.find(kDdbPrefix) != std::string::npos)) {
      continue;
    }
    text += line + "\n";
  }
  for (const auto &[name, value] : merged) {
    text += kDdbPrefix + name + " = \"" + value + "\"\n";
  }
  return text;
}

}  // namespace ZubLib::HotAdd
