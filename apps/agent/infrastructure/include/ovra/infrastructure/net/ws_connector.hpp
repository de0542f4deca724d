#pragma once

// The WebSocket connection to the service, over TCP or TLS.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ovra/application/ports/ws_connector.hpp"

namespace ovra::infrastructure {

enum class WsErrorKind { Ws, Timeout, InvalidToken, Closed, InvalidMessage };

struct WsError {
  WsErrorKind kind = WsErrorKind::Ws;
  std::string detail;  // the client's or the writer's text (Ws, InvalidMessage)
};

// "websocket: …", "timeout ao conectar", "token com caracteres inválidos para o header
// Authorization", "conexão encerrada pelo servidor", "mensagem inválida: …".
std::string ws_error_message(const WsError& error);

struct WsLimits {
  // Name lookup, TCP, TLS and the opening handshake together.
  std::chrono::milliseconds connect = std::chrono::seconds(15);
  // One frame written; a peer that stops reading must not hold the session forever.
  std::chrono::milliseconds send = std::chrono::seconds(30);
  // The close handshake before the socket is shut regardless.
  std::chrono::milliseconds close = std::chrono::seconds(5);
  // Silence from the peer after which the connection is given up: a ping goes out after half of
  // it, and anything read (the pong included) counts. Twice the 30 s heartbeat.
  std::chrono::milliseconds idle = std::chrono::seconds(60);
  // A message above this fails the connection while it is read.
  std::size_t max_message_bytes = 16 * 1024 * 1024;
};

// `trust_pem`: the certificates that anchor wss connections (the compiled-in bundle in
// production). `api_base`: the API address in use; under an https one a ws:// address is refused
// (see https_only), since the station token would travel in the clear.
// `version`: the agent's, in the handshake's user agent.
std::shared_ptr<application::WsConnector> make_ws_connector(std::string token,
                                                            std::string trust_pem,
                                                            std::string_view api_base,
                                                            std::string version,
                                                            WsLimits limits = {});

// The message of an undecodable frame is logged and the frame skipped.
std::optional<application::ServerMessage> parse_server_message(std::string_view frame);

}  // namespace ovra::infrastructure
