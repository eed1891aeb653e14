#include "win32/win32Winsock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

TEST(Win32Winsock, HostNameNeedsRoomForItsNul) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  int length = static_cast<int>(std::strlen(host));
  char name[256];
  ASSERT_EQ(Ws_gethostname(name, length + 1), 0);
  EXPECT_STREQ(name, host);
  SetLastError(0);
  EXPECT_EQ(Ws_gethostname(name, length), SOCKET_ERROR);
  EXPECT_EQ(GetLastError(), WSAEFAULT);
  EXPECT_EQ(Ws_gethostname(nullptr, 256), SOCKET_ERROR);
}

TEST(Win32Winsock, HostByNameGivesTheOfficialNameAndIpv4Addresses) {
  const HOSTENT *host = Ws_gethostbyname("localhost");
  ASSERT_NE(host, nullptr);
  EXPECT_STREQ(host->h_name, "localhost");
  EXPECT_EQ(host->h_aliases[0], nullptr);
  EXPECT_EQ(host->h_addrtype, AF_INET);
  EXPECT_EQ(host->h_length, 4);
  ASSERT_NE(host->h_addr_list[0], nullptr);
  in_addr first;
  std::memcpy(&first, host->h_addr_list[0], sizeof first);
  EXPECT_EQ(ntohl(first.s_addr), INADDR_LOOPBACK);
  EXPECT_EQ(Ws_gethostbyname(nullptr), nullptr);
  EXPECT_EQ(GetLastError(), WSAHOST_NOT_FOUND);
}

}  // namespace
