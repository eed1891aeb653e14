/* Host names of the Winsock stand-in. */
#include "win32/win32Winsock.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

/* What the thread's last HOSTENT points into. */
struct HostRecord {
  HOSTENT entry;
  std::string name;
  std::vector<in_addr> addresses;
  std::vector<char *> addressList;
  char *noAliases[1] = {nullptr};
};

thread_local HostRecord hostRecord;

}  // namespace

int Ws_gethostname(char *name, int length) {
  char host[256] = {};
  if (name == nullptr || gethostname(host, sizeof host - 1) != 0 ||
      std::strlen(host) >= static_cast<size_t>(length < 0 ? 0 : length)) {
    SetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  std::strcpy(name, host);
  return 0;
}

HOSTENT *Ws_gethostbyname(const char *name) {
  addrinfo hints = {};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo *found = nullptr;
  if (name == nullptr || getaddrinfo(name, nullptr, &hints, &found) != 0) {
    SetLastError(WSAHOST_NOT_FOUND);
    return nullptr;
  }
  HostRecord &r = hostRecord;
  r.name = found->ai_canonname != nullptr ? found->ai_canonname : name;
  r.addresses.clear();
  for (const addrinfo *a = found; a != nullptr; a = a->ai_next) {
    r.addresses.push_back(reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr);
  }
  freeaddrinfo(found);
  r.addressList.clear();
  for (in_addr &address : r.addresses) {
    r.addressList.push_back(reinterpret_cast<char *>(&address));
  }
  r.addressList.push_back(nullptr);
  r.entry = {r.name.data(), r.noAliases, AF_INET, sizeof(in_addr), r.addressList.data()};
  return &r.entry;
}
