/* Listening sockets of the testbed's peers; see loopbackListener.h. */
#include "testbed/loopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "win32/winCrtPoison.h"

namespace Testbed {

// Opens TCP listening sockets on the loopback interface and accepts connections on them within a
// time limit. ListenOnLoopback hands back a descriptor and the port the system picked; the caller
// then passes that descriptor to AcceptWithin, and has to close both it and the descriptors
// accepted from it.
int ListenOnLoopback(const std::string &address, const char *owner, int32_t *port) {
  bool v6 = address == "::1";
  if (!v6 && address != "127.0.0.1") {
    throw std::runtime_error(std::string(owner) + ": not a loopback address: " + address);
  }
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    throw std::runtime_error(std::string(owner) + ": socket failed");
  }
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // Zeroed storage leaves the port at 0 in either family, so bind picks a free one and getsockname
  // reads it back.
  sockaddr_storage storage = {};
  socklen_t length = 0;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  } else {
    auto *in4 = reinterpret_cast<sockaddr_in *>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
  }
  auto *any = reinterpret_cast<sockaddr *>(&storage);
  // The calls run in this order, and a failure of any closes the socket before the throw.
  if (::bind(fd, any, length) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, any, &length) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string(owner) + ": cannot listen on " + address);
  }
  *port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port
                   : reinterpret_cast<sockaddr_in *>(&storage)->sin_port);
  return fd;
}

int AcceptWithin(int listener, int timeoutMs) {
  pollfd p = {listener, POLLIN, 0};
  // A timeout (0) and a poll error (-1) both give -1, so accept runs only once poll reports an
  // event.
  if (::poll(&p, 1, timeoutMs) <= 0) {
    return -1;
  }
  return ::accept(listener, nullptr, nullptr);
}

}  // namespace Testbed
