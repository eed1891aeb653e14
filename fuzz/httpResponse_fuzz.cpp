/*
 * An HTTP response made of the input, sent by a peer on 127.0.0.1 (fuzzPeer.h) to the runtime's
 * user agent with a cookie store. A response that is read has a three-digit status, a body no
 * longer than the input that reads back whole in pieces, and leaves a store whose Cookie text holds
 * no line break (it goes out in the next request's header). A response that is refused throws the
 * runtime's exception.
 */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzzPeer.h"
#include "tandrel/tandrel.h"

namespace {

using Tandrel::Ref;
using namespace Tandrel::Http;

FuzzPeer peer;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  peer = FuzzPeer_Listen();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Ref<CookieStore> cookies = CreateCookieStore("session=1");
  Ref<HttpUserAgent> agent =
      CreateHttpUserAgent(CreateTCPConnectionSpec("127.0.0.1", peer.port), cookies);
  Ref<HttpRequest> request = CreateHttpRequest("POST", "/sdk");
  request->SetBody("<Envelope/>");
  std::thread server = FuzzPeer_Answer(peer, data, size);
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
