/*
 * Tests that OS and resolver error codes become fixed Portuguese texts whatever the process
 * locale. os_error_text adds "(os error N)" to a translated text for codes in its table, and to
 * the C library's C-locale text for the rest. IoError, error_code_text and exception_text reuse
 * that text, while other error categories and exceptions without an OS code keep their own
 * message. The last test builds a pt_BR locale in a temporary folder and shows that switching to
 * it changes neither kind of text.
 */
#include "ovra/domain/os_error.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "ovra/domain/io_error.hpp"

namespace ovra::domain {
namespace {

TEST(OsErrorTexts, ErrorsTheProgramsMeetReadInPortuguese) {
  struct Case {
    int err;
    const char* text;
  };
  // The numbers in parentheses are the Linux errno values.
  for (const auto& c : std::vector<Case>{
           {ECONNREFUSED, "Conexão recusada (os error 111)"},
           {ECONNRESET, "Conexão fechada pela outra ponta (os error 104)"},
           {ETIMEDOUT, "Tempo esgotado para conexão (os error 110)"},
           {EHOSTUNREACH, "Não há rota para o host (os error 113)"},
           {ENETUNREACH, "A rede está fora de alcance (os error 101)"},
           {EPIPE, "Pipe quebrado (os error 32)"},
           {EADDRINUSE, "Endereço já em uso (os error 98)"},
           {ENOENT, "Arquivo ou diretório inexistente (os error 2)"},
           {EACCES, "Permissão negada (os error 13)"},
           {EPERM, "Operação não permitida (os error 1)"},
           {EROFS, "Sistema de arquivos somente para leitura (os error 30)"},
           {ENOSPC, "Não há espaço disponível no dispositivo (os error 28)"},
           {EIO, "Erro de entrada/saída (os error 5)"},
           {EMFILE, "Muitos arquivos abertos (os error 24)"},
           {ENODEV, "Dispositivo inexistente (os error 19)"},
           {EINTR, "Chamada de sistema interrompida (os error 4)"},
           {EISDIR, "É um diretório (os error 21)"},
           {EAGAIN, "Recurso temporariamente indisponível (os error 11)"},
           {EDQUOT, "Cota de disco excedida (os error 122)"},
           // Outside the table: the C library's own text, as in the C locale.
           {ENOTTY, "Inappropriate ioctl for device (os error 25)"},
           {9999, "Unknown error 9999 (os error 9999)"},
       }) {
    EXPECT_EQ(os_error_text(c.err), c.text) << c.err;
    EXPECT_EQ(IoError::from_errno(c.err).to_string(), c.text) << c.err;
  }
  // os_error_message gives the translated text alone, without the suffix.
  EXPECT_EQ(os_error_message(ECONNREFUSED), "Conexão recusada");
}

TEST(OsErrorTexts, ErrorCodesAndExceptionsCarryTheSameText) {
  EXPECT_EQ(error_code_text(std::error_code(ECONNREFUSED, std::system_category())),
            "Conexão recusada (os error 111)");
  EXPECT_EQ(error_code_text(std::make_error_code(std::errc::permission_denied)),
            "Permissão negada (os error 13)");
  // A code outside the system and generic categories falls back to its own message().
  const std::error_code other = std::make_error_code(std::future_errc::no_state);
  EXPECT_EQ(error_code_text(other), other.message());

  // A filesystem_error keeps its layout of prefix, what-text and bracketed path, while the OS part
  // is translated even from generic_category.
  const std::filesystem::filesystem_error missing("cannot open",
                                                  std::filesystem::path("/x/config.toml"),
                                                  std::error_code(ENOENT, std::generic_category()));
  EXPECT_EQ(exception_text(missing),
            "filesystem error: cannot open: Arquivo ou diretório inexistente (os error 2) "
            "[/x/config.toml]");
  EXPECT_EQ(exception_text(std::system_error(EAGAIN, std::system_category(), "thread")),
            "thread: Recurso temporariamente indisponível (os error 11)");
  // An exception with no error code passes through untouched, even when its text reads like an OS
  // message.
  EXPECT_EQ(exception_text(std::runtime_error("Connection refused")), "Connection refused");
  const std::future_error broken(std::future_errc::broken_promise);
  EXPECT_EQ(exception_text(broken), std::string(broken.what()));
}

// The desktop program runs in the user's locale (GTK sets it): no text may follow it. A pt_BR
// locale is built for the test in a folder of its own.
TEST(OsErrorTexts, NameResolutionFailuresReadInPortuguese) {
  EXPECT_EQ(resolver_error_message(EAI_NONAME), "Nome ou serviço desconhecido");
  EXPECT_EQ(resolver_error_message(EAI_AGAIN), "Falha temporária na resolução de nome");
  EXPECT_EQ(resolver_error_message(EAI_NODATA), "Não há endereço associado com o nome");
  // An unknown resolver code falls back to a generic Portuguese text carrying the number.
  EXPECT_EQ(resolver_error_message(12345), "Erro desconhecido de resolução de nome 12345");
}

TEST(OsErrorTexts, TheProcessLocaleChangesNoText) {
  // mkdtemp replaces the X's with a unique name and creates the folder.
  char folder[] = "/tmp/ovra-locale-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string target = std::string(folder) + "/pt_BR.UTF-8";
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  // localedef's output on descriptors 1 and 2 goes to /dev/null.
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  const char* argv[] = {"localedef", "-i", "pt_BR", "-f", "UTF-8", target.c_str(), nullptr};
  pid_t pid = 0;
  // status stays -1 if localedef cannot be started, which makes translated false below.
  int status = -1;
  if (::posix_spawnp(&pid, "localedef", &quiet, nullptr, const_cast<char* const*>(argv), environ) ==
      0) {
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&quiet);
  ::setenv("LOCPATH", folder, 1);
  // LOCPATH sends the C library to the folder for locale data. The strerror check confirms the
  // library also has a Portuguese catalogue, since without one even the pt_BR locale would leave
  // strerror in English.
  const bool translated = status == 0 && std::setlocale(LC_ALL, "pt_BR.UTF-8") != nullptr &&
                          std::string(std::strerror(ENOTTY)) != "Inappropriate ioctl for device";
  std::string outside_table;
  std::string in_table;
  // Texts are taken while the locale is active. Locale and LOCPATH are restored and the folder
  // removed before the skip or the expectations, so later tests run in the C locale.
  if (translated) {
    outside_table = os_error_text(ENOTTY);
    in_table = os_error_text(ECONNREFUSED);
  }
  std::setlocale(LC_ALL, "C");
  ::unsetenv("LOCPATH");
  std::filesystem::remove_all(folder);
  if (!translated) GTEST_SKIP() << "no pt_BR locale or catalogue of the C library";
  EXPECT_EQ(outside_table, "Inappropriate ioctl for device (os error 25)");
  EXPECT_EQ(in_table, "Conexão recusada (os error 111)");
}

}  // namespace
}  // namespace ovra::domain
