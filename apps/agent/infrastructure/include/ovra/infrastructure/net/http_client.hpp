#pragma once

// The agent's HTTP client: one transfer engine on a thread of its own, reached from coroutines.
// Requests are abandoned when the awaiting coroutine is cancelled (its `||` loses) or when the
// given token is cancelled; both take one path, and a reply that completed first is kept.
// Every size limit is enforced while the body is read.
//
// Lifetime: call shutdown() before the io_context that runs the callers is destroyed (the
// composition root does it at the end of each pass); the last owner's destructor does it too.
// The engine thread is joined within a short limit.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ovra/infrastructure/platform/env.hpp"
#include "ovra/runtime/cancel_token.hpp"

namespace ovra::infrastructure {

// The proxy a request goes through, from the standard proxy variables.
struct ProxyChoice {
  std::string proxy;     // empty: connect directly
  std::string no_proxy;  // hosts that bypass the proxy, as the variable gives them

  friend bool operator==(const ProxyChoice&, const ProxyChoice&) = default;
};

// For a request URL with `scheme` ("http" or "https"): HTTP_PROXY / http_proxy for http (the
// upper-case one ignored when REQUEST_METHOD is set, as a CGI request can set it),
// HTTPS_PROXY / https_proxy for https, then ALL_PROXY / all_proxy; upper case before lower case;
// an empty value counts as unset. NO_PROXY, then no_proxy.
ProxyChoice resolve_proxy(std::string_view scheme, const EnvLookup& env);

struct HttpSettings {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds request_timeout{60'000};
  // PEM text of the only certificates a server is verified against.
  std::string trust_pem;
  EnvLookup env;  // the proxy variables are read from here when the client is built
};

// The client's settings for the agent: the user agent of `version`, the trusted roots, the
// environment the proxy variables are read from and the given whole-request limit.
HttpSettings agent_http_settings(std::string_view version, std::string trust_pem, EnvLookup env,
                                 std::chrono::milliseconds request_timeout);

// Kinds of client failure; their texts are "builder error", "error sending request",
// "error following redirect", "request or response body error", "error decoding response body".
enum class HttpErrorKind : std::uint8_t { Builder, Request, Redirect, Body, Decode };

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Request;
  std::string url;  // empty when the error does not know it
  // A time limit ran out, the connection failed, or the request could not be sent.
  bool transient = false;
  bool timed_out = false;
  bool too_large = false;  // the body went past the request's limit

  friend bool operator==(const HttpError&, const HttpError&) = default;
};

// "<description>" or "<description> for url (<url>)".
std::string http_error_text(const HttpError& error);
// "404 Not Found", "599 <unknown status code>".
std::string status_line(std::uint16_t status);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;                   // sent with Content-Type: application/json
  std::optional<std::chrono::milliseconds> timeout;  // replaces the whole-request limit
  // Only these schemes may be redirected to ("http,https" or "https").
  std::string redirect_protocols = "http,https";
  // Body limit in bytes; past it the transfer stops and fails with `too_large`.
  std::uint64_t max_body = 32ull * 1024 * 1024;
  // Which bodies are read: a 2xx body is dropped unread unless `read_success_body` (and the
  // request then succeeds whatever becomes of that body); a non-2xx body is read unless
  // `skip_error_body`.
  bool read_success_body = true;
  bool skip_error_body = false;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<std::uint8_t> body;
  // The body could not be read whole (only reported for non-2xx replies, whose body is then
  // empty).
  bool body_failed = false;
  // The final head's Date header, as sent (the diagnosis compares clocks with it).
  std::optional<std::string> date;
};

class HttpClient {
 public:
  // Fails only when the transfer engine cannot be set up; the text says why.
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(HttpSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Runs one request; completes on the caller's executor. A cancelled token (or a cancelled
  // awaiting coroutine) removes the transfer at once and yields a Request error.
  boost::asio::awaitable<std::expected<HttpResponse, HttpError>> perform(
      HttpRequest request, runtime::CancelToken cancel);

  const HttpSettings& settings() const;

  // Completes every request in flight as abandoned before it returns and makes later requests
  // fail at once, so that nothing is posted to a caller's executor afterwards, then joins the
  // engine thread (a few seconds at most). Idempotent; safe from any thread. Copies of the
  // owning HttpApi share this client and stop with it.
  void shutdown();

  struct Engine;

 private:
  explicit HttpClient(std::shared_ptr<Engine> engine);
  std::shared_ptr<Engine> engine_;
};

// Text of a body with every invalid UTF-8 sequence replaced.
std::string body_text(const std::vector<std::uint8_t>& body);

}  // namespace ovra::infrastructure
