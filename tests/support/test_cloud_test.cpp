// The test cloud's own WebSocket side, seen from a plain client: later tests lean on it.

#include "ovra/testing/test_cloud.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace ovra::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;

template <class Ws>
boost::system::error_code handshake(Ws& ws, const std::string& token) {
  websocket::stream_base::decorator decorator([token](websocket::request_type& req) {
    req.set(beast::http::field::authorization, "Bearer " + token);
  });
  ws.set_option(std::move(decorator));
  boost::system::error_code ec;
  ws.handshake("127.0.0.1", "/ws", ec);
  return ec;
}

std::string read_text(websocket::stream<beast::tcp_stream>& ws) {
  beast::flat_buffer buffer;
  ws.read(buffer);
  return beast::buffers_to_string(buffer.data());
}

// A plain session with the cloud's token, once the cloud has taken it as open.
::testing::AssertionResult open_session(TestCloud& cloud,
                                        websocket::stream<beast::tcp_stream>& ws) {
  beast::get_lowest_layer(ws).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), cloud.port()));
  if (auto ec = handshake(ws, cloud.options().token)) {
    return ::testing::AssertionFailure() << ec.message();
  }
  if (!cloud.wait_until([&] { return cloud.ws_open(); })) {
    return ::testing::AssertionFailure() << "the session never opened";
  }
  return ::testing::AssertionSuccess();
}

// A job's members, in the order they go out.
Json zpl_job(const std::string& id, const std::string& content_url = "x") {
  return Json{
      {"id", id}, {"printer_system_name", "P"}, {"format", "zpl"}, {"content_url", content_url}};
}

TEST(TestCloudWs, JobsGoOutAndReportsComeBack) {
  TestCloud cloud;
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  ASSERT_TRUE(open_session(cloud, ws));

  cloud.push_job(zpl_job("j1", "http://c/1"));
  EXPECT_EQ(
      read_text(ws),
      R"({"type":"job.new","id":"j1","printer_system_name":"P","format":"zpl","content_url":"http://c/1"})");
  ws.write(asio::buffer(std::string(R"({"type":"job.ack","job_id":"j1"})")));
  ws.write(asio::buffer(std::string(R"({"type":"job.done","job_id":"j1"})")));
  ASSERT_TRUE(cloud.wait_until([&] { return cloud.report_count("j1") == 1; }));
  EXPECT_EQ(cloud.reports("j1"), (std::vector<std::string>{"ack", "done"}));
  EXPECT_EQ(cloud.final_report_total(), 1u);  // the ack is not a final report

  cloud.cancel_job("j2");
  EXPECT_EQ(read_text(ws), R"({"type":"job.cancel","id":"j2"})");
  cloud.request_update_check();
  EXPECT_EQ(read_text(ws), R"({"type":"update.check"})");

  // A ping is answered by the client while it reads the next frame.
  cloud.send_ping("p1");
  cloud.send_text("depois");
  EXPECT_EQ(read_text(ws), "depois");
  ASSERT_TRUE(cloud.wait_until([&] {
    for (const auto& f : cloud.frames()) {
      if (f.from_agent && f.kind == FrameKind::Pong && f.data == "p1") return true;
    }
    return false;
  }));

  cloud.close_ws();
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  ASSERT_TRUE(cloud.wait_until([&] { return !cloud.ws_open(); }));
  EXPECT_EQ(cloud.ws_sessions(), 1u);
}

// The ids of the jobs in a poll reply to `target`.
std::vector<std::string> polled_ids(const TestCloud& cloud, const std::string& target) {
  namespace http = beast::http;
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), cloud.port()));
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::authorization, "Bearer " + cloud.options().token);
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  const Json reply = Json::parse(response.body());
  std::vector<std::string> ids;
  for (const auto& job : reply.at("jobs")) ids.push_back(job.at("id"));
  return ids;
}

// Like the service, the cloud has taken a report before it answers a ping written after it: the
// agent's proof of delivery. A report sent twice is taken twice and changes nothing else.
TEST(TestCloudWs, APingAfterAReportIsAnsweredOnceTheReportWasTakenAndRepeatsAreTolerated) {
  TestCloud cloud;
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  ASSERT_TRUE(open_session(cloud, ws));
  cloud.push_job(zpl_job("j1", "http://c/1"));
  (void)read_text(ws);
  std::vector<std::string> pongs;
  ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
  });
  ws.write(asio::buffer(std::string(R"({"type":"job.ack","job_id":"j1"})")));
  for (const char* ping : {"1", "2"}) {
    ws.write(asio::buffer(std::string(R"({"type":"job.done","job_id":"j1"})")));
    ws.ping(websocket::ping_data(ping));
  }
  auto agent_frames = [&] {
    std::vector<std::string> seen;
    for (const auto& f : cloud.frames()) {
      if (f.from_agent) seen.push_back(f.kind == FrameKind::Ping ? "ping " + f.data : f.data);
    }
    return seen;
  };
  ASSERT_TRUE(cloud.wait_until([&] { return agent_frames().size() == 5; }));
  const std::string done = R"({"type":"job.done","job_id":"j1"})";
  EXPECT_EQ(agent_frames(), (std::vector<std::string>{R"({"type":"job.ack","job_id":"j1"})", done,
                                                      "ping 1", done, "ping 2"}));
  cloud.close_ws();
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(pongs, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(cloud.reports("j1"), (std::vector<std::string>{"ack", "done", "done"}));
  // Acknowledged and done: not offered again, whatever came twice.
  ASSERT_TRUE(cloud.wait_until([&] { return !cloud.ws_open(); }));
  EXPECT_TRUE(polled_ids(cloud, "/agent/jobs").empty());
}

// `after` passes over every job created up to the one it names, one that was created while no
// session was open and never went out included: the agent's cursor must not pass over it.
TEST(TestCloudPoll, AfterPassesOverTheJobsCreatedUpToTheOneItNames) {
  using Ids = std::vector<std::string>;
  TestCloud cloud;
  cloud.push_job(zpl_job("j1"));  // no session: only a poll can offer it
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  ASSERT_TRUE(open_session(cloud, ws));
  cloud.push_job(zpl_job("j2"));
  ASSERT_EQ(Json::parse(read_text(ws))["id"], "j2");
  ws.write(asio::buffer(std::string(R"({"type":"job.ack","job_id":"j2"})")));
  ASSERT_TRUE(cloud.wait_until([&] { return !cloud.reports("j2").empty(); }));

  cloud.push_job(zpl_job("j3"));
  ASSERT_EQ(Json::parse(read_text(ws))["id"], "j3");

  EXPECT_EQ(polled_ids(cloud, "/agent/jobs?after=j2"), Ids{"j3"});
  EXPECT_EQ(polled_ids(cloud, "/agent/jobs?after=j1"), Ids{"j3"});  // j2 was acknowledged
  EXPECT_EQ(polled_ids(cloud, "/agent/jobs?after=j3"), Ids{});
  EXPECT_EQ(polled_ids(cloud, "/agent/jobs?after=unknown"), (Ids{"j1", "j3"}));
  EXPECT_EQ(polled_ids(cloud, "/agent/jobs"), (Ids{"j1", "j3"}));
}

TEST(TestCloudWs, UpgradesRefusedForAWrongTokenOrOnRequest) {
  TestCloud cloud;
  asio::io_context io;
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), cloud.port());
  {
    websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).connect(at);
    EXPECT_EQ(handshake(ws, "outro"), websocket::error::upgrade_declined);
  }
  cloud.set_upgrade(UpgradeMode::Refuse, 503);
  {
    websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).connect(at);
    EXPECT_EQ(handshake(ws, cloud.options().token), websocket::error::upgrade_declined);
  }
  EXPECT_EQ(cloud.ws_sessions(), 0u);
  EXPECT_EQ(cloud.requests_to("GET", "/ws").size(), 2u);
}

TEST(TestCloudWs, TlsWithTheTestCa) {
  const TestPki pki = make_test_pki();
  TestCloud cloud({.tls = pki});
  EXPECT_EQ(cloud.ws_url().substr(0, 6), "wss://");
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.add_certificate_authority(asio::buffer(pki.ca_pem));
  tls.set_verify_mode(asio::ssl::verify_peer);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, tls);
  beast::get_lowest_layer(ws).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), cloud.port()));
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ASSERT_FALSE(handshake(ws, cloud.options().token));
  // The session counts as open only once the cloud has taken it; a frame sent before is dropped.
  ASSERT_TRUE(cloud.wait_until([&] { return cloud.ws_open(); }));
  cloud.send_text("olá");
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "olá");
}

}  // namespace
}  // namespace ovra::testing
