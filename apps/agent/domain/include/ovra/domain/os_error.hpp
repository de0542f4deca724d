#pragma once

#include <exception>
#include <string>
#include <system_error>

namespace ovra::domain {

// The system's text for an errno, in Portuguese and the same whatever the process's locale (a
// service runs without one): "Conexão recusada". Errors these programs meet come from a table of
// our own; any other reads as the C library's text in the C locale.
[[nodiscard]] std::string os_error_message(int err);

// The same followed by its number: "Conexão recusada (os error 111)".
[[nodiscard]] std::string os_error_text(int err);

// A name resolution failure's text (getaddrinfo's EAI_* value, not EAI_SYSTEM), in Portuguese
// whatever the locale: "Nome ou serviço desconhecido".
[[nodiscard]] std::string resolver_error_message(int eai);

// An error code's text: a system or generic one as os_error_text, any other its own message.
[[nodiscard]] std::string error_code_text(const std::error_code& ec);

// An exception's text, with the system's part of a std::system_error (a filesystem_error too)
// given as os_error_text.
[[nodiscard]] std::string exception_text(const std::exception& e);

}  // namespace ovra::domain
