// The test cloud's own WebSocket side, seen from a plain client: later tests lean on it.

#include "ovra/testing/test_cloud.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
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

TEST(TestCloudWs, JobsGoOutAndReportsComeBack) {
  TestCloud cloud;
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws(io);
  beast::get_lowest_layer(ws).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), cloud.port()));
  ASSERT_FALSE(handshake(ws, cloud.options().token));
  ASSERT_TRUE(cloud.wait_until([&] { return cloud.ws_open(); }));

  cloud.push_job(Json{{"id", "j1"},
                      {"printer_system_name", "P"},
                      {"format", "zpl"},
                      {"content_url", "http://c/1"}});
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
