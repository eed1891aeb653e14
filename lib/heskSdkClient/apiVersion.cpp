/*
 * API version negotiation: the server publishes one version document per WSDL namespace; the
 * client reads the remote version from it and chooses the version both sides can speak.
 */
#include "heskSdkClient/apiVersion.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "qiv/qiv.h"
#include "win32/winCrtPoison.h"

namespace HeskSdkClient {

namespace {

using Tandrel::Ref;
using Tandrel::Service::LogInternal;

/* The wait for one version document: 120 s. */
constexpr int64_t kFetchTimeoutMs = 120000;

constexpr const char *kQivDocument = "/sdk/qivServiceVersions.xml";
/* The document of every namespace not listed, with discovery through the qiv document. */
constexpr const char *kZelDocument = "/sdk/zelServiceVersions.xml";

struct VersionDocument {
  const char *wsdlName;
  const char *path;
};

const VersionDocument kVersionDocuments[] = {
    {"qiv25", kQivDocument},
    {"zela3", "/sdk/zelapiServiceVersions.xml"},
    {"nfc", "/sdk/nfcServiceVersions.xml"},
};

Ref<Tandrel::Service::Logger> Log() {
  return Tandrel::Service::GetApp()->GetDefaultLogger();
}

/* The document for the namespace; nullptr for the namespaces served by kZelDocument. */
const char *DocumentOf(const std::string &wsdlName) {
  for (const VersionDocument &document : kVersionDocuments) {
    if (wsdlName == document.wsdlName) {
      return document.path;
    }
  }
  return nullptr;
}

}  // namespace

const Oskan::Version *NegotiateApiVersion(const Ref<Tandrel::Http::HttpUserAgent> &agent,
                                          const Oskan::Version &local) {
  const Oskan::Version *referred = local.GetReferred();
  const Oskan::Version &target = referred != nullptr ? *referred : local;
  const std::string &wsdlName = target.GetWsdlName();

  const Oskan::Version *remote = nullptr;
  if (const char *path = DocumentOf(wsdlName)) {
    remote = FetchRemoteApiVersion(agent, path);
  } else {
    remote = FetchRemoteApiVersion(agent, kZelDocument);
    if (remote == nullptr) {
      LogInternal(Log(), Tandrel::Service::kLogVerbose,
                  "Remote doesn't report supported ZEL versions, falling back to QIV discovery");
      remote = DiscoverVersionThroughQiv(agent, target);
    }
  }
  if (remote == nullptr) {
    LogInternal(Log(), Tandrel::Service::kLogError,
                "Remote does not report support for WSDL namespace %1", wsdlName);
    return nullptr;
  }

  const Oskan::Version *chosen = ChooseApiVersion(remote, target);
  if (chosen == nullptr) {
    LogInternal(Log(), Tandrel::Service::kLogError, "Version %1 not supported", remote->GetName());
    Oskan::ThrowFault(
        Qiv::Fault::NotSupportedHost,
        Tandrel::MessageFormatter::ASPrint("Version %1 not supported", remote->GetName()));
  }
  if (referred == nullptr) {
    return chosen;
  }
  /* A chosen version that no indirect version stands for is spoken as it is. */
  const Oskan::Version *counterpart = chosen->GetCounterpart();
  return counterpart != nullptr ? counterpart : chosen;
}

const Oskan::Version *ChooseApiVersion(const Oskan::Version *remote, const Oskan::Version &local) {
  const Ref<Tandrel::Service::Logger> logger = Log();
  constexpr int32_t kVerbose = Tandrel::Service::kLogVerbose;
  if (remote == &local) {
    LogInternal(logger, kVerbose, "Local and Remote Version are the same. Talking with version %1",
                local.GetName());
    return &local;
  }
  if (remote == nullptr) {
    LogInternal(logger, kVerbose,
                "Remote version not found. Assuming it's a newer version so try using local "
                "version %1",
                local.GetName());
    return &local;
  }
  if (local.IsCompatible(*remote)) {
    LogInternal(logger, kVerbose,
                "Local version %1 is compatible with remote version %2; using remote version",
                local.GetName(), remote->GetName());
    return remote;
  }
  if (remote->IsCompatible(local)) {
    LogInternal(logger, kVerbose,
                "Remote version %1 is compatible with local version %2; using local version",
                remote->GetName(), local.GetName());
    return &local;
  }
  const std::vector<const Oskan::Version *> &compatible = local.GetCompatible();
  for (auto candidate = compatible.rbegin(); candidate != compatible.rend(); ++candidate) {
    LogInternal(logger, kVerbose, "Checking if %1 is compatible with %2", (*candidate)->GetName(),
                remote->GetName());
    if (remote->IsCompatible(**candidate)) {
      return *candidate;
    }
  }
  return nullptr;
}

const Oskan::Version *FetchRemoteApiVersion(const Ref<Tandrel::Http::HttpUserAgent> &agent,
                                            const std::string &path) {
  Ref<Tandrel::Xml::Document> document;
  if (!FetchXmlDocument(agent, path, document)) {
    return nullptr;
  }
  Ref<Tandrel::Xml::Element> root = document->GetRootElement();
  if (!root) {
    throw Tandrel::InvalidArgumentException("Invalid argument : " + path + " has no root.");
  }

  std::string name;
  std::string versionText;
  if (!Tandrel::Xml::EvaluateSimplePath(root, "namespaces/namespace/name", name) ||
      !Tandrel::Xml::EvaluateSimplePath(root, "namespaces/namespace/version", versionText)) {
    return nullptr;
  }
  const size_t colon = name.find(':');
  if (colon == std::string::npos) {
    return nullptr;
  }
  const std::string wsdlName = name.substr(colon + 1);
  if (const Oskan::Version *version = Oskan::FindVersion(wsdlName, versionText)) {
    return version;
  }

  /* A server newer than this client: the newest older version it still speaks that is known. */
  std::vector<std::string> priorVersions;
  Tandrel::Xml::EvaluateMultiPath(root, "namespaces/namespace/priorVersions/version",
                                  priorVersions);
  for (const std::string &prior : priorVersions) {
    if (const Oskan::Version *version = Oskan::FindVersion(wsdlName, prior)) {
      return version;
    }
  }
  return nullptr;
}

const Oskan::Version *DiscoverVersionThroughQiv(const Ref<Tandrel::Http::HttpUserAgent> &agent,
                                                const Oskan::Version &local) {
  const Oskan::Version *remoteQiv = FetchRemoteApiVersion(agent, kQivDocument);
  if (remoteQiv == nullptr) {
    return nullptr;
  }

  const Oskan::Version *current = &local;
  const Oskan::Version *result = nullptr;
  /* Compatibility lists may lead back to a version already walked; each is walked once. */
  std::set<const Oskan::Version *> visited;
  while (visited.insert(current).second) {
    const Oskan::Version *candidate = nullptr;
    bool found = false;
    for (const Oskan::Version *entry : current->GetCompatible()) {
      if (entry->GetWsdlName() == local.GetWsdlName() && entry != current) {
        if (candidate == nullptr || entry->IsCompatible(*candidate)) {
          candidate = entry;
        }
      } else if (entry == remoteQiv) {
        found = true;
        result = current;
      }
    }
    if (!found || candidate == nullptr) {
      break;
    }
    current = candidate;
  }
  return result;
}

bool FetchXmlDocument(const Ref<Tandrel::Http::HttpUserAgent> &agent, const std::string &path,
                      Ref<Tandrel::Xml::Document> &document) {
  Ref<Tandrel::Http::HttpResponse> response;
  if (!FetchOverHttp(agent, path, response)) {
    return false;
  }
  /* The parser refuses a malformed body with its own exception, which goes to the caller. */
  document = Tandrel::Xml::CreateXMLParser()->Parse(response->GetBody());
  return document != nullptr;
}

bool FetchOverHttp(const Ref<Tandrel::Http::HttpUserAgent> &agent, const std::string &path,
                   Ref<Tandrel::Http::HttpResponse> &response) {
  Ref<Tandrel::Http::HttpRequest> request = Tandrel::Http::CreateHttpRequest("GET", path);
  try {
    response = agent->SendRequest(request, kFetchTimeoutMs);
  } catch (const Tandrel::Http::VerificationException &) {
    throw;
  } catch (const Tandrel::Exception &e) {
    LogInternal(Log(), Tandrel::Service::kLogError, "[FetchOverHttp] Error in sending request - %1",
                e.GetMessage());
    const int32_t status = Tandrel::Http::kStatusNotFound;
    Oskan::ThrowFault(Qiv::Fault::HttpFault, e.GetMessage(),
                      {{"statusCode", Oskan::Value(status)},
                       {"statusText", Oskan::Value(Tandrel::Http::GetStatusText(status))}});
  }
  if (response->GetStatus() == Tandrel::Http::kStatusOK) {
    return true;
  }
  LogInternal(Log(), Tandrel::Service::kLogError, "[QivXml] Error fetching %1: %2 (%3)", path,
              response->GetStatus(), response->GetStatusText());
  return false;
}

}  // namespace HeskSdkClient
