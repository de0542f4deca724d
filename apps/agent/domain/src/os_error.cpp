/*
 * Maps errno values and getaddrinfo codes to fixed Portuguese messages. A table lookup comes
 * first; errno values missing from the table fall back to `strerror_l` in the C locale, then to a
 * generic text. `os_error_text` appends the number as "(os error N)". `error_code_text` and
 * `exception_text` apply that wording only to the system and generic categories and leave other
 * errors as they are.
 */
#include "ovra/domain/os_error.hpp"

#include <locale.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace ovra::domain {

namespace {

// Worded as the C library's Brazilian catalogue words them.
constexpr std::pair<int, std::string_view> kMessages[] = {
    {EPERM, "Operação não permitida"},
    {ENOENT, "Arquivo ou diretório inexistente"},
    {ESRCH, "Processo inexistente"},
    {EINTR, "Chamada de sistema interrompida"},
    {EIO, "Erro de entrada/saída"},
    {ENXIO, "Endereço ou dispositivo inexistente"},
    {E2BIG, "Lista de argumentos muito longa"},
    {ENOEXEC, "Erro no formato exec"},
    {EBADF, "Descritor de arquivo inválido"},
    {ECHILD, "Não há processos filhos"},
    {EAGAIN, "Recurso temporariamente indisponível"},
    {ENOMEM, "Não foi possível alocar memória"},
    {EACCES, "Permissão negada"},
    {EBUSY, "Dispositivo ou recurso está ocupado"},
    {EEXIST, "Arquivo existe"},
    {EXDEV, "Link entre dispositivos inválido"},
    {ENODEV, "Dispositivo inexistente"},
    {ENOTDIR, "Não é um diretório"},
    {EISDIR, "É um diretório"},
    {EINVAL, "Argumento inválido"},
    {ENFILE, "Muitos arquivos abertos no sistema"},
    {EMFILE, "Muitos arquivos abertos"},
    {ETXTBSY, "Área de texto ocupada"},
    {EFBIG, "Arquivo muito grande"},
    {ENOSPC, "Não há espaço disponível no dispositivo"},
    {ESPIPE, "Procura ilegal"},
    {EROFS, "Sistema de arquivos somente para leitura"},
    {EMLINK, "Muitos links"},
    {EPIPE, "Pipe quebrado"},
    {EDEADLK, "Evitado deadlock de recurso"},
    {ENAMETOOLONG, "Nome de arquivo muito longo"},
    {ENOLCK, "Não há travas disponíveis"},
    {ENOSYS, "Função não implementada"},
    {ENOTEMPTY, "Diretório não vazio"},
    {ELOOP, "Muitos níveis de links simbólicos"},
    {EPROTO, "Erro de protocolo"},
    {EBADMSG, "Mensagem inválida"},
    {EOVERFLOW, "Valor muito grande para o tipo de dados definido"},
    {ENOTSOCK, "Operação socket em um arquivo não-socket"},
    {EMSGSIZE, "Mensagem muito longa"},
    {EOPNOTSUPP, "Operação sem suporte"},
    {EAFNOSUPPORT, "Família de endereços sem suporte pelo protocolo"},
    {EADDRINUSE, "Endereço já em uso"},
    {EADDRNOTAVAIL, "Não foi possível acessar o endereço requisitado"},
    {ENETDOWN, "A rede não responde"},
    {ENETUNREACH, "A rede está fora de alcance"},
    {ENETRESET, "A rede desconectou-se ao reiniciar"},
    {ECONNABORTED, "Término de conexão causada por software"},
    {ECONNRESET, "Conexão fechada pela outra ponta"},
    {ENOBUFS, "Não há espaço de buffer disponível"},
    {EISCONN, "Ponto final de transporte já está conectado"},
    {ENOTCONN, "Ponto final de transporte não está conectado"},
    {ESHUTDOWN, "Não é possível enviar após desligamento do ponto final de transporte"},
    {ETIMEDOUT, "Tempo esgotado para conexão"},
    {ECONNREFUSED, "Conexão recusada"},
    {EHOSTDOWN, "Host está desligado"},
    {EHOSTUNREACH, "Não há rota para o host"},
    {EALREADY, "Operação já em progresso"},
    {EINPROGRESS, "Operação agora em progresso"},
    {ESTALE, "Manipulador de arquivo corrompido"},
    {EDQUOT, "Cota de disco excedida"},
    {ECANCELED, "Operação cancelada"},
};

// getaddrinfo's own failures; gai_strerror follows the process's locale.
constexpr std::pair<int, std::string_view> kResolverMessages[] = {
    {EAI_NONAME, "Nome ou serviço desconhecido"},
    {EAI_AGAIN, "Falha temporária na resolução de nome"},
    {EAI_FAIL, "Falha irrecuperável na resolução de nome"},
    {EAI_NODATA, "Não há endereço associado com o nome"},
    {EAI_ADDRFAMILY, "Família de endereços não suportada para nome de máquina"},
    {EAI_FAMILY, "Família de protocolo (ai_family) sem suporte"},
    {EAI_SOCKTYPE, "ai_socktype sem suporte"},
    {EAI_SERVICE, "Servname sem suporte para “ai_socktype”"},
    {EAI_BADFLAGS, "Valor inválido para ai_flags"},
    {EAI_MEMORY, "Falha de alocação de memória"},
};

// The scan is linear and returns an empty view when the number is absent; every table text is
// non-empty, so empty unambiguously means "not found".
std::string_view table_message(int err) {
  for (const auto& [number, text] : kMessages) {
    if (number == err) return text;
  }
  return {};
}

// The C locale, made once: strerror_r would follow whatever locale the process set (GTK sets
// the user's).
locale_t c_locale() {
  // The static is initialised once, even with concurrent first callers. If `newlocale` fails, the
  // null `locale_t` is cached, and every later call skips `strerror_l`.
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  return locale;
}

}  // namespace

std::string os_error_message(int err) {
  // Order matters: the table wins, so its wording holds whatever locale the process has set; only
  // numbers absent from it reach the C library.
  if (const std::string_view text = table_message(err); !text.empty()) return std::string(text);
  // When no C locale could be made, the number is reported through the generic text instead.
  if (const locale_t locale = c_locale(); locale != locale_t{}) return strerror_l(err, locale);
  return "Erro desconhecido " + std::to_string(err);
}

// Resolver codes are not errno values and have no C-locale fallback here; an unknown code such as
// -99 gives "Erro desconhecido de resolução de nome -99".
std::string resolver_error_message(int eai) {
  for (const auto& [number, text] : kResolverMessages) {
    if (number == eai) return std::string(text);
  }
  return "Erro desconhecido de resolução de nome " + std::to_string(eai);
}

std::string os_error_text(int err) {
  // E.g. ENOENT, which is 2 on Linux, gives "Arquivo ou diretório inexistente (os error 2)".
  return os_error_message(err) + " (os error " + std::to_string(err) + ")";
}

std::string error_code_text(const std::error_code& ec) {
  // Only these two categories carry errno-style values that the table can map; any other category
  // keeps its own message.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

std::string exception_text(const std::exception& e) {
  std::string text = e.what();
  // Exceptions that are not `system_error`, and system errors of other categories, keep `what()`
  // unchanged.
  const auto* system = dynamic_cast<const std::system_error*>(&e);
  if (system == nullptr) return text;
  const std::error_code& ec = system->code();
  if (ec.category() != std::system_category() && ec.category() != std::generic_category()) {
    return text;
  }
  // what() holds the code's message (a filesystem_error follows it with its paths).
  const std::string message = ec.message();
  // `rfind` replaces the last occurrence, so text before it (a prefix, or a path that happens to
  // contain the same words) stays put. If `what()` does not contain `ec.message()` at all, the
  // text is returned as is.
  if (const auto at = text.rfind(message); at != std::string::npos) {
    text.replace(at, message.size(), os_error_text(ec.value()));
  }
  return text;
}

}  // namespace ovra::domain
