#include "ovra/testing/test_cloud.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace ovra::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;

namespace {

// Case-insensitive ASCII comparison used for header names; strings of unequal length fail before
// any character is compared.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Decodes %XX escapes with hex digits of either case; a '%' not followed by two hex digits is kept
// literally, so "100%" and "%zz" pass through unchanged.
std::string percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex(text[i + 1]);
      const int lo = hex(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The form-decoded value of `name` in a query ("+" is a blank), if it is there.
std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  // Walks the &-separated pairs left to right and returns the first whose key matches exactly; a
  // key with no '=' yields an empty value. For example, "a=1&after=job+1" with name "after" gives
  // "job 1".
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      // '+' becomes a space before percent decoding, so an encoded %2B still yields a literal
      // plus.
      std::replace(value.begin(), value.end(), '+', ' ');
      return percent_decode(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Reason phrase for the status line that write_reply builds; any unlisted code gets the generic
// phrase "Status".
std::string_view reason(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Serialises the body compactly and tags it as JSON; the caller's status is used unchanged.
Reply json_reply(std::uint16_t status, const Json& body) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

// Completion handler for co_spawn. A null pointer means the coroutine finished normally; otherwise
// the error is printed and not rethrown, so one failed connection does not end io.run() on the
// cloud thread.
void report_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::fprintf(stderr, "test cloud: %s\n", x.what());
  } catch (...) {
    std::fprintf(stderr, "test cloud: unknown exception\n");
  }
}

// Statuses that end a job; both final_reports and report_count count only these.
bool is_final(std::string_view status) {
  return status == "done" || status == "failed" || status == "canceled";
}

// One item for the WebSocket write loop. Text, Binary and Ping carry data. Close and Drop end the
// session, the first with a closing handshake and the second by closing the socket.
struct Outgoing {
  enum class Kind : std::uint8_t { Text, Binary, Ping, Close, Drop } kind;
  std::string data;
};

// One WebSocket session; touched only on the cloud's thread.
struct WsSession {
  // Both timers start at the far future, so an async_wait on either parks until cancel() is
  // called; cancel is the only wake-up signal.
  explicit WsSession(const asio::any_io_executor& ex) : wake(ex), resume(ex) {
    wake.expires_at(asio::steady_timer::time_point::max());
    resume.expires_at(asio::steady_timer::time_point::max());
  }
  // Frames waiting for write_loop, in enqueue order.
  std::deque<Outgoing> queue;
  // Cancelled to wake write_loop when the queue grows or the session ends.
  asio::steady_timer wake;
  // Cancelled to wake a reader that is parked while paused.
  asio::steady_timer resume;
  // Set when the session is replaced, closed, dropped or hits a read or write error; both loops
  // exit on it.
  bool ended = false;
  bool paused = false;
};

}  // namespace

// Shared state of one TestCloud, held by shared_ptr so that coroutines and posted handlers keep it
// alive. Fields from mu down are guarded by mu; session and the contents of each WsSession are
// touched only on the cloud thread.
struct TestCloud::Impl : std::enable_shared_from_this<TestCloud::Impl> {
  explicit Impl(TestCloudOptions opts)
      : options(std::move(opts)),
        io_owner(std::make_unique<asio::io_context>()),
        io(*io_owner),
        acceptor(std::in_place, io) {}

  TestCloudOptions options;
  // Destroyed first of all by the cloud's destructor: the coroutines parked in it hold this
  // state, so only destroying the context ends them.
  std::unique_ptr<asio::io_context> io_owner;
  asio::io_context& io;
  std::optional<ssl::context> tls;
  // Optional so the destructor can reset it before the context goes away.
  std::optional<tcp::acceptor> acceptor;
  std::thread thread;
  // Port actually bound, read back after bind, so an options.port of 0 yields the ephemeral port
  // chosen by the system.
  std::uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Bumped by changed() on every recorded change; wait_until compares it to detect progress.
  std::uint64_t version = 0;
  struct Script {
    std::string method;
    std::string path;
    Reply reply;
    // Remaining uses: 0 means exhausted and SIZE_MAX means unlimited (see answer).
    std::size_t times = 0;
  };
  struct JobEntry {
    std::string id;
    Json job;
    // Set by an ack report; acked jobs are left out of GET /agent/jobs and out of the resend on
    // reconnect.
    bool acked = false;
  };
  std::vector<RecordedRequest> requests;
  std::vector<RecordedFrame> frames;
  std::vector<Script> scripts;
  std::vector<JobEntry> jobs;  // in the order they were created
  // Job ids canceled since the last GET /agent/jobs, which returns them and clears the list.
  std::vector<std::string> pending_cancels;
  // Every status reported for each job id, in arrival order, whether it came from the socket or
  // from POST status; the transparent comparator lets lookups use a string_view.
  std::map<std::string, std::vector<std::string>, std::less<>> reports;
  // Count of final statuses across all jobs.
  std::size_t final_reports = 0;
  std::map<std::string, std::pair<std::string, Reply>, std::less<>> contents;
  // Next number for /content/N paths; it starts at 1 and is never reused.
  std::size_t next_content = 1;
  PairingScript pairing;
  // Polls counted since the last pair/start or set_pairing call, compared against
  // pairing.pending_polls.
  std::size_t pair_polls = 0;
  Json update_offer = Json{{"available", false}};
  UpgradeMode upgrade_setting = UpgradeMode::Accept;
  std::uint16_t refuse_status = 401;
  std::size_t sessions = 0;
  // Desired pause state, copied into each new session so a pause set before the agent connects
  // still holds.
  bool reading_paused = false;
  bool session_open = false;

  std::shared_ptr<WsSession> session;  // cloud thread only

  // Notifying every waiter lets each wait_until re-check its own predicate.
  void changed() {  // mu held
    ++version;
    cv.notify_all();
  }

  std::string scheme(bool ws) const {
    if (ws) return options.tls ? "wss" : "ws";
    return options.tls ? "https" : "http";
  }

  // ---- outgoing frames ------------------------------------------------------------------------

  void enqueue(Outgoing out) {
    // Runs on the cloud thread because session is touched only there. A frame posted while no live
    // session exists is discarded unrecorded. Text, Binary and Ping frames are recorded as
    // outgoing when queued, not when written.
    asio::post(io, [self = shared_from_this(), out = std::move(out)]() mutable {
      if (!self->session || self->session->ended) return;
      if (out.kind == Outgoing::Kind::Text || out.kind == Outgoing::Kind::Binary ||
          out.kind == Outgoing::Kind::Ping) {
        std::lock_guard lock(self->mu);
        self->frames.push_back(RecordedFrame{
            false,
            out.kind == Outgoing::Kind::Text
                ? FrameKind::Text
                : (out.kind == Outgoing::Kind::Binary ? FrameKind::Binary : FrameKind::Ping),
            out.data});
        self->changed();
      }
      self->session->queue.push_back(std::move(out));
      self->session->wake.cancel();
    });
  }

  // Flattens a job into a job.new message; a "type" key inside the job overwrites "job.new"
  // because it is copied afterwards.
  static Json job_new(const Json& job) {
    Json msg;
    msg["type"] = "job.new";
    for (const auto& [key, value] : job.items()) msg[key] = value;
    return msg;
  }

  // ---- agent frames -----------------------------------------------------------------------------

  void on_agent_frame(bool text, std::string data) {
    // Records every agent data frame. If the frame parses as a JSON object with string type and
    // job_id, a type of "job.X" is recorded as status X; e.g. {"type":"job.done","job_id":"j1"}
    // appends "done" to reports["j1"]. Parsing does not throw, so binary data or bad JSON is only
    // recorded.
    std::lock_guard lock(mu);
    frames.push_back(RecordedFrame{true, text ? FrameKind::Text : FrameKind::Binary, data});
    const Json msg = Json::parse(data, nullptr, false);
    if (msg.is_object() && msg.contains("type") && msg["type"].is_string() &&
        msg.contains("job_id") && msg["job_id"].is_string()) {
      const std::string type = msg["type"].get<std::string>();
      const std::string id = msg["job_id"].get<std::string>();
      if (type.starts_with("job.")) {
        const std::string status = type.substr(4);
        record_report(id, status == "ack" ? "ack" : status);
      }
    }
    changed();
  }

  // Appends the status in order and counts final statuses; an ack marks every job entry with that
  // id, not just the first.
  void record_report(const std::string& id, const std::string& status) {  // mu held
    reports[id].push_back(status);
    if (is_final(status)) ++final_reports;
    if (status == "ack") {
      for (auto& job : jobs) {
        if (job.id == id) job.acked = true;
      }
    }
  }

  // ---- HTTP answers -------------------------------------------------------------------------

  bool authorized(const RecordedRequest& r) const {
    // Requires an exact Bearer token match; header() finds the header name case-insensitively.
    const auto auth = r.header("Authorization");
    return auth && *auth == "Bearer " + options.token;
  }

  // Chooses the reply in a fixed order: scripted replies, then stored content, then the register
  // and pairing routes that need no token, then the token-checked /agent/ routes; anything else
  // gets 404.
  Reply answer(const RecordedRequest& r) {  // mu held
    // Scripts are kept newest first, so the latest matching script with uses left wins; method and
    // path compare exactly and the query is ignored.
    for (auto& s : scripts) {
      if (s.times > 0 && s.method == r.method && s.path == r.path) {
        if (s.times != SIZE_MAX) --s.times;
        return s.reply;
      }
    }
    if (auto it = contents.find(r.path); it != contents.end() && r.method == "GET") {
      Reply reply = it->second.second;
      // The stored reply supplies status and headers; the stored bytes replace its body only for a
      // 2xx status, so an error reply keeps its own body.
      if (reply.status / 100 == 2) reply.body = it->second.first;
      return reply;
    }
    const Json body = Json::parse(r.body, nullptr, false);
    if (r.method == "POST" && r.path == "/agent/register") {
      // station_token is compared as a JSON value against the configured token string, so a
      // non-string token never matches.
      if (!body.is_object() || !body.contains("station_token") ||
          body["station_token"] != options.token) {
        return json_reply(401, Json{{"error", "token inválido"}});
      }
      Json reply;
      reply["station_id"] = options.station_id;
      // ws_url is built from the bound port and the configured path, using wss when TLS is on.
      reply["ws_url"] = scheme(true) + "://127.0.0.1:" + std::to_string(port) + options.ws_path;
      reply["poll_interval"] = options.poll_interval ? Json(*options.poll_interval) : Json(nullptr);
      return json_reply(200, reply);
    }
    if (r.method == "POST" && r.path == "/agent/pair/start") {
      // Starting a pairing resets the poll counter, so each attempt gets the scripted number of
      // pending polls again.
      pair_polls = 0;
      return json_reply(200, Json{{"pair_id", pairing.pair_id},
                                  {"code", pairing.code},
                                  {"device_secret", pairing.device_secret},
                                  {"expires_at", pairing.expires_at},
                                  {"expires_in", pairing.expires_in},
                                  {"verify_url", pairing.verify_url}});
    }
    if (r.method == "POST" && r.path == "/agent/pair/poll") {
      if (!body.is_object() || body.value("pair_id", Json()) != pairing.pair_id ||
          body.value("device_secret", Json()) != pairing.device_secret) {
        return json_reply(404, Json{{"error", "pareamento desconhecido"}});
      }
      ++pair_polls;
      // With pending_polls 2, polls 1 and 2 answer pending and poll 3 answers expired or approved
      // depending on end; StayPending never leaves pending.
      if (pair_polls <= pairing.pending_polls || pairing.end == PairingScript::End::StayPending) {
        return json_reply(200, Json{{"status", "pending"}});
      }
      if (pairing.end == PairingScript::End::Expire) {
        return json_reply(200, Json{{"status", "expired"}});
      }
      return json_reply(200, Json{{"status", "approved"},
                                  {"station_id", pairing.station_id},
                                  {"station_token", pairing.station_token},
                                  {"station_name", pairing.station_name}});
    }
    // Any path outside /agent/ gets 404 before the token check; inside it, a missing or wrong
    // token gets 401.
    if (!r.path.starts_with("/agent/")) return json_reply(404, Json{{"error", "not found"}});
    if (!authorized(r)) return json_reply(401, Json{{"error", "não autorizado"}});
    if (r.method == "GET" && r.path == "/agent/jobs") {
      // Like the service, which keeps jobs in the order they were created: with `after`, the
      // jobs waiting that were created after the one it names (all of them when it names no
      // job here), however they went out before.
      std::size_t first = 0;
      // The last job with that id sets the start. With jobs [a, b, c] and after=b, only c is
      // listed, and only if it is unacked; an unknown id leaves first at 0.
      if (auto after = query_value(r.query, "after")) {
        for (std::size_t k = 0; k < jobs.size(); ++k) {
          if (jobs[k].id == *after) first = k + 1;
        }
      }
      Json list = Json::array();
      for (std::size_t k = first; k < jobs.size(); ++k) {
        if (!jobs[k].acked) list.push_back(jobs[k].job);
      }
      Json canceled = Json::array();
      for (const auto& id : pending_cancels) canceled.push_back(id);
      // Cancels are handed out once; the next poll sees an empty list unless more were queued in
      // between.
      pending_cancels.clear();
      return json_reply(200, Json{{"jobs", list}, {"canceled", canceled}});
    }
    if (r.path.starts_with("/agent/jobs/")) {
      // Skips "/agent/jobs/" (12 characters); the id before the next slash is percent-decoded and
      // the rest is the action.
      const std::string_view rest = std::string_view(r.path).substr(12);
      const auto slash = rest.find('/');
      if (slash != std::string_view::npos) {
        const std::string id = percent_decode(rest.substr(0, slash));
        const std::string_view action = rest.substr(slash + 1);
        if (r.method == "POST" && action == "status") {
          const std::string status =
              body.is_object() && body.contains("status") && body["status"].is_string()
                  ? body["status"].get<std::string>()
                  : std::string("?");
          record_report(id, status);
          return json_reply(200, Json::object());
        }
        if (r.method == "POST" && action == "retry") {
          // Retry answers with an id derived from the original and creates no job entry.
          return json_reply(201, Json{{"id", id + "-reprint"}});
        }
      }
    }
    if (r.method == "PUT" && r.path == "/agent/printers") return json_reply(200, Json::object());
    if (r.method == "GET" && r.path == "/agent/update") return json_reply(200, update_offer);
    // Station removal answers 204 with no body and no Content-Type.
    if (r.method == "DELETE" && r.path == "/agent/station") {
      Reply reply;
      reply.status = 204;
      return reply;
    }
    return json_reply(404, Json{{"error", "not found"}});
  }

  // The small control surface of the program form (loopback only, like everything here).
  std::optional<Reply> control(const RecordedRequest& r) {
    // Checked before answer and without any token; it takes mu itself for each step rather than
    // being called with mu held.
    if (!r.path.starts_with("/_control/")) return std::nullopt;
    const Json body = Json::parse(r.body, nullptr, false);
    if (r.method == "POST" && r.path == "/_control/jobs" && body.is_object()) {
      Json job;
      // Without an id, the job is numbered from the current count; with two jobs already present
      // it gets "job-3".
      if (body.contains("id")) {
        job["id"] = body["id"];
      } else {
        std::lock_guard lock(mu);
        job["id"] = "job-" + std::to_string(jobs.size() + 1);
      }
      // Every body field is copied over, including id when one was given.
      for (const auto& [key, value] : body.items()) job[key] = value;
      // Inline string content is stored and served under a /content/ URL with a default Reply, and
      // the job carries content_url in its place.
      if (job.contains("content") && job["content"].is_string()) {
        const std::string url = add_content(job["content"].get<std::string>(), Reply{});
        job.erase("content");
        job["content_url"] = url;
      }
      push_job(job);
      return json_reply(201, Json{{"id", job["id"]}});
    }
    if (r.method == "POST" && r.path.starts_with("/_control/cancel/")) {
      // Skips "/_control/cancel/" (17 characters); the remainder is the percent-decoded job id.
      cancel_job(percent_decode(r.path.substr(17)));
      return json_reply(200, Json::object());
    }
    if (r.method == "GET" && r.path == "/_control/state") {
      std::lock_guard lock(mu);
      Json state;
      state["requests"] = requests.size();
      state["ws_sessions"] = sessions;
      state["ws_open"] = session_open;
      Json per_job = Json::object();
      for (const auto& [id, list] : reports) per_job[id] = list;
      state["reports"] = per_job;
      return json_reply(200, state);
    }
    return json_reply(404, Json{{"error", "not found"}});
  }

  // Stores the bytes with a reply template under the next /content/N path and returns its absolute
  // URL; the template's status decides whether the bytes are served (see answer).
  std::string add_content(std::string bytes, Reply reply) {
    std::lock_guard lock(mu);
    const std::string path = "/content/" + std::to_string(next_content++);
    contents[path] = {std::move(bytes), std::move(reply)};
    return scheme(false) + "://127.0.0.1:" + std::to_string(port) + path;
  }

  // Records the job before queuing job.new, so GET /agent/jobs and reconnect resends see it even
  // when no socket is open; a job without a string id is stored with an empty id.
  void push_job(Json job) {
    std::string id =
        job.contains("id") && job["id"].is_string() ? job["id"].get<std::string>() : std::string();
    {
      std::lock_guard lock(mu);
      jobs.push_back(JobEntry{id, job, false});
      changed();
    }
    enqueue(Outgoing{Outgoing::Kind::Text, job_new(job).dump()});
  }

  // Reaches the agent two ways: the id is queued for the next jobs poll, and a job.cancel message
  // goes over the socket if one is open.
  void cancel_job(std::string id) {
    {
      std::lock_guard lock(mu);
      pending_cancels.push_back(id);
      changed();
    }
    Json msg;
    msg["type"] = "job.cancel";
    msg["id"] = id;
    enqueue(Outgoing{Outgoing::Kind::Text, msg.dump()});
  }

  // ---- connections ------------------------------------------------------------------------

  template <class Stream>
  static asio::awaitable<bool> write_reply(Stream& stream, Reply reply) {
    // Builds the response bytes directly, which lets Reply flags produce drops, stalls, chunking,
    // pacing and wrong lengths. Returns true only when the full reply went out and the connection
    // can carry another request.
    auto ex = co_await asio::this_coro::executor;
    if (reply.drop) {
      beast::get_lowest_layer(stream).close();
      co_return false;
    }
    if (reply.stall) {
      // The timer never fires, so the client sees a connection that never answers until the
      // context is stopped or destroyed.
      asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return false;
    }
    std::uint16_t status = reply.status;
    // A Location with status 200 turns into a 302 redirect; any other status is kept as given.
    if (reply.location && status == 200) status = 302;
    std::string head =
        "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (reply.location) head += "Location: " + *reply.location + "\r\n";
    if (reply.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      // declared_length may differ from the real body size, which sends a wrong Content-Length.
      head +=
          "Content-Length: " + std::to_string(reply.declared_length.value_or(reply.body.size())) +
          "\r\n";
    }
    head += "\r\n";
    boost::system::error_code ec;
    co_await asio::async_write(stream, asio::buffer(head),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    // A chunk_size of 0 is treated as 1. With chunk_size 4 and a 10-byte body, the writes are 4, 4
    // and 2 bytes; in chunked mode each is framed as hex size, CRLF, data, CRLF.
    const std::size_t step = std::max<std::size_t>(reply.chunk_size, 1);
    for (std::size_t at = 0; at < reply.body.size(); at += step) {
      // The delay goes between pieces, never before the first.
      if (at > 0 && reply.chunk_delay.count() > 0) {
        asio::steady_timer pause(ex, reply.chunk_delay);
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      const std::string_view part =
          std::string_view(reply.body).substr(at, std::min(step, reply.body.size() - at));
      std::string framed;
      if (reply.chunked) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        framed = std::string(size) + std::string(part) + "\r\n";
      } else {
        framed = std::string(part);
      }
      co_await asio::async_write(stream, asio::buffer(framed),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
    if (reply.chunked) {
      co_await asio::async_write(stream, asio::buffer(std::string_view("0\r\n\r\n")),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
    // After a length mismatch the connection is closed, so the client sees truncation or extra
    // bytes rather than a reusable connection.
    if (reply.declared_length && *reply.declared_length != reply.body.size()) {
      beast::get_lowest_layer(stream).close();
      co_return false;
    }
    co_return true;
  }

  template <class Stream>
  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, Stream stream,
                                     std::string remote) {
    // One buffer spans the whole connection, so bytes read past one request carry into the next
    // parse.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Allows a body up to 256 MiB and a header up to 64 KiB; anything larger fails the read and
      // ends the connection.
      parser.body_limit(std::uint64_t{256} * 1024 * 1024);
      parser.header_limit(64 * 1024);
      boost::system::error_code ec;
      co_await http::async_read(stream, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      http::request<http::string_body> req = parser.release();
      RecordedRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      const auto q = rec.target.find('?');
      rec.path = rec.target.substr(0, q);
      rec.query = q == std::string::npos ? std::string() : rec.target.substr(q + 1);
      for (const auto& field : req) {
        rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      rec.body = req.body();
      rec.remote = remote;
      {
        // Recorded before dispatch, so upgrades, drops and stalls all appear in requests().
        std::lock_guard lock(self->mu);
        self->requests.push_back(rec);
        self->changed();
      }
      // Only an upgrade on the configured path becomes a WebSocket; the stream is handed over and
      // the connection never returns to HTTP.
      if (websocket::is_upgrade(req) && rec.path == self->options.ws_path) {
        auto upgraded = self->accept_upgrade(self, std::move(stream), std::move(req), rec);
        co_await std::move(upgraded);
        co_return;
      }
      Reply reply;
      if (auto control = self->control(rec)) {
        reply = std::move(*control);
      } else {
        std::lock_guard lock(self->mu);
        reply = self->answer(rec);
      }
      auto written = write_reply(stream, reply);
      const bool keep = co_await std::move(written);
      // Stops after a drop, stall, write error or length mismatch, or when the client did not ask
      // for keep-alive.
      if (!keep || !req.keep_alive()) co_return;
    }
  }

  template <class Stream>
  asio::awaitable<void> accept_upgrade(std::shared_ptr<Impl> self, Stream stream,
                                       http::request<http::string_body> req, RecordedRequest rec) {
    // Reads the mode under mu and then stalls, refuses, or completes the handshake.
    UpgradeMode mode;
    std::uint16_t refuse;
    {
      std::lock_guard lock(mu);
      mode = upgrade_mode();
      refuse = refuse_status;
    }
    if (mode == UpgradeMode::Stall) {
      Reply stall;
      stall.stall = true;
      auto w = write_reply(stream, stall);
      co_await std::move(w);
      co_return;
    }
    // Refuse uses the configured status; otherwise a bad or missing token gives 401.
    if (mode == UpgradeMode::Refuse || !authorized(rec)) {
      auto w = write_reply(stream, json_reply(mode == UpgradeMode::Refuse ? refuse : 401,
                                              Json{{"error", "recusado"}}));
      co_await std::move(w);
      co_return;
    }
    auto ws = std::make_shared<websocket::stream<Stream>>(std::move(stream));
    // Records control frames received from the agent. The weak pointer keeps the callback from
    // holding Impl alive, and frames are ignored once the cloud is gone.
    ws->control_callback(
        [weak = std::weak_ptr<Impl>(self)](websocket::frame_type kind, beast::string_view payload) {
          auto s = weak.lock();
          if (!s) return;
          std::lock_guard lock(s->mu);
          s->frames.push_back(RecordedFrame{
              true,
              kind == websocket::frame_type::ping
                  ? FrameKind::Ping
                  : (kind == websocket::frame_type::pong ? FrameKind::Pong : FrameKind::Close),
              std::string(payload)});
          s->changed();
        });
    boost::system::error_code ec;
    co_await ws->async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto ex = co_await asio::this_coro::executor;
    auto current = std::make_shared<WsSession>(ex);
    {
      std::lock_guard lock(mu);
      ++sessions;
      session_open = true;
      current->paused = reading_paused;
      changed();
    }
    // A newer upgrade replaces the old session: marking it ended and waking its writer makes that
    // write loop return.
    if (self->session) {
      self->session->ended = true;
      self->session->wake.cancel();
    }
    self->session = current;
    // With resend_unacked, every unacked job is queued again as job.new on each new session, in
    // creation order.
    if (options.resend_unacked) {
      std::vector<Json> unacked;
      {
        std::lock_guard lock(mu);
        for (const auto& job : jobs) {
          if (!job.acked) unacked.push_back(job.job);
        }
      }
      for (const auto& job : unacked) enqueue(Outgoing{Outgoing::Kind::Text, job_new(job).dump()});
    }
    // The writer runs as its own coroutine, so reads and writes go on independently over the same
    // stream.
    asio::co_spawn(ex, write_loop(ws, current), report_exception);
    for (;;) {
      // While paused the reader does not read, so the agent's frames back up in the socket. Resume
      // or ended wakes it, and the timer is reset for the next pause.
      while (current->paused && !current->ended) {
        co_await current->resume.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        current->resume.expires_at(asio::steady_timer::time_point::max());
      }
      if (current->ended) break;
      beast::flat_buffer buffer;
      co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      on_agent_frame(ws->got_text(), beast::buffers_to_string(buffer.data()));
    }
    // Whatever stopped the reader ends the session and wakes its writer.
    current->ended = true;
    current->wake.cancel();
    // Only the current session clears session_open, so an old session that finishes late does not
    // mark a newer one as closed.
    if (self->session == current) {
      self->session.reset();
      std::lock_guard lock(mu);
      session_open = false;
      changed();
    }
  }

  // Callers hold mu.
  UpgradeMode upgrade_mode() const { return upgrade_setting; }

  template <class WsStream>
  static asio::awaitable<void> write_loop(std::shared_ptr<WsStream> ws,
                                          std::shared_ptr<WsSession> session) {
    boost::system::error_code ec;
    // Drains the queue one frame at a time until ended. When the queue is empty it parks on wake;
    // after each wake the timer is pushed back to the far future so the next wait parks again.
    while (!session->ended) {
      if (session->queue.empty()) {
        co_await session->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        session->wake.expires_at(asio::steady_timer::time_point::max());
        continue;
      }
      Outgoing out = std::move(session->queue.front());
      session->queue.pop_front();
      switch (out.kind) {
        case Outgoing::Kind::Text:
          ws->text(true);
          co_await ws->async_write(asio::buffer(out.data),
                                   asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Outgoing::Kind::Binary:
          ws->binary(true);
          co_await ws->async_write(asio::buffer(out.data),
                                   asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Outgoing::Kind::Ping:
          // The payload is cut to 125 bytes, the WebSocket limit for a control frame.
          co_await ws->async_ping(websocket::ping_data(out.data.substr(0, 125)),
                                  asio::redirect_error(asio::use_awaitable, ec));
          break;
        case Outgoing::Kind::Close:
          co_await ws->async_close(websocket::close_code::normal,
                                   asio::redirect_error(asio::use_awaitable, ec));
          // After a close or drop the loop ends, and any frames still queued are never sent.
          session->ended = true;
          break;
        case Outgoing::Kind::Drop:
          beast::get_lowest_layer(*ws).close();
          session->ended = true;
          break;
      }
      // Any failed write ends the session.
      if (ec) session->ended = true;
    }
    // Wakes a reader parked on a pause so it sees ended and unwinds.
    session->resume.cancel();
  }

  // Accepts until the acceptor errors or is closed. Each connection gets its own detached
  // coroutine, so connections are served concurrently on the cloud thread.
  asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket =
          co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // A reply goes out as head then body: without this, Nagle holds the body until the
      // client's delayed ACK (40 ms a request), which is the peer's delay, not the agent's.
      socket.set_option(tcp::no_delay(true), ec);
      std::string remote;
      {
        boost::system::error_code rec_ec;
        const auto ep = socket.remote_endpoint(rec_ec);
        // remote is "address:port", or empty when the peer's endpoint can no longer be read.
        if (!rec_ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
      }
      auto ex = socket.get_executor();
      if (tls) {
        asio::co_spawn(ex, serve_tls(self, std::move(socket), remote), report_exception);
      } else {
        asio::co_spawn(ex, serve(self, beast::tcp_stream(std::move(socket)), remote),
                       report_exception);
      }
    }
  }

  static asio::awaitable<void> serve_tls(std::shared_ptr<Impl> self, tcp::socket socket,
                                         std::string remote) {
    // A handshake failure ends only this connection.
    beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *self->tls);
    boost::system::error_code ec;
    co_await stream.async_handshake(ssl::stream_base::server,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto served = serve(self, std::move(stream), remote);
    co_await std::move(served);
  }
};

// Returns the first header whose name matches case-insensitively; later duplicates are not
// returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// Loads the TLS certificate and key before listening, binds to loopback and reads back the real
// port. The thread starts only after that, so port() is valid when the constructor returns.
TestCloud::TestCloud(TestCloudOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
  Impl& s = *impl_;
  if (s.options.tls) {
    s.tls.emplace(ssl::context::tls_server);
    s.tls->use_certificate_chain(asio::buffer(s.options.tls->server_cert_pem));
    s.tls->use_private_key(asio::buffer(s.options.tls->server_key_pem), ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), s.options.port);
  s.acceptor->open(endpoint.protocol());
  s.acceptor->set_option(tcp::acceptor::reuse_address(true));
  s.acceptor->bind(endpoint);
  s.acceptor->listen();
  s.port = s.acceptor->local_endpoint().port();
  asio::co_spawn(s.io, s.accept_loop(impl_), report_exception);
  // The thread holds its own reference to Impl for as long as io.run() runs.
  s.thread = std::thread([impl = impl_] { impl->io.run(); });
}

// Stops and joins the thread first so nothing runs concurrently, then drops the session and the
// acceptor. Destroying the context last destroys the parked coroutine frames and releases the Impl
// references they hold.
TestCloud::~TestCloud() {
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->session.reset();
  impl_->acceptor.reset();
  impl_->io_owner.reset();
}

std::uint16_t TestCloud::port() const { return impl_->port; }
std::string TestCloud::base_url() const {
  return impl_->scheme(false) + "://127.0.0.1:" + std::to_string(impl_->port);
}
std::string TestCloud::ws_url() const {
  return impl_->scheme(true) + "://127.0.0.1:" + std::to_string(impl_->port) +
         impl_->options.ws_path;
}
const TestCloudOptions& TestCloud::options() const { return impl_->options; }

// Inserted at the front, so a newer script for the same method and path takes precedence over
// older ones.
void TestCloud::script(std::string method, std::string path, Reply reply, std::size_t times) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.insert(impl_->scripts.begin(),
                        Impl::Script{std::move(method), std::move(path), std::move(reply), times});
}

void TestCloud::clear_scripts() {
  std::lock_guard lock(impl_->mu);
  impl_->scripts.clear();
}

std::string TestCloud::add_content(std::string bytes, Reply reply) {
  return impl_->add_content(std::move(bytes), std::move(reply));
}

void TestCloud::push_job(nlohmann::ordered_json job) { impl_->push_job(std::move(job)); }
void TestCloud::cancel_job(std::string id) { impl_->cancel_job(std::move(id)); }

// Sent as an agent.update message over the socket only; with no session open it is discarded.
void TestCloud::push_update(nlohmann::ordered_json release) {
  Json msg;
  msg["type"] = "agent.update";
  for (const auto& [key, value] : release.items()) msg[key] = value;
  impl_->enqueue(Outgoing{Outgoing::Kind::Text, msg.dump()});
}

void TestCloud::request_update_check() {
  impl_->enqueue(Outgoing{Outgoing::Kind::Text, Json{{"type", "update.check"}}.dump()});
}

bool TestCloud::ws_open() const {
  std::lock_guard lock(impl_->mu);
  return impl_->session_open;
}
void TestCloud::send_text(std::string text) {
  impl_->enqueue(Outgoing{Outgoing::Kind::Text, std::move(text)});
}
void TestCloud::send_binary(std::string bytes) {
  impl_->enqueue(Outgoing{Outgoing::Kind::Binary, std::move(bytes)});
}
void TestCloud::send_ping(std::string payload) {
  impl_->enqueue(Outgoing{Outgoing::Kind::Ping, std::move(payload)});
}
// Close performs the WebSocket closing handshake, while drop_ws closes the underlying socket with
// no handshake.
void TestCloud::close_ws() { impl_->enqueue(Outgoing{Outgoing::Kind::Close, {}}); }
void TestCloud::drop_ws() { impl_->enqueue(Outgoing{Outgoing::Kind::Drop, {}}); }

void TestCloud::set_upgrade(UpgradeMode mode, std::uint16_t refuse_status) {
  std::lock_guard lock(impl_->mu);
  impl_->upgrade_setting = mode;
  impl_->refuse_status = refuse_status;
}

// Stored under mu for future sessions, then applied to the live session on the cloud thread;
// unpausing cancels resume so a parked reader continues.
void TestCloud::stop_reading_ws(bool stop) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->reading_paused = stop;
  }
  asio::post(impl_->io, [impl = impl_, stop] {
    if (!impl->session) return;
    impl->session->paused = stop;
    if (!stop) impl->session->resume.cancel();
  });
}

// Resets the poll count, so the new script's pending polls start from zero.
void TestCloud::set_pairing(PairingScript script) {
  std::lock_guard lock(impl_->mu);
  impl_->pairing = std::move(script);
  impl_->pair_polls = 0;
}

void TestCloud::set_update_offer(nlohmann::ordered_json offer) {
  std::lock_guard lock(impl_->mu);
  impl_->update_offer = std::move(offer);
}

std::vector<RecordedRequest> TestCloud::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<RecordedRequest> TestCloud::requests_to(std::string_view method,
                                                    std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

std::vector<RecordedFrame> TestCloud::frames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->frames;
}

// Parses the agent's text frames from a snapshot taken by frames(); frames that are not JSON
// objects are skipped.
std::vector<nlohmann::ordered_json> TestCloud::agent_messages() const {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& frame : frames()) {
    if (!frame.from_agent || frame.kind != FrameKind::Text) continue;
    auto msg = Json::parse(frame.data, nullptr, false);
    if (msg.is_object()) out.push_back(std::move(msg));
  }
  return out;
}

// Returns a copy, which is empty for an unknown id.
std::vector<std::string> TestCloud::reports(std::string_view job_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->reports.find(job_id);
  return it == impl_->reports.end() ? std::vector<std::string>{} : it->second;
}

// Counts only final statuses (done, failed, canceled) for the job, so acks and progress reports
// are ignored.
std::size_t TestCloud::report_count(std::string_view job_id) const {
  const auto list = reports(job_id);
  return static_cast<std::size_t>(
      std::count_if(list.begin(), list.end(), [](const auto& s) { return is_final(s); }));
}

std::size_t TestCloud::final_report_total() const {
  std::lock_guard lock(impl_->mu);
  return impl_->final_reports;
}

std::size_t TestCloud::ws_sessions() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions;
}

// Reads version before evaluating done and then sleeps until version moves, so a change between
// the check and the wait still wakes it. At the deadline, done is checked one last time.
bool TestCloud::wait_until(const std::function<bool()>& done,
                           std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(impl_->mu);
      seen = impl_->version;
    }
    // done runs without mu held, so it may call accessors that lock mu themselves.
    if (done()) return true;
    std::unique_lock lock(impl_->mu);
    if (!impl_->cv.wait_until(lock, deadline, [&] { return impl_->version != seen; })) {
      lock.unlock();
      return done();
    }
  }
}

}  // namespace ovra::testing
