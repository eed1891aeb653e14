/*
 * The runtime's HTTP client and client TLS contexts, on Boost.Beast over OpenSSL.
 *
 * A user agent opens one connection per request and runs each step (connect, handshake, write,
 * read) on its own I/O context against one deadline, so a time-out ends the exchange wherever it
 * stands. A TLS spec verifies its server in exactly one of two ways: a pinned SHA-1 thumbprint of
 * the server certificate, checked in the handshake and again on the certificate it ends with; or
 * the chain against the machine's trusted roots (the Win32 stand-in's root store, read at each
 * connection) together with the host name. There is no mode that accepts any certificate.
 */
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <cstring>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "tandrel/tandrel.h"
#include "win32/win32Crypt32.h"

namespace Tandrel {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Tcp = net::ip::tcp;

/* ---- TLS contexts ------------------------------------------------------------------------- */

namespace Crypto {
namespace {
class KeyStoreImpl : public ObjectImpl, public virtual KeyStore {};
}  // namespace

Ref<KeyStore> CreateKeyStore() {
  return MakeRef<KeyStoreImpl>();
}
}  // namespace Crypto

namespace Ssl {
namespace {
// Owns the Asio client context that TLS streams are made from. How a server is verified is set on
// each stream by SetVerification, so one context can serve connections with different pins or host
// names.
class SSLContextImpl : public ObjectImpl, public virtual SSLContext {
 public:
  SSLContextImpl() : context_(net::ssl::context::tls_client) {
    // A server that offers nothing newer than TLS 1.1 fails in the handshake.
    SSL_CTX_set_min_proto_version(context_.native_handle(), TLS1_2_VERSION);
    context_.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                         net::ssl::context::no_sslv3 | net::ssl::context::no_compression);
    /* Until a connection says how, nothing verifies, so nothing is accepted. */
    context_.set_verify_mode(net::ssl::verify_peer);
  }
  net::ssl::context &Native() { return context_; }

 private:
  net::ssl::context context_;
};
}  // namespace

void InitSSL() {
  // OpenSSL lets this be called again and from several threads, and later calls change nothing, so
  // CreateSSLContext can call it each time.
  OPENSSL_init_ssl(0, nullptr);
}

Ref<SSLContext> CreateSSLContext(const Ref<Crypto::KeyStore> & /*keyStore*/) {
  InitSSL();
  return MakeRef<SSLContextImpl>();
}
}  // namespace Ssl

namespace Http {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  // The characters go in as unsigned char because std::tolower is undefined for the negative
  // values a plain char can hold.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

// Takes off spaces and tabs only. The result is a view into the caller's text and must not outlive
// it.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

/* A method or header name: visible characters other than separators. */
bool IsToken(std::string_view text) {
  // An empty text passes, since all_of holds for no characters, so SetHeader and CreateHttpRequest
  // test for empty themselves.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7f &&
           std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
               std::string_view::npos;
  });
}

using Thumbprint = std::array<unsigned char, 20>;

/* "AB:cd:..." of exactly twenty pairs. */
std::optional<Thumbprint> ParseThumbprint(std::string_view text) {
  Thumbprint out{};
  // Twenty pairs and nineteen colons make 20 * 3 - 1 = 59 characters. With the length fixed here,
  // the indexes below stay in range.
  if (text.size() != out.size() * 3 - 1) {
    return std::nullopt;
  }
  for (size_t i = 0; i < out.size(); i++) {
    // Pair i starts at i * 3, so its separator stands just before it: for pair 1 that is position
    // 2.
    if (i > 0 && text[i * 3 - 1] != ':') {
      return std::nullopt;
    }
    unsigned value = 0;
    for (char c : text.substr(i * 3, 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) {
        return std::nullopt;
      }
      // For "aB" the value goes from 0 to 10, then to 10 * 16 + 11 = 171.
      value = value * 16 +
              static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c))
                                        ? c - '0'
                                        : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    }
    out[i] = static_cast<unsigned char>(value);
  }
  return out;
}

bool HasThumbprint(X509 *cert, const Thumbprint &expected) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The digest covers the whole encoded certificate. A null certificate gives false, so callers
  // need no check of their own, and the length is compared first so that the comparison stays
  // inside both arrays.
  return cert != nullptr && X509_digest(cert, EVP_sha1(), digest, &length) == 1 &&
         length == expected.size() && CRYPTO_memcmp(digest, expected.data(), length) == 0;
}

class TcpSpecImpl : public ObjectImpl, public virtual ConnectionSpec {
 public:
  TcpSpecImpl(std::string host, int32_t port) : host_(std::move(host)), port_(port) {}
  std::string GetHost() const override { return host_; }
  int32_t GetPort() const override { return port_; }
  bool IsSsl() const override { return false; }

 private:
  std::string host_;
  int32_t port_;
};

// Adds to a TCP spec how the server is to be verified. A set thumbprint_ selects pinning;
// otherwise verifyHost_ is the name the certificate must carry, and CreateSSLConnectionSpec sees
// that it is not empty then. The name may differ from the host connected to, which comes from the
// TCP spec.
class SslSpecImpl : public ObjectImpl, public virtual ConnectionSpec {
 public:
  SslSpecImpl(Ref<ConnectionSpec> tcp, Ref<Ssl::SSLContextImpl> context, std::string verifyHost,
              std::optional<Thumbprint> thumbprint)
      : tcp_(std::move(tcp)),
        context_(std::move(context)),
        verifyHost_(std::move(verifyHost)),
        thumbprint_(thumbprint) {}
  std::string GetHost() const override { return tcp_->GetHost(); }
  int32_t GetPort() const override { return tcp_->GetPort(); }
  bool IsSsl() const override { return true; }

  Ssl::SSLContextImpl &Context() const { return *context_; }
  const std::string &VerifyHost() const { return verifyHost_; }
  const std::optional<Thumbprint> &Pinned() const { return thumbprint_; }

 private:
  Ref<ConnectionSpec> tcp_;
  Ref<Ssl::SSLContextImpl> context_;
  std::string verifyHost_;
  std::optional<Thumbprint> thumbprint_;
};

// Keeps cookies in the order they were first set, with at most one entry per name; names are
// compared with case. Each method that touches cookies_ takes lock_ itself, and the mutex is not
// recursive, so AddSetCookie calls SetCookie and RemoveCookie without holding it.
class CookieStoreImpl : public ObjectImpl, public virtual CookieStore {
 public:
  std::string GetCookieText() const override {
    std::lock_guard<std::mutex> hold(lock_);
    std::string text;
    for (const auto &[name, value] : cookies_) {
      // Two cookies give "a=1; b=2", the form CreateCookieStore reads back.
      text += (text.empty() ? "" : "; ") + name + "=" + value;
    }
    return text;
  }
  std::string GetCookie(const std::string &name) const override {
    std::lock_guard<std::mutex> hold(lock_);
    for (const auto &cookie : cookies_) {
      if (cookie.first == name) {
        return cookie.second;
      }
    }
    // A missing cookie and one with an empty value look the same to the caller.
    return "";
  }
  void SetCookie(const std::string &name, const std::string &value) override {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto &cookie : cookies_) {
      if (cookie.first == name) {
        cookie.second = value;
        return;
      }
    }
    cookies_.emplace_back(name, value);
  }
  void RemoveCookie(const std::string &name) override {
    std::lock_guard<std::mutex> hold(lock_);
    std::erase_if(cookies_, [&name](const auto &cookie) { return cookie.first == name; });
  }
  void AddSetCookie(const std::string &headerValue) override;

 private:
  mutable std::mutex lock_;
  std::vector<std::pair<std::string, std::string>> cookies_;
};

/* Calls take(name, value) for each "name=value" of a ';'-separated list. */
template <typename Take>
void ForEachPair(std::string_view text, Take take) {
  // Each turn handles the text up to the next ';' and goes on behind it. When there is no further
  // ';', substr with npos takes the whole rest, and the loop ends on the empty remainder.
  while (!text.empty()) {
    size_t semi = text.find(';');
    std::string_view item = Trim(text.substr(0, semi));
    size_t equals = item.find('=');
    std::string_view name = Trim(item.substr(0, equals));
    // Only the first '=' splits, so "a=b=c" gives the value "b=c". An item without '=' gets an
    // empty value, and the third argument of take tells it from "a=".
    std::string_view value =
        equals == std::string_view::npos ? std::string_view() : Trim(item.substr(equals + 1));
    // Empty items, as in "a=1;;b=2", and items with nothing before the '=' are skipped.
    if (!name.empty()) {
      take(name, value, equals != std::string_view::npos);
    }
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
  }
}

// The first pair is the cookie itself and the later ones are its attributes, of which Max-Age
// alone is acted on. "a=1; Path=/" stores a, while "a=1; Max-Age=0" or a negative age removes it.
void CookieStoreImpl::AddSetCookie(const std::string &headerValue) {
  std::string name;
  std::string value;
  bool first = true;
  bool remove = false;
  ForEachPair(headerValue, [&](std::string_view key, std::string_view item, bool hasValue) {
    if (first) {
      first = false;
      if (hasValue) {
        // A first item without '=' leaves the name empty, and the header then changes nothing.
        name = key;
        value = item;
      }
    } else if (EqualNoCase(key, "Max-Age") && !item.empty() && (item == "0" || item[0] == '-')) {
      remove = true;
    }
  });
  if (name.empty()) {
    return;
  }
  // The choice waits until the whole header is read, because the attribute that asks for removal
  // comes after the name.
  if (remove) {
    RemoveCookie(name);
  } else {
    SetCookie(name, value);
  }
}

class HttpRequestImpl : public ObjectImpl, public virtual HttpRequest {
 public:
  HttpRequestImpl(std::string method, std::string path)
      : method_(std::move(method)), path_(std::move(path)) {}
  std::string GetMethod() const override { return method_; }
  std::string GetPath() const override { return path_; }
  void SetHeader(const std::string &name, const std::string &value) override {
    // A CR or LF in a value would end the header line and let the rest be read as another header,
    // so such a value is refused.
    if (name.empty() || !IsToken(name) || value.find_first_of("\r\n") != std::string::npos) {
      throw Exception("Invalid HTTP header");
    }
    for (auto &header : headers_) {
      // A name that differs only in case replaces the earlier value in place, so the list holds a
      // header once and Compose sends the value set last.
      if (EqualNoCase(header.first, name)) {
        header.second = value;
        return;
      }
    }
    headers_.emplace_back(name, value);
  }
  std::vector<std::pair<std::string, std::string>> GetHeaders() const override { return headers_; }
  void SetBody(const std::string &body) override { body_ = body; }
  std::string GetBody() const override { return body_; }

 private:
  std::string method_;
  std::string path_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
};

// Holds the whole message in memory. ReadBody hands out the body piece by piece through bodyRead_,
// while GetBody gives all of it wherever that position stands. The position has no lock, so calls
// of ReadBody must not overlap.
class HttpResponseImpl : public ObjectImpl, public virtual HttpResponse {
 public:
  explicit HttpResponseImpl(bhttp::response<bhttp::string_body> message)
      : message_(std::move(message)) {}
  int32_t GetStatus() const override { return static_cast<int32_t>(message_.result_int()); }
  std::string GetHeader(const std::string &name) const override {
    // The lookup ignores case. A header that is absent gives an empty string, the same as one sent
    // with no value.
    auto found = message_.find(name);
    return found == message_.end() ? "" : std::string(found->value());
  }
  std::string GetStatusText() const override {
    std::string reason(message_.reason());
    // A server may leave out the reason phrase; the usual text for the status number then takes
    // its place.
    return reason.empty() ? Http::GetStatusText(GetStatus()) : reason;
  }
  std::string GetBody() const override { return message_.body(); }
  int32_t ReadBody(char *buffer, int32_t size) override {
    const std::string &body = message_.body();
    // The end is told by -1, not 0. A body of 10 bytes read with size 4 gives 4, 4, 2 and then -1,
    // and an empty body gives -1 at once. Before the end, a size of zero or less copies nothing
    // and gives 0.
    if (bodyRead_ >= body.size()) {
      return -1;
    }
    size_t count = std::min(body.size() - bodyRead_, static_cast<size_t>(std::max(size, 0)));
    std::memcpy(buffer, body.data() + bodyRead_, count);
    bodyRead_ += count;
    return static_cast<int32_t>(count);
  }

 private:
  bhttp::response<bhttp::string_body> message_;
  size_t bodyRead_ = 0;
};

// 256 MiB. A longer body makes the read fail, which Exchange reports as a failure while receiving.
constexpr uint64_t kMaxResponseBody = 256u << 20;

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

/* Runs one asynchronous step to its end and gives its result. */
template <typename Start>
beast::error_code RunStep(net::io_context &io, Start start) {
  // The starting value is an error, so a step whose handler never ran can't pass for a success.
  beast::error_code result = net::error::would_block;
  // The handler writes to a local by reference, which holds because run() below returns only when
  // the step has no work left. Further results, such as the endpoint or the byte count, are
  // dropped.
  start([&result](beast::error_code error, auto &&...) { result = error; });
  // A context that ran out of work in the step before counts as stopped, and run() would return at
  // once without this call.
  io.restart();
  io.run();
  return result;
}

[[noreturn]] void ThrowStep(const char *step, const beast::error_code &error) {
  // The stream reports an expired deadline with this one error, so callers can tell a time-out
  // from other failures by the exception's type.
  if (error == beast::error::timeout) {
    throw TimeoutException(std::string("HTTP request timed out while ") + step);
  }
  throw Exception(std::string("HTTP request failed while ") + step + ": " + error.message());
}

// Keeps only the address and the cookie store between requests; SendRequest holds the connection
// and its I/O context in locals, so they are gone when it returns or throws. cookies_ may be null,
// and then cookies are neither sent nor kept.
class HttpUserAgentImpl : public ObjectImpl, public virtual HttpUserAgent {
 public:
  HttpUserAgentImpl(Ref<ConnectionSpec> spec, Ref<CookieStore> cookies)
      : spec_(std::move(spec)), cookies_(std::move(cookies)) {}
  Ref<HttpResponse> SendRequest(const Ref<HttpRequest> &request, int64_t timeoutMs) override;
  Ref<CookieStore> GetCookieStore() const override { return cookies_; }
  Ref<ConnectionSpec> GetConnectionSpec() const override { return spec_; }

 private:
  bhttp::request<bhttp::string_body> Compose(const HttpRequest &request) const;
  template <typename Stream>
  Ref<HttpResponse> Exchange(net::io_context &io, Stream &stream, const Deadline &deadline,
                             const bhttp::request<bhttp::string_body> &message);
  static void Arm(beast::tcp_stream &stream, const Deadline &deadline) {
    // The deadline is a point in time and not a duration, so the steps share one budget: with 5000
    // ms, a connect that takes 2000 leaves 3000 for all that follows.
    if (deadline) {
      stream.expires_at(*deadline);
    } else {
      stream.expires_never();
    }
  }

  Ref<ConnectionSpec> spec_;
  Ref<CookieStore> cookies_;
};

bhttp::request<bhttp::string_body> HttpUserAgentImpl::Compose(const HttpRequest &request) const {
  bhttp::request<bhttp::string_body> message;
  message.version(11);
  message.method_string(request.GetMethod());
  message.target(request.GetPath());
  int32_t port = spec_->GetPort();
  std::string host = spec_->GetHost();
  // A colon in the host means an IPv6 address, which needs brackets to keep its colons apart from
  // the port's: "::1" with port 8443 becomes "[::1]:8443".
  if (host.find(':') != std::string::npos) {
    host = "[" + host + "]";
  }
  // The port is left out of the Host header when it is the scheme's own: 443 with TLS, 80 without.
  bool defaultPort = port == (spec_->IsSsl() ? 443 : 80);
  message.set(bhttp::field::host, defaultPort ? host : host + ":" + std::to_string(port));
  // set() replaces a field of the same name, so a Host header given by the caller wins over the
  // one above, while a Cookie header gives way below when the store has any cookies.
  for (const auto &[name, value] : request.GetHeaders()) {
    message.set(name, value);
  }
  if (cookies_) {
    std::string text = cookies_->GetCookieText();
    if (!text.empty()) {
      message.set(bhttp::field::cookie, text);
    }
  }
  message.body() = request.GetBody();
  // Works out the length headers from the body, so it must come after the body is set.
  message.prepare_payload();
  return message;
}

template <typename Stream>
Ref<HttpResponse> HttpUserAgentImpl::Exchange(net::io_context &io, Stream &stream,
                                              const Deadline &deadline,
                                              const bhttp::request<bhttp::string_body> &message) {
  // The timer belongs to the TCP stream at the bottom, so this reaches it both for a plain stream
  // and through the TLS layer.
  Arm(beast::get_lowest_layer(stream), deadline);
  beast::error_code error =
      RunStep(io, [&](auto handler) { bhttp::async_write(stream, message, std::move(handler)); });
  if (error) {
    ThrowStep("sending", error);
  }
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(kMaxResponseBody);
  Arm(beast::get_lowest_layer(stream), deadline);
  error = RunStep(
      io, [&](auto handler) { bhttp::async_read(stream, buffer, parser, std::move(handler)); });
  if (error) {
    ThrowStep("receiving", error);
  }
  bhttp::response<bhttp::string_body> response = parser.release();
  // The parser takes any three digits; below 100 they are no status, nor are the headers sound.
  if (response.result_int() < 100) {
    throw Exception("HTTP request failed while receiving: status " +
                    std::to_string(response.result_int()) + " is not one");
  }
  // Every Set-Cookie header is its own field, so the whole range is walked. This happens whatever
  // the status is, so an error answer can change cookies too.
  if (cookies_) {
    auto range = response.equal_range(bhttp::field::set_cookie);
    for (auto field = range.first; field != range.second; ++field) {
      cookies_->AddSetCookie(std::string(field->value()));
    }
  }
  return MakeRef<HttpResponseImpl>(std::move(response));
}

/* Sets how the connection verifies its server; see the file's comment. */
void SetVerification(beast::ssl_stream<beast::tcp_stream> &stream, const SslSpecImpl &spec,
                     X509_STORE *roots) {
  SSL *ssl = stream.native_handle();
  if (spec.Pinned()) {
    // The callback captures its own copy of the thumbprint and so does not depend on the spec's
    // lifetime.
    Thumbprint pinned = *spec.Pinned();
    stream.set_verify_mode(net::ssl::verify_peer);
    stream.set_verify_callback([pinned](bool, net::ssl::verify_context &context) {
      X509_STORE_CTX *store = context.native_handle();
      /* Only the server's own certificate matters; the chain above it is not consulted. */
      if (X509_STORE_CTX_get_error_depth(store) != 0) {
        return true;
      }
      if (!HasThumbprint(X509_STORE_CTX_get_current_cert(store), pinned)) {
        // The error set here becomes the connection's verify result, by which SendRequest
        // recognises a refused certificate.
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return false;
      }
      // At depth 0 this overrides OpenSSL's own verdict, so a self-signed or expired certificate
      // passes when its thumbprint matches. The verify result can still hold that earlier error,
      // which is why SendRequest compares the thumbprint again in this mode instead of asking for
      // the result.
      return true;
    });
    return;
  }
  stream.set_verify_mode(net::ssl::verify_peer);
  stream.set_verify_callback(
      [](bool preverified, net::ssl::verify_context &) { return preverified; });
  // The connection takes its own reference to the store, so the caller still frees the one it
  // holds.
  SSL_set1_verify_cert_store(ssl, roots);
  X509_VERIFY_PARAM *param = SSL_get0_param(ssl);
  // A certificate for "*.example.com" still matches "a.example.com", but one for "a*.example.com"
  // matches nothing by its wildcard.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  beast::error_code error;
  // The parse only serves to tell an address from a name. An address is matched against the
  // certificate's IP entries; a name is matched as a host name and also sent to the server in the
  // handshake, since that extension carries names and not addresses.
  net::ip::make_address(spec.VerifyHost(), error);
  if (!error) {
    X509_VERIFY_PARAM_set1_ip_asc(param, spec.VerifyHost().c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, spec.VerifyHost().c_str(), 0);
    SSL_set_tlsext_host_name(ssl, spec.VerifyHost().c_str());
  }
}

struct StoreFree {
  void operator()(X509_STORE *store) const { X509_STORE_free(store); }
};
struct CertFree {
  void operator()(X509 *cert) const { X509_free(cert); }
};

Ref<HttpResponse> HttpUserAgentImpl::SendRequest(const Ref<HttpRequest> &request,
                                                 int64_t timeoutMs) {
  if (!request) {
    throw Exception("HTTP request missing");
  }
  Deadline deadline;
  // A negative time-out means no deadline at all, while zero sets one that is already due.
  if (timeoutMs >= 0) {
    deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  }
  bhttp::request<bhttp::string_body> message = Compose(*request);
  net::io_context io;
  Tcp::resolver resolver(io);
  beast::error_code error;
  // The port goes in as digits, and numeric_service keeps the resolver from looking it up as a
  // service name.
  auto endpoints = resolver.resolve(spec_->GetHost(), std::to_string(spec_->GetPort()),
                                    Tcp::resolver::numeric_service, error);
  if (error) {
    ThrowStep("resolving the host", error);
  }
  // The spec's type picks the path: anything but an SslSpecImpl is spoken to in plain HTTP.
  const auto *ssl = dynamic_cast<const SslSpecImpl *>(spec_.Get());
  if (ssl == nullptr) {
    beast::tcp_stream stream(io);
    Arm(stream, deadline);
    // The resolved endpoints are tried in turn until one connects, all against the same deadline.
    error = RunStep(io, [&](auto handler) { stream.async_connect(endpoints, std::move(handler)); });
    if (error) {
      ThrowStep("connecting", error);
    }
    return Exchange(io, stream, deadline, message);
  }

  std::unique_ptr<X509_STORE, StoreFree> roots(X509_STORE_new());
  if (!roots) {
    throw Exception("HTTP request failed: out of memory");
  }
  // With a pinned thumbprint the store stays empty, because SetVerification does not use it in
  // that mode.
  if (!ssl->Pinned()) {
    Crypt32_AddTrustedRoots(roots.get());
  }
  beast::ssl_stream<beast::tcp_stream> stream(io, ssl->Context().Native());
  // Must come before the handshake, as that is when the callback and the host check take effect.
  SetVerification(stream, *ssl, roots.get());
  Arm(beast::get_lowest_layer(stream), deadline);
  error = RunStep(io, [&](auto handler) {
    beast::get_lowest_layer(stream).async_connect(endpoints, std::move(handler));
  });
  if (error) {
    ThrowStep("connecting", error);
  }
  Arm(beast::get_lowest_layer(stream), deadline);
  error = RunStep(io, [&](auto handler) {
    stream.async_handshake(net::ssl::stream_base::client, std::move(handler));
  });
  if (error) {
    // OpenSSL's error queue belongs to the thread, so entries left here could be taken for the
    // failure of a later, unrelated call.
    ERR_clear_error();
    // A refused certificate shows up as a failed handshake. The verify result separates it from
    // other failures, such as a dropped connection, so that it gets its own exception type.
    if (SSL_get_verify_result(stream.native_handle()) != X509_V_OK) {
      throw VerificationException("HTTP request failed: the server's certificate is not trusted");
    }
    ThrowStep("verifying the server", error);
  }
  // The call gives a reference of our own, which CertFree releases. It is null when the server
  // sent no certificate, and both branches below then come out false.
  std::unique_ptr<X509, CertFree> peer(SSL_get1_peer_certificate(stream.native_handle()));
  bool trusted = ssl->Pinned() ? HasThumbprint(peer.get(), *ssl->Pinned())
                               : peer && SSL_get_verify_result(stream.native_handle()) == X509_V_OK;
  if (!trusted) {
    throw VerificationException("HTTP request failed: the server's certificate is not trusted");
  }
  // The request goes out only from here, so its headers, cookies and body do not leave before the
  // server has been accepted.
  return Exchange(io, stream, deadline, message);
}

}  // namespace

std::string GetStatusText(int32_t status) {
  // Keeps the cast below to numbers of at most three digits; others have no text.
  if (status < 0 || status > 999) {
    return "";
  }
  std::string reason(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  // For a number it does not know, Beast gives a placeholder in angle brackets, which is turned
  // into an empty text.
  return reason.starts_with("<") ? std::string() : reason;
}

bool ParseHttpURL(const std::string &url, bool &useSsl, std::string &host, int32_t &port,
                  std::string &path) {
  std::string_view rest(url);
  size_t schemeEnd = rest.find("://");
  if (schemeEnd == std::string_view::npos) {
    return false;
  }
  std::string scheme = Lower(rest.substr(0, schemeEnd));
  bool tls = scheme == "https";
  if (!tls && scheme != "http") {
    return false;
  }
  rest.remove_prefix(schemeEnd + 3);
  size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail =
      authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  // User names and passwords in the URL are not supported; such a URL is refused as a whole.
  if (authority.find('@') != std::string_view::npos) {
    return false;
  }
  std::string_view hostPart;
  std::string_view portPart;
  bool hasPort = false;
  // Inside brackets colons belong to the address, so the port is looked for only behind the ']'.
  // Anything else there, as in "[::1]x", makes the URL invalid.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    hostPart = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return false;
      }
      portPart = after.substr(1);
      hasPort = true;
    }
  } else {
    // Without brackets the first colon starts the port. A bare "::1" thus has an empty host and is
    // refused below.
    size_t colon = authority.find(':');
    hostPart = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      portPart = authority.substr(colon + 1);
      hasPort = true;
    }
  }
  if (hostPart.empty()) {
    return false;
  }
  int32_t number = tls ? 443 : 80;
  if (hasPort) {
    // At most five digits keeps std::stoi from overflowing. A colon with nothing behind it is
    // refused and does not fall back to the default port.
    if (portPart.empty() || portPart.size() > 5 ||
        !std::all_of(portPart.begin(), portPart.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
      return false;
    }
    number = std::stoi(std::string(portPart));
    if (number < 1 || number > 65535) {
      return false;
    }
  }
  size_t fragment = tail.find('#');
  tail = tail.substr(0, fragment);
  std::string target(tail);
  if (target.empty() || target.front() != '/') {
    target.insert(0, "/");
  }
  useSsl = tls;
  host = hostPart;
  port = number;
  path = std::move(target);
  return true;
}

Ref<ConnectionSpec> CreateTCPConnectionSpec(const std::string &host, int32_t port) {
  if (host.empty() || port < 1 || port > 65535) {
    throw Exception("Invalid connection address");
  }
  return MakeRef<TcpSpecImpl>(host, port);
}

Ref<ConnectionSpec> CreateSSLConnectionSpec(const Ref<ConnectionSpec> &tcpSpec,
                                            const Ref<Ssl::SSLContext> &sslContext,
                                            const std::string &host,
                                            const std::string &thumbprint) {
  // The casts accept only objects made by this code's own factories. A TLS spec is no TcpSpecImpl,
  // so one can't be wrapped in another.
  auto *tcp = dynamic_cast<TcpSpecImpl *>(tcpSpec.Get());
  auto *context = dynamic_cast<Ssl::SSLContextImpl *>(sslContext.Get());
  if (tcp == nullptr || context == nullptr) {
    throw Exception("A TLS connection needs a TCP connection spec and a TLS context");
  }
  std::optional<Thumbprint> pinned;
  // A thumbprint takes precedence over the host name. A malformed one throws, so a typing error
  // does not quietly switch the connection to chain verification.
  if (!thumbprint.empty()) {
    pinned = ParseThumbprint(thumbprint);
    if (!pinned) {
      throw Exception("Invalid certificate thumbprint");
    }
  } else if (host.empty()) {
    throw Exception("A TLS connection without a thumbprint needs the server's host name");
  }
  return MakeRef<SslSpecImpl>(tcpSpec, Ref<Ssl::SSLContextImpl>(context), host, pinned);
}

Ref<CookieStore> CreateCookieStore(const std::string &cookieText) {
  Ref<CookieStoreImpl> store = MakeRef<CookieStoreImpl>();
  // A name that occurs twice keeps its last value, and an item without '=' is stored with an empty
  // value.
  ForEachPair(cookieText, [&store](std::string_view name, std::string_view value, bool) {
    store->SetCookie(std::string(name), std::string(value));
  });
  return store;
}

Ref<HttpUserAgent> CreateHttpUserAgent(const Ref<ConnectionSpec> &spec,
                                       const Ref<CookieStore> &cookieStore) {
  if (!spec) {
    throw Exception("HTTP user agent needs a connection spec");
  }
  return MakeRef<HttpUserAgentImpl>(spec, cookieStore);
}

Ref<HttpRequest> CreateHttpRequest(const std::string &method, const std::string &path) {
  // A space would end the target within the request line and a line break would start a header, so
  // spaces and control characters are refused. Bytes above 0x7f pass.
  bool pathOk = !path.empty() && std::all_of(path.begin(), path.end(),
                                             [](unsigned char c) { return c > 0x20 && c != 0x7f; });
  if (method.empty() || !IsToken(method) || !pathOk) {
    throw Exception("HTTP request needs a method and a path");
  }
  return MakeRef<HttpRequestImpl>(method, path);
}

}  // namespace Http

}  // namespace Tandrel
