/*
 * Runs HTTP requests for coroutines through libcurl's multi interface, with one background thread
 * driving every transfer and each result posted back to the awaiting coroutine's executor.
 * HttpClient::perform has Engine::prepare check the request and build a configured Transfer, then
 * wraps it in an Op through async_initiate and queues it with Core::submit. Core::run adds the
 * handle to the multi handle; on_header and on_body sort each head and body as it arrives, and
 * finish turns the outcome into a response or an HttpError. Completion goes through complete(),
 * whose done flag lets only the first of the engine thread, a cancellation or stop() deliver a
 * result. Proxy choice from the environment and text helpers for statuses, errors and bodies sit
 * alongside.
 */
#include "ovra/infrastructure/net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "ovra/domain/json_write.hpp"
#include "ovra/domain/os_error.hpp"
#include "ovra/domain/utf8.hpp"

// A transfer still resolving a name is left to its resolver thread on removal, instead of
// joining it: a hung lookup must not freeze the engine.
static_assert(LIBCURL_VERSION_NUM >= 0x075700, "CURLOPT_QUICK_EXIT needs libcurl 7.87");

namespace ovra::infrastructure {

namespace asio = boost::asio;

namespace {

using Result = std::expected<HttpResponse, HttpError>;
using Handler = asio::any_completion_handler<void(Result)>;

// How long the transfer thread sleeps with nothing in flight (an hour: new work wakes it).
constexpr int kIdleWaitMs = 60 * 60 * 1000;
// How long shutdown() waits for the stopped transfer thread.
constexpr std::chrono::seconds kJoinLimit{5};

// Compares names case-insensitively in ASCII only: lengths must match, and bytes outside A–Z are
// compared as they are.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) {
             return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
           };
           return lower(x) == lower(y);
         });
}

// Strips spaces and tabs at the front, and also CR and LF at the back, so "Date: x\r\n" yields a
// value without its line end and a bare "\r\n" becomes empty, which on_header takes as the end of
// a head.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// A variable set to an empty string counts as unset, so HTTPS_PROXY="" falls through to
// https_proxy.
std::optional<std::string> non_empty(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// A header value that would break the request head apart.
bool bad_header_value(std::string_view value) {
  // Rejects control bytes below 0x20 except tab, and DEL; a CR or LF in a value could otherwise
  // start a new header line.
  return std::any_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

}  // namespace

// ---- proxies, texts --------------------------------------------------------------------------

ProxyChoice resolve_proxy(std::string_view scheme, const EnvLookup& env) {
  // The first non-empty variable wins: for "https" that is HTTPS_PROXY, https_proxy, ALL_PROXY,
  // then all_proxy, and any other scheme only reads the ALL_PROXY pair. The no-proxy list does not
  // depend on the scheme. Fields stay empty when nothing is set.
  ProxyChoice choice;
  std::optional<std::string> proxy;
  if (scheme == "http") {
    // When REQUEST_METHOD is set (a CGI environment), uppercase HTTP_PROXY can come from a
    // request's Proxy header, so only the lowercase form is read.
    if (!env("REQUEST_METHOD")) proxy = non_empty(env, "HTTP_PROXY");
    if (!proxy) proxy = non_empty(env, "http_proxy");
  } else if (scheme == "https") {
    proxy = non_empty(env, "HTTPS_PROXY");
    if (!proxy) proxy = non_empty(env, "https_proxy");
  }
  if (!proxy) proxy = non_empty(env, "ALL_PROXY");
  if (!proxy) proxy = non_empty(env, "all_proxy");
  if (proxy) choice.proxy = *proxy;
  auto no_proxy = non_empty(env, "NO_PROXY");
  if (!no_proxy) no_proxy = non_empty(env, "no_proxy");
  if (no_proxy) choice.no_proxy = *no_proxy;
  return choice;
}

// The user agent becomes, for version "1.2.3", "ovra-agent/1.2.3"; fields not set here keep the
// defaults of HttpSettings.
HttpSettings agent_http_settings(std::string_view version, std::string trust_pem, EnvLookup env,
                                 std::chrono::milliseconds request_timeout) {
  HttpSettings settings;
  settings.user_agent = "ovra-agent/" + std::string(version);
  settings.request_timeout = request_timeout;
  settings.trust_pem = std::move(trust_pem);
  settings.env = std::move(env);
  return settings;
}

std::string http_error_text(const HttpError& error) {
  std::string text;
  switch (error.kind) {
    case HttpErrorKind::Builder:
      text = "builder error";
      break;
    case HttpErrorKind::Request:
      text = "error sending request";
      break;
    case HttpErrorKind::Redirect:
      text = "error following redirect";
      break;
    case HttpErrorKind::Body:
      text = "request or response body error";
      break;
    case HttpErrorKind::Decode:
      text = "error decoding response body";
      break;
  }
  if (!error.url.empty()) text += " for url (" + error.url + ")";
  return text;
}

namespace {

// Any code not listed, including valid but unlisted ones, yields "<unknown status code>".
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "<unknown status code>";
  }
}

}  // namespace

// Pads to at least three digits, so 404 gives "404 Not Found" and 7 gives "007 <unknown status
// code>".
std::string status_line(std::uint16_t status) {
  std::string digits = std::to_string(status);
  while (digits.size() < 3) digits.insert(digits.begin(), '0');
  return digits + " " + std::string(reason_phrase(status));
}

std::string body_text(const std::vector<std::uint8_t>& body) {
  // The bytes are viewed as chars in place, without a copy, before the conversion.
  return domain::utf8::to_lossy(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

// ---- the transfer engine -----------------------------------------------------------------------

namespace {

// The completion of one request: exactly one of the engine thread and an abandonment calls it.
struct Op {
  // Guards done, handler and executor, which the engine thread, a cancellation and stop() can all
  // reach.
  std::mutex mu;
  // Set once by the first complete(); any later call then does nothing.
  bool done = false;
  std::optional<Handler> handler;
  // Moved out in complete(), which releases the tracked work once the post is made.
  asio::any_io_executor executor;  // tracks outstanding work until the handler ran
  // Kept here so an abandonment can name the request without touching its Transfer, which may
  // belong to the engine thread.
  std::string url;
};

// Posts the handler and lets go of the caller's executor (its work count) under the op's lock;
// the handler takes that lock before it runs. So this thread is done with the caller's
// io_context before the caller can resume and tear it down, and a stop() that finds the op
// done returns only once the post is over.
void complete(const std::shared_ptr<Op>& op, Result result) {
  const std::lock_guard lock(op->mu);
  // A reply racing an abandonment reaches here second and its result is dropped, so the handler
  // runs exactly once.
  if (op->done) return;
  op->done = true;
  const asio::any_io_executor ex = std::move(op->executor);
  asio::post(ex, [op, h = std::move(*op->handler), r = std::move(result)]() mutable {
    { const std::lock_guard wait(op->mu); }
    std::move(h)(std::move(r));
  });
  op->handler.reset();
}

// Holds one request's curl state and what the callbacks learn of it; it owns the easy handle and
// header list and frees them on destruction. Its address is given to curl as private, header and
// write data, so it lives behind a unique_ptr and must not move while the handle is in use.
struct Transfer {
  std::uint64_t id = 0;
  std::shared_ptr<Op> op;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpRequest request;
  HttpResponse response;

  // The head being read (a redirect or interim head comes before the final one).
  std::uint16_t head_status = 0;
  // Whether the head being read has a Location header; a redirect status without one is treated as
  // final.
  bool head_location = false;
  std::optional<std::uint64_t> head_length;
  std::optional<std::string> head_date;
  // Set once a followed redirect head was seen, so a URL error afterwards is reported as a
  // redirect error.
  bool redirect_seen = false;
  // Set at the end of the first head that is neither interim nor a followed redirect; body bytes
  // before it are skipped.
  bool final_head = false;
  // Whether body bytes are stored: error bodies always, success bodies only if the request asks
  // for them.
  bool keep_body = false;
  bool stopped = false;  // we ended the transfer after the head on purpose
  // Set when the body, announced or received, goes over request.max_body.
  bool too_large = false;
  // Bytes of the final body received so far, counted whether kept or not.
  std::uint64_t total = 0;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
};

// 65536 bytes: an unwanted success body up to this size is read and dropped rather than cut off.
constexpr std::uint64_t kDrainBytes = 64 * 1024;

// Called by curl once per head line, status line and blank end line included; returning anything
// other than len makes curl end the transfer with a write error.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // Each head, interim, redirect or final, starts with a status line, so fields from an earlier
    // head are cleared.
    t->head_status = 0;
    t->head_location = false;
    t->head_length.reset();
    t->head_date.reset();
    const auto space = line.find(' ');
    // For "HTTP/1.1 204 No Content" the space is at 8 and digits 9 to 11 give 204; a shorter line
    // leaves the status at 0.
    if (space != std::string_view::npos && line.size() >= space + 4) {
      unsigned code = 0;
      for (std::size_t i = space + 1; i < space + 4; ++i) {
        // A non-digit status ends the transfer.
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + static_cast<unsigned>(line[i] - '0');
      }
      t->head_status = static_cast<std::uint16_t>(code);
    }
    return len;
  }
  if (trim_ascii(line).empty()) {
    const std::uint16_t code = t->head_status;
    // A 1xx head is interim: the real head follows, so nothing is decided yet.
    if (code / 100 == 1) return len;
    const bool followed = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    // curl follows these statuses only when a Location is present; a 302 without one becomes the
    // final head.
    if (followed && t->head_location) {
      t->redirect_seen = true;
      return len;
    }
    t->final_head = true;
    t->response.status = code;
    t->response.date = std::move(t->head_date);
    const bool success = code / 100 == 2;
    if (success) {
      t->keep_body = t->request.read_success_body;
      // A success announcing more than max_body is cut before any body byte arrives.
      if (t->head_length && *t->head_length > t->request.max_body) {
        t->too_large = true;
        return 0;
      }
    } else {
      // An error status whose body is not wanted ends the transfer here; finish() reads stopped
      // with the write error as a normal outcome and returns the response.
      if (t->request.skip_error_body) {
        t->stopped = true;
        return 0;
      }
      t->keep_body = true;
    }
    return len;
  }
  const auto colon = line.find(':');
  // Lines without a colon, such as folded continuations, are ignored.
  if (colon == std::string_view::npos) return len;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trim_ascii(line.substr(colon + 1));
  if (ascii_iequals(name, "location")) {
    t->head_location = true;
  } else if (ascii_iequals(name, "date")) {
    // Only the first Date header of a head is kept.
    if (!t->head_date) t->head_date = std::string(value);
  } else if (ascii_iequals(name, "content-length")) {
    std::uint64_t n = 0;
    bool ok = !value.empty();
    for (char c : value) {
      // Rejects any non-digit and stops before n * 10 + 9 could overflow; a bad value leaves
      // head_length unset, so only the running total in on_body limits the body.
      if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) t->head_length = n;
  }
  return len;
}

// Called by curl for each chunk of body; returning 0 ends the transfer with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * count;
  if (!t->final_head) return len;  // the body of a redirect that is followed
  // The total counts every final-body byte, including ones not kept.
  t->total += len;
  // An unwanted success body is drained while small (the connection stays reusable), else cut.
  if (!t->keep_body && t->response.status / 100 == 2 && t->total > kDrainBytes) {
    t->stopped = true;
    return 0;
  }
  // With max_body 1000 and chunks of 600 and 600, the second chunk makes the total 1200: the
  // stored body is freed, capacity included, and the transfer ends.
  if (t->total > t->request.max_body) {
    t->too_large = true;
    std::vector<std::uint8_t>().swap(t->response.body);
    return 0;
  }
  if (t->keep_body) t->response.body.insert(t->response.body.end(), data, data + len);
  return len;
}

// Maps a curl failure to an HttpError; finish() uses it only when no final head arrived.
HttpError error_for(const Transfer& t, CURLcode code) {
  HttpError error;
  error.url = t.request.url;
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Before a redirect the bad URL is the request's own, so it is a builder error without url;
      // after one it is the Location target, so a redirect error.
      error.kind = t.redirect_seen ? HttpErrorKind::Redirect : HttpErrorKind::Builder;
      if (!t.redirect_seen) error.url.clear();
      return error;
    case CURLE_TOO_MANY_REDIRECTS:
      error.kind = HttpErrorKind::Redirect;
      return error;
    case CURLE_OPERATION_TIMEDOUT:
      error.kind = HttpErrorKind::Request;
      error.transient = true;
      error.timed_out = true;
      return error;
    // Failures to resolve, connect, handshake, verify or exchange bytes are marked transient.
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      error.kind = HttpErrorKind::Request;
      error.transient = true;
      return error;
    default:
      // Any other curl failure is a non-transient request error.
      error.kind = HttpErrorKind::Request;
      return error;
  }
}

Result finish(Transfer& t, CURLcode code) {
  // A success whose body is not wanted is a success, whatever became of that body: the
  // service has taken the request (a report must not be sent twice).
  if (t.final_head && t.response.status / 100 == 2 && !t.request.read_success_body) {
    t.response.body.clear();
    return std::move(t.response);
  }
  if (t.too_large) {
    // An oversized error body still yields the response, with body_failed; an oversized success
    // body, or one cut before any final head, gives a Body error.
    HttpError error{HttpErrorKind::Body, {}, false, false, true};
    if (t.final_head && t.response.status / 100 != 2) {
      t.response.body_failed = true;
      return std::move(t.response);
    }
    return std::unexpected(error);
  }
  // A normal finish, or one ended on purpose from a callback; a stopped body is partial, so it is
  // dropped.
  if (code == CURLE_OK || (t.stopped && code == CURLE_WRITE_ERROR)) {
    if (t.stopped || !t.keep_body) t.response.body.clear();
    return std::move(t.response);
  }
  // A failure after the final head: an error status still yields the response with body_failed,
  // while a success status becomes a Body error, transient only on timeout.
  if (t.final_head) {
    if (t.response.status / 100 != 2) {
      t.response.body.clear();
      t.response.body_failed = true;
      return std::move(t.response);
    }
    HttpError error;
    error.kind = HttpErrorKind::Body;
    error.timed_out = code == CURLE_OPERATION_TIMEDOUT;
    error.transient = error.timed_out;
    return std::unexpected(error);
  }
  return std::unexpected(error_for(t, code));
}

HttpError abandoned(const std::string& url) {
  // A transient Request error naming the url.
  return HttpError{HttpErrorKind::Request, url, true, false, false};
}

// Goes through complete(), so it does nothing once the op has a result.
void abandon(const std::shared_ptr<Op>& op) { complete(op, std::unexpected(abandoned(op->url))); }

// The multi handle and what the engine thread is handed; kept alive by every request in flight.
struct Core {
  // Shared with the engine thread and every Initiation, so it lives as long as any of them.
  CURLM* multi = nullptr;
  std::mutex mu;
  std::vector<std::unique_ptr<Transfer>> incoming;  // guarded by mu
  std::vector<std::uint64_t> removals;              // guarded by mu
  bool stopping = false;                            // guarded by mu
  // Every request handed in and not known to be finished, so that stop() can complete them
  // from the caller's thread whatever the engine thread is doing.
  std::vector<std::weak_ptr<Op>> ops;  // guarded by mu
  // Ids start at 1 and key both the engine thread's active map and the removal queue.
  std::atomic<std::uint64_t> next_id{1};
  std::condition_variable ended_cv;
  bool ended = false;  // run() has returned; guarded by mu

  Core() : multi(curl_multi_init()) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  ~Core() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // Hands a transfer to the engine thread; after stop() it is refused and abandoned at once on the
  // caller's thread.
  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu);
      if (!stopping) {
        // Dropping expired entries keeps the list no longer than the requests still alive.
        std::erase_if(ops, [](const std::weak_ptr<Op>& op) { return op.expired(); });
        ops.push_back(t->op);
        incoming.push_back(std::move(t));
        t = nullptr;
      }
    }
    if (t) {
      abandon(t->op);
      return;
    }
    // Wakes the engine thread from curl_multi_poll so the new handle is added now.
    curl_multi_wakeup(multi);
  }

  // Queues a transfer for removal; an id already finished or removed is skipped by run(). The op
  // itself has already been completed by the caller.
  void remove(std::uint64_t id) {
    {
      std::lock_guard lock(mu);
      removals.push_back(id);
    }
    curl_multi_wakeup(multi);
  }

  // Completes every request in flight as abandoned, here and now; the engine thread then ends
  // on its own and can no longer reach any caller's executor.
  void stop() {
    std::vector<std::weak_ptr<Op>> left;
    {
      std::lock_guard lock(mu);
      stopping = true;
      // Takes the list under the lock but abandons outside it, since complete() takes each op's
      // lock and posts.
      left.swap(ops);
    }
    for (auto& weak : left) {
      if (auto op = weak.lock()) abandon(op);
    }
    curl_multi_wakeup(multi);
  }

  void mark_ended() {
    {
      const std::lock_guard lock(mu);
      ended = true;
    }
    ended_cv.notify_all();
  }

  // Returns false if run() has not ended within the limit.
  bool wait_ended(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mu);
    return ended_cv.wait_for(lock, limit, [this] { return ended; });
  }

  // The engine loop: take queued work under the lock, add and remove handles, stop if asked, drive
  // curl, deliver finished transfers, then wait. Active transfers are owned by the map, so erasing
  // an entry frees its handle after it has left the multi handle.
  void run() {
    std::map<std::uint64_t, std::unique_ptr<Transfer>> active;
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> added;
      std::vector<std::uint64_t> removed;
      bool stop_now = false;
      {
        std::lock_guard lock(mu);
        added.swap(incoming);
        removed.swap(removals);
        stop_now = stopping;
      }
      for (auto& t : added) {
        if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
          // A handle the multi handle refuses completes at once as a transient request error.
          HttpError error{HttpErrorKind::Request, t->request.url, true, false, false};
          complete(t->op, std::unexpected(std::move(error)));
          continue;
        }
        const std::uint64_t id = t->id;
        active.emplace(id, std::move(t));
      }
      for (std::uint64_t id : removed) {
        auto it = active.find(id);
        if (it == active.end()) continue;
        // A removed transfer is dropped without a result, as its op was already completed by
        // give_up.
        curl_multi_remove_handle(multi, it->second->easy);
        active.erase(it);
      }
      // Stopping removes every handle and completes each remaining op; ops stop() already
      // completed ignore it. The transfers are freed with the map.
      if (stop_now) {
        for (auto& [id, t] : active) {
          curl_multi_remove_handle(multi, t->easy);
          abandon(t->op);
        }
        return;
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* raw = nullptr;
        // The private pointer set in prepare() leads back to the Transfer.
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
        const CURLcode code = msg->data.result;
        // Removed from the multi handle before the Transfer, and so the easy handle, is destroyed.
        curl_multi_remove_handle(multi, msg->easy_handle);
        if (raw == nullptr) continue;
        auto it = active.find(raw->id);
        // A transfer removed in this same pass is no longer in the map.
        if (it == active.end()) continue;
        std::unique_ptr<Transfer> t = std::move(it->second);
        active.erase(it);
        complete(t->op, finish(*t, code));
      }
      // Idle, only curl_multi_wakeup (a new request, a removal, the stop) has work for this
      // thread: it sleeps rather than waking every second.
      curl_multi_poll(multi, nullptr, 0, active.empty() ? kIdleWaitMs : 1000, nullptr);
    }
  }
};

void global_init() {
  static std::once_flag once;
  // curl's global setup runs only once per process, before any handle is made.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string scheme_of(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return scheme;
}

}  // namespace

struct HttpClient::Engine {
  // Proxies are resolved once, at create(), from settings.env.
  HttpSettings settings;
  ProxyChoice http_proxy;
  ProxyChoice https_proxy;
  std::shared_ptr<Core> core;
  std::thread thread;
  // Serializes shutdown() between explicit calls and the destructor.
  std::mutex shutdown_mu;

  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() { shutdown(); }

  // Stopped, the thread only removes its transfers (curl's quick exit leaves hung lookups to
  // their own threads) and ends; it is joined so that nothing of curl or OpenSSL still runs
  // when the process exits. Only a thread stuck past the limit is let go.
  void shutdown() {
    const std::lock_guard lock(shutdown_mu);
    if (core) core->stop();
    if (!thread.joinable()) return;
    // Joining from the engine thread itself would wait on itself, so the thread is detached then,
    // as it is when it has not ended within kJoinLimit.
    if (thread.get_id() == std::this_thread::get_id() || !core->wait_ended(kJoinLimit)) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  // The easy handle of a request, or the builder error.
  std::expected<std::unique_ptr<Transfer>, HttpError> prepare(HttpRequest request) const {
    // Builder errors carry no url.
    const HttpError builder{HttpErrorKind::Builder, {}, false, false, false};
    const std::string scheme = scheme_of(request.url);
    if (scheme != "http" && scheme != "https") return std::unexpected(builder);
    {
      // Parsed with curl's URL parser only to check the URL; the result is discarded.
      CURLU* parsed = curl_url();
      const CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, request.url.c_str(), 0);
      curl_url_cleanup(parsed);
      if (rc != CURLUE_OK) return std::unexpected(builder);
    }
    for (const auto& [name, value] : request.headers) {
      if (bad_header_value(value) || name.empty()) return std::unexpected(builder);
    }
    auto t = std::make_unique<Transfer>();
    t->id = core->next_id.fetch_add(1);
    t->easy = curl_easy_init();
    if (t->easy == nullptr) return std::unexpected(builder);
    // The Transfer owns the request, so the body given to CURLOPT_POSTFIELDS, which libcurl does
    // not copy, lives as long as the handle.
    t->request = std::move(request);
    const HttpRequest& r = t->request;
    CURL* e = t->easy;

    for (const auto& [name, value] : r.headers) {
      t->headers = curl_slist_append(t->headers, (name + ": " + value).c_str());
    }
    // An empty "Expect:" drops curl's Expect: 100-continue, and an empty "Content-Type:" drops
    // curl's default content type when no JSON body is sent.
    t->headers = curl_slist_append(t->headers, "Expect:");
    t->headers =
        curl_slist_append(t->headers, r.body ? "Content-Type: application/json" : "Content-Type:");

    // Lets run() map a finished easy handle back to its Transfer.
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    // Keeps curl from using signals, since it runs on a thread of its own.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, r.redirect_protocols.c_str());
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    // An eleventh redirect fails as CURLE_TOO_MANY_REDIRECTS, reported as a redirect error.
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // Forced to HTTP/1.1, whose text status lines on_header parses.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_USERAGENT, settings.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(r.timeout.value_or(settings.request_timeout).count()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

    // Only the given roots: no file or folder of the machine.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    // CURL_BLOB_COPY makes curl copy the PEM, so this local blob may go out of scope.
    curl_blob blob{const_cast<char*>(settings.trust_pem.data()), settings.trust_pem.size(),
                   CURL_BLOB_COPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    // Checks both the certificate chain against the given roots and the host name.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);

    // The proxy follows the request's scheme, and the empty-string fields are passed as they are.
    const ProxyChoice& proxy = scheme == "https" ? https_proxy : http_proxy;
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    // A proxy tunnel's own reply is not the service's head.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    if (r.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      if (r.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
      } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      }
      // A POST without a body sends an empty one with size 0; other methods send a body only if
      // given.
      if (r.body || r.method == "POST") {
        const std::string& body = r.body ? *r.body : std::string();
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body ? r.body->c_str() : "");
      }
    }
    return t;
  }
};

HttpClient::HttpClient(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
HttpClient::~HttpClient() = default;

const HttpSettings& HttpClient::settings() const { return engine_->settings; }

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpSettings settings) {
  global_init();
  auto engine = std::make_shared<Engine>();
  // Without an env lookup every variable reads as unset, so no proxy is used.
  if (!settings.env) settings.env = [](std::string_view) { return std::optional<std::string>(); };
  engine->http_proxy = resolve_proxy("http", settings.env);
  engine->https_proxy = resolve_proxy("https", settings.env);
  engine->settings = std::move(settings);
  engine->core = std::make_shared<Core>();
  // Checked after the Core is built, since its constructor cannot report failure.
  if (engine->core->multi == nullptr) return std::unexpected("curl_multi_init falhou");
  try {
    // The thread holds its own Core reference, so a detached thread never outlives the multi
    // handle.
    engine->thread = std::thread([core = engine->core] {
      core->run();
      core->mark_ended();
    });
  } catch (const std::system_error& e) {
    // Thread creation failure comes back as an error text instead of an exception.
    return std::unexpected(domain::exception_text(e));
  }
  // The constructor is private, so make_shared is not used.
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(engine)));
}

namespace {

// Ends `op` as abandoned once `cancel` fires, unless the request finished first (`done`).
asio::awaitable<void> watch_token(runtime::CancelToken done, runtime::CancelToken cancel,
                                  std::function<void()> give_up) {
  // Resumes once `done` is cancelled; a request that ended normally leaves `cancel` unfired, so
  // nothing happens.
  co_await done.cancelled();
  if (cancel.is_cancelled()) give_up();
}

// The initiation async_initiate calls with the awaiting coroutine's handler.
struct Initiation {
  std::shared_ptr<Core> core;

  // The awaiting coroutine's cancellation and the caller's token take the same path: the
  // request is completed as abandoned (unless its reply completed it first) and removed.
  template <typename H>
  void operator()(H&& handler, std::unique_ptr<Transfer> t, asio::any_io_executor ex,
                  runtime::CancelToken cancel, runtime::CancelToken done) const {
    auto op = std::make_shared<Op>();
    // Taken before the handler is moved into the op.
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Tracked work keeps the caller's io_context from running out of work while the request is
    // pending.
    op->executor = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    op->handler.emplace(std::forward<H>(handler));
    op->url = t->request.url;
    t->op = op;
    std::weak_ptr<Core> weak = core;
    // Completes the op as abandoned, then asks the engine thread to drop the transfer; the weak
    // Core reference keeps this callback from holding the engine alive.
    std::function<void()> give_up = [op, weak, id = t->id] {
      abandon(op);
      if (auto c = weak.lock()) c->remove(id);
    };
    // Left in place after completion: it then finds the request done and does nothing.
    if (slot.is_connected()) slot.assign([give_up](asio::cancellation_type) { give_up(); });
    asio::co_spawn(ex, watch_token(std::move(done), std::move(cancel), give_up),
                   [give_up](std::exception_ptr error) {
                     // Only an io_context going away ends the watch early; the request goes too.
                     if (error) give_up();
                   });
    // Submitted last, once the op, slot and watch are in place, so the engine thread can complete
    // it at once.
    core->submit(std::move(t));
  }
};

// Ends the token watch of a request once the request is over, however it ended.
struct WatchEnd {
  explicit WatchEnd(runtime::CancelToken token) : done(std::move(token)) {}
  runtime::CancelToken done;
  WatchEnd(const WatchEnd&) = delete;
  WatchEnd& operator=(const WatchEnd&) = delete;
  // Cancelling `done` lets watch_token resume and end without giving up the request.
  ~WatchEnd() { done.cancel(); }
};

}  // namespace

void HttpClient::shutdown() { engine_->shutdown(); }

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::perform(
    HttpRequest request, runtime::CancelToken cancel) {
  // A local copy keeps the Engine alive across the suspension.
  std::shared_ptr<Engine> engine = engine_;
  auto prepared = engine->prepare(std::move(request));
  // A builder error returns here, without reaching the engine thread.
  if (!prepared) co_return std::unexpected(prepared.error());
  // A token already cancelled abandons the request before it is submitted.
  if (cancel.is_cancelled()) co_return std::unexpected(abandoned((*prepared)->request.url));
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Declared before the operation so its destructor ends the watch whenever perform returns or
  // throws.
  const WatchEnd watch{cancel.child()};
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
      Initiation{engine->core}, asio::use_awaitable, std::move(*prepared), ex, cancel, watch.done);
  co_return co_await std::move(op);
}

}  // namespace ovra::infrastructure
