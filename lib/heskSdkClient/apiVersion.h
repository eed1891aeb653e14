/*
 * Choosing the management API version a session speaks: the local version against the one the
 * server publishes in its version document. Log lines go to the application's default logger.
 */
#pragma once

#include <string>

#include "oskan/oskan.h"
#include "tandrel/tandrel.h"

namespace HeskSdkClient {

/*
 * The version to speak, or nullptr when the server reports none usable. Throws the fault
 * NotSupportedHost when the server's version is known but nothing is common, the fault HttpFault
 * (status NotFound) when a document cannot be fetched, and lets the runtime's
 * VerificationException out unchanged.
 */
const Oskan::Version *NegotiateApiVersion(const Tandrel::Ref<Tandrel::Http::HttpUserAgent> &agent,
                                          const Oskan::Version &local);
const Oskan::Version *ChooseApiVersion(const Oskan::Version *remote, const Oskan::Version &local);
const Oskan::Version *FetchRemoteApiVersion(const Tandrel::Ref<Tandrel::Http::HttpUserAgent> &agent,
                                            const std::string &path);
const Oskan::Version *DiscoverVersionThroughQiv(
    const Tandrel::Ref<Tandrel::Http::HttpUserAgent> &agent, const Oskan::Version &local);
bool FetchXmlDocument(const Tandrel::Ref<Tandrel::Http::HttpUserAgent> &agent,
                      const std::string &path, Tandrel::Ref<Tandrel::Xml::Document> &document);
bool FetchOverHttp(const Tandrel::Ref<Tandrel::Http::HttpUserAgent> &agent,
                   const std::string &path, Tandrel::Ref<Tandrel::Http::HttpResponse> &response);

}  // namespace HeskSdkClient
