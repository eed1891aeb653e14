/*
 * Host names of the Winsock stand-in: what "ws2_32.dll" and "wsock32.dll" export as gethostname
 * and gethostbyname, reached only through GetProcAddress (the socket stand-in keeps its own
 * names). No WSAStartup is needed. Failures leave the Winsock code as the thread's last error.
 */
#pragma once

#include "win32/win32.h"
#include "win32/win32Socket.h"

struct HOSTENT {
  char *h_name;
  char **h_aliases;
  short h_addrtype;
  short h_length;
  char **h_addr_list;
};

using GetHostNameFn = int (*)(char *name, int length);
using GetHostByNameFn = HOSTENT *(*)(const char *name);

/* This machine's host name; SOCKET_ERROR and WSAEFAULT when it does not fit with its NUL. */
int Ws_gethostname(char *name, int length);
/*
 * The official name and IPv4 addresses of a host, in a record of the calling thread that the next
 * call on the thread replaces; NULL and WSAHOST_NOT_FOUND when the name does not resolve.
 */
HOSTENT *Ws_gethostbyname(const char *name);
