/*
 * The texts a session derives from its server text and session cookie. Apart from the session
 * itself, so that the SSPI step can use the server URL rule without the session's code.
 */
#include <string>

#include "heskSdkClient/rpcConnection.h"
#include "win32/winCrtPoison.h"

namespace HeskSdkClient {

std::string ApplyServerUrlRule(const std::string &server) {
  return server.find("http") != std::string::npos ? server : "https://" + server;
}

std::string GetThumbprintKey(const std::string &host) {
  if (host.empty() || host.front() != '[') {
    return host;
  }
  size_t close = host.rfind(']');
  return close == std::string::npos ? host.substr(1) : host.substr(1, close - 1);
}

std::string MakeSessionCookieText(const std::string &cookie) {
  return std::string("orbalt_soap_session=").append(cookie).append(";$Path=/");
}

}  // namespace HeskSdkClient
