#pragma once

// A loopback stand-in for the printing service: its HTTP API and its WebSocket on one port,
// plain or TLS, scriptable from tests and recording everything the agent sends.
//
//   TestCloud cloud({.token = "ovstn_abc"});
//   cloud.push_job(job);                       // job.new on the socket, pollable until acked
//   cloud.script("POST", "/agent/register", Reply{.status = 503});
//   ASSERT_TRUE(cloud.wait_until([&] { return cloud.report_count("j1") == 1; }));
//
// It runs on a thread of its own; every member may be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovra::testing {

// A certificate authority and a server certificate it signed, for 127.0.0.1, ::1 and localhost.
struct TestPki {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};
// Made on the spot (P-256 keys, valid from an hour ago for a day).
TestPki make_test_pki(std::string_view ca_name = "ovra test CA");

// A certificate authority kept across runs (a test build of the agent compiles it in), and a
// server certificate for loopback issued by it when a test starts.
struct TestCa {
  std::string cert_pem;
  std::string key_pem;
};
TestCa make_test_ca(std::string_view name, std::chrono::seconds valid_for);
TestPki issue_server_pki(const TestCa& ca);

// A scripted answer.
struct Reply {
  std::uint16_t status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  // Content-Length announced instead of the body's own size (a lie, or a cap test).
  std::optional<std::uint64_t> declared_length{};
  bool chunked = false;                      // send the body chunked, with no length
  std::size_t chunk_size = 64 * 1024;        // bytes per write
  std::chrono::milliseconds chunk_delay{0};  // pause before each write after the first
  bool stall = false;                        // never answer
  bool drop = false;                         // close the connection without answering
  std::optional<std::string> location{};     // a redirect (status 302 unless another is set)
};

struct RecordedRequest {
  std::string method;
  std::string target;                                        // as sent: path and query
  std::string path;                                          // before "?"
  std::string query;                                         // after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::string remote;  // "ip:port" of the peer

  // The first header of that name (any letter case).
  std::optional<std::string> header(std::string_view name) const;
  bool has_query() const { return target.find('?') != std::string::npos; }
};

enum class FrameKind : std::uint8_t { Text, Binary, Ping, Pong, Close };

struct RecordedFrame {
  bool from_agent = true;
  FrameKind kind = FrameKind::Text;
  std::string data;
};

// How the pairing endpoints answer.
struct PairingScript {
  std::string pair_id = "pair_1";
  std::string code = "ABCD-1234";
  std::string device_secret = "device-secret-xyz";
  std::string expires_at = "2030-01-01T00:00:00Z";
  std::uint64_t expires_in = 600;
  std::string verify_url = "https://painel.example/parear";
  // Polls answered "pending" before the end below.
  std::size_t pending_polls = 0;
  enum class End : std::uint8_t { Approve, Expire, StayPending } end = End::Approve;
  std::string station_id = "st_paired";
  std::string station_token = "ovstn_paired_token";
  std::string station_name = "Balcão";
};

enum class UpgradeMode : std::uint8_t { Accept, Refuse, Stall };

struct TestCloudOptions {
  std::uint16_t port = 0;        // 0: any free port
  std::optional<TestPki> tls{};  // serve TLS with this server certificate
  std::string token = "ovstn_test_token";
  std::string station_id = "st_test";
  std::string ws_path = "/ws";
  std::optional<std::uint64_t> poll_interval{};  // in the register reply
  // Like the service after an agent vanished: a new WebSocket session is offered again every
  // job not yet acknowledged.
  bool resend_unacked = false;
};

class TestCloud {
 public:
  explicit TestCloud(TestCloudOptions options = {});
  ~TestCloud();
  TestCloud(const TestCloud&) = delete;
  TestCloud& operator=(const TestCloud&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" (https with TLS), no trailing slash.
  std::string base_url() const;
  // "ws://127.0.0.1:PORT/ws" (wss with TLS): what registration hands out.
  std::string ws_url() const;
  const TestCloudOptions& options() const;

  // Answers the next `times` requests of `method` `path` (the path as sent, without the query)
  // with `reply`, before any built-in behaviour.
  void script(std::string method, std::string path, Reply reply, std::size_t times = SIZE_MAX);
  void clear_scripts();

  // Serves `bytes` at a new URL, which is returned; `reply` shapes the answer (its body is
  // replaced by the bytes unless it has a status outside 2xx).
  std::string add_content(std::string bytes, Reply reply = {});

  // Jobs: a job.new frame when a WebSocket session is open; every job not yet acknowledged
  // and created after the one the poll's `after` names is also in the poll reply. The job's
  // members are sent in the order given. Any number of final reports is taken for a job.
  void push_job(nlohmann::ordered_json job);
  // job.cancel on the socket when open, and the id in the next poll reply's `canceled`.
  void cancel_job(std::string id);
  void push_update(nlohmann::ordered_json release);  // agent.update
  void request_update_check();                       // update.check

  // The open WebSocket session (nothing happens without one).
  bool ws_open() const;
  void send_text(std::string text);
  void send_binary(std::string bytes);
  void send_ping(std::string payload);
  void close_ws();  // a close frame, then the end of the session
  void drop_ws();   // the TCP connection closed without a close frame
  void set_upgrade(UpgradeMode mode, std::uint16_t refuse_status = 401);
  // Stop reading the agent's frames (the agent's writes then back up).
  void stop_reading_ws(bool stop);

  void set_pairing(PairingScript script);
  void set_update_offer(nlohmann::ordered_json offer);  // GET /agent/update

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view method, std::string_view path) const;
  std::vector<RecordedFrame> frames() const;
  // Frames the agent sent, parsed (text frames that are JSON objects).
  std::vector<nlohmann::ordered_json> agent_messages() const;
  // Status reports received for a job over HTTP and WebSocket, in order ("ack", "done", ...).
  std::vector<std::string> reports(std::string_view job_id) const;
  // Final reports (done, failed, canceled) of a job.
  std::size_t report_count(std::string_view job_id) const;
  // Final reports of every job together (cheap to ask after each change of a large run).
  std::size_t final_report_total() const;
  std::size_t ws_sessions() const;  // sessions accepted so far

  // Waits until `done` holds (checked after each change of the recorded state) or `limit`
  // passed; true when it holds.
  bool wait_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ovra::testing
