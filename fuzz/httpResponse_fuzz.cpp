/*
 * An HTTP response made of the input, sent by a server on 127.0.0.1 that reads one request,
 * answers with the input's bytes and closes, to the runtime's user agent with a cookie store. A
 * response that is read has a three-digit status, a body no longer than the input that reads
 * back whole in pieces, and leaves a store whose Cookie text holds no line break (it goes out
 * in the next request's header). A response that is refused throws the runtime's exception.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "tandrel/tandrel.h"

namespace {

using Tandrel::Ref;
using namespace Tandrel::Http;

int listener = -1;
int32_t port = 0;

/* Answers one connection: reads the request's head, writes the response, closes. */
void Answer(const uint8_t *data, size_t size) {
  int fd = accept(listener, nullptr, nullptr);
  if (fd < 0) {
    abort();
  }
  std::string request;
  char chunk[1024];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) {
      break;
    }
    request.append(chunk, static_cast<size_t>(got));
  }
  for (size_t at = 0; at < size;) {
    ssize_t put = send(fd, data + at, size - at, MSG_NOSIGNAL);
    if (put <= 0) {
      break;  // the client stopped reading: its parser refused what came
    }
    at += static_cast<size_t>(put);
  }
  shutdown(fd, SHUT_WR);
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
    abort();
  }
  port = ntohs(address.sin_port);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Ref<CookieStore> cookies = CreateCookieStore("session=1");
  Ref<HttpUserAgent> agent =
      CreateHttpUserAgent(CreateTCPConnectionSpec("127.0.0.1", port), cookies);
  Ref<HttpRequest> request = CreateHttpRequest("POST", "/sdk");
  request->SetBody("<Envelope/>");
  std::thread server(Answer, data, size);
  try {
    Ref<HttpResponse> response = agent->SendRequest(request, 10000);
    int32_t status = response->GetStatus();
    std::string body = response->GetBody();
    if (status < 100 || status > 999 || body.size() > size) {
      abort();
    }
    (void)response->GetStatusText();
    (void)response->GetHeader("Content-Type");
    std::string read;
    char piece[700];
    for (int32_t got; (got = response->ReadBody(piece, sizeof piece)) >= 0;) {
      read.append(piece, static_cast<size_t>(got));
      if (got == 0) {
        abort();  // a read that copies nothing before the end would never end
      }
    }
    if (read != body) {
      abort();
    }
  } catch (const TimeoutException &) {
    abort();  // the server closed: the reader must not wait for more
  } catch (const Tandrel::Exception &) {
  }
  server.join();
  if (cookies->GetCookieText().find_first_of("\r\n") != std::string::npos) {
    abort();
  }
  return 0;
}
