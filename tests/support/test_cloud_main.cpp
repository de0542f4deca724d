// ovra-test-cloud: the test cloud as a program, for demos and end-to-end runs on loopback.
//
//   ovra-test-cloud [--port N] [--token T] [--station-id ID] [--tls-dir DIR]
//                   [--pairing approve|expire|pending] [--pending-polls N]
//
// Prints "ovra-test-cloud listening on <base url>" and serves until SIGINT or SIGTERM. With
// --tls-dir it serves TLS with DIR/server.pem and DIR/server.key, making them (and DIR/ca.pem,
// the CA a test build of the agent trusts) when they are missing. Jobs are pushed with
//   curl -X POST <base>/_control/jobs -d
//   '{"printer_system_name":"P","format":"zpl","content":"^XA^XZ"}'
// and canceled with POST <base>/_control/cancel/<id>; GET <base>/_control/state tells what the
// agent reported.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "ovra/testing/test_cloud.hpp"

namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_all(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

int usage() {
  std::fprintf(stderr,
               "usage: ovra-test-cloud [--port N] [--token T] [--station-id ID] [--tls-dir DIR]\n"
               "                       [--pairing approve|expire|pending] [--pending-polls N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ovra::testing::TestCloudOptions options;
  std::optional<std::filesystem::path> tls_dir;
  ovra::testing::PairingScript pairing;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string value = argv[++i];
    if (arg == "--port") {
      const long port = std::strtol(value.c_str(), nullptr, 10);
      if (port < 0 || port > 65535) return usage();
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--token") {
      options.token = value;
    } else if (arg == "--station-id") {
      options.station_id = value;
    } else if (arg == "--tls-dir") {
      tls_dir = value;
    } else if (arg == "--pairing") {
      using End = ovra::testing::PairingScript::End;
      if (value == "approve") {
        pairing.end = End::Approve;
      } else if (value == "expire") {
        pairing.end = End::Expire;
      } else if (value == "pending") {
        pairing.end = End::StayPending;
      } else {
        return usage();
      }
    } else if (arg == "--pending-polls") {
      pairing.pending_polls = std::strtoul(value.c_str(), nullptr, 10);
    } else {
      return usage();
    }
  }
  if (tls_dir) {
    std::filesystem::create_directories(*tls_dir);
    const auto cert = *tls_dir / "server.pem";
    const auto key = *tls_dir / "server.key";
    const auto ca = *tls_dir / "ca.pem";
    if (!std::filesystem::exists(cert) || !std::filesystem::exists(key)) {
      const ovra::testing::TestPki pki = ovra::testing::make_test_pki();
      write_all(ca, pki.ca_pem);
      write_all(cert, pki.server_cert_pem);
      write_all(key, pki.server_key_pem);
      std::filesystem::permissions(
          key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    options.tls = ovra::testing::TestPki{read_all(ca), read_all(cert), read_all(key)};
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the cloud's thread starts

  ovra::testing::TestCloud cloud(options);
  cloud.set_pairing(pairing);
  std::printf("ovra-test-cloud listening on %s\n", cloud.base_url().c_str());
  std::printf("websocket %s, station token %s\n", cloud.ws_url().c_str(), options.token.c_str());
  int received = 0;
  sigwait(&signals, &received);
  std::printf("ovra-test-cloud stopping\n");
  return 0;
}
