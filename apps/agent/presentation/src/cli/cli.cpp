/*
 * Parses the agent's command line with CLI11 into either a Cli value or a ParseExit that carries
 * an exit status and the text for stdout and stderr. describe builds the whole command tree, bound
 * to one Values struct. parse_cli runs the parser and then applies the rules the parser does not:
 * exactly one subcommand, no version flag behind a subcommand, and the topic of the help
 * subcommand. command_of copies the filled values into the chosen command and marks an optional
 * field as present only when the parser counted that option. cli_help builds the same tree to
 * print the top-level help.
 */
#include "ovra/presentation/cli/cli.hpp"

#include <CLI/CLI.hpp>
#include <sstream>

#include "ovra/build_info.hpp"

namespace ovra::presentation {

namespace {

// The values the parser fills; turned into a Cli afterwards.
struct Values {
  std::string config;
  std::string log_level;
  TestCommand test;
  DoctorCommand doctor;
  UpdateCommand update;
  UpdateApplyCommand update_apply;
  // update-apply's paths are parsed as plain strings; command_of copies them into update_apply
  // once that subcommand is the chosen one.
  std::string staged, target, data_dir;
  PairCommand pair;
  // pair's values are parsed as plain strings; command_of makes each one an optional that is set
  // only if the option appeared, so an explicit empty value still counts as given.
  std::string api_url, name, token;
  PrepareCommand prepare;
  std::string user;
  RunCommand run;
  std::string help_topic;
  // Set by the hidden -V flags that describe adds to every subcommand; parse_cli turns it into a
  // usage error.
  bool version_after_subcommand = false;
};

// The "Usage: …" line of a help text.
std::string usage_line(const std::string& help) {
  // Cuts from "Usage:" to the end of that line; when the help has no "Usage:", a fixed usage line
  // is returned instead.
  const auto start = help.find("Usage:");
  if (start == std::string::npos) return "Usage: ovra-agent [OPTIONS] [SUBCOMMAND]";
  // If no newline follows, find returns npos and substr takes the rest of the text.
  return help.substr(start, help.find('\n', start) - start);
}

void add_global_options(CLI::App& app, Values& v) {
  app.add_option("--config", v.config, "Caminho do config.toml")->option_text("<CONFIG>");
  app.add_option("--log-level", v.log_level, "Nível de log (error, warn, info, debug, trace)")
      ->option_text("<LOG_LEVEL>");
}

CLI::Option* flag(CLI::App& sub, const std::string& name, bool& target,
                  const std::string& help = "") {
  // disable_flag_override makes the parser reject a value attached to the flag, such as
  // --json=false.
  return sub.add_flag(name, target, help)->disable_flag_override();
}

CLI::Option* value(CLI::App& sub, const std::string& name, std::string& target,
                   const std::string& value_name, const std::string& help = "") {
  return sub.add_option(name, target, help)->option_text("<" + value_name + ">");
}

// The whole command tree, bound to `v`; `version` is what `--version` prints.
void describe(CLI::App& app, Values& v, std::string_view version) {
  app.name("ovra-agent");
  app.description("Agente de impressão do Ovra");
  // Prints "ovra-agent " followed by the version; cli_help passes an empty version because it only
  // needs the help text.
  app.set_version_flag("-V,--version", "ovra-agent " + std::string(version), "Print version");
  app.set_help_flag("-h,--help", "Print help");
  // Global options after the subcommand reach the top level.
  app.fallthrough();
  // One subcommand at most, so that a positional value equal to a subcommand's name stays a
  // value; the "exactly one" rule is checked after parsing.
  app.require_subcommand(0, 1);
  // Uses the same layout as usage_error, so parser errors and the errors found after parsing read
  // alike: the message, the usage line, then the hint.
  app.failure_message([](const CLI::App* top, const CLI::Error& e) {
    std::string usage = usage_line(top->help());
    return "error: " + std::string(e.what()) + "\n\n" + usage +
           "\n\nFor more information, try '--help'.\n";
  });
  add_global_options(app, v);

  CLI::App* run = app.add_subcommand("run", "Roda o agente em primeiro plano");
  // The empty group hides --service from the help; it is the form the systemd unit runs.
  flag(*run, "--service", v.run.service)->group("");

  app.add_subcommand("install", "Instala como serviço do systemd");
  app.add_subcommand("uninstall", "Remove o serviço");
  app.add_subcommand("start", "Inicia o serviço");
  app.add_subcommand("stop", "Para o serviço");
  app.add_subcommand("printers", "Lista as impressoras detectadas");

  CLI::App* test = app.add_subcommand("test", "Imprime uma página de teste");
  test->add_option("PRINTER", v.test.printer)->required()->option_text(" ");
  CLI::Option* zpl = flag(*test, "--zpl", v.test.zpl);
  CLI::Option* pdf = flag(*test, "--pdf", v.test.pdf);
  // Giving both --zpl and --pdf fails parsing, so test_command sees at most one of them.
  zpl->excludes(pdf);

  CLI::App* doctor = app.add_subcommand(
      "doctor", "Diagnóstico: config, token, API, WebSocket, relógio, fila, impressoras e versão");
  flag(*doctor, "--json", v.doctor.json, "Saída em JSON");

  CLI::App* update = app.add_subcommand("update", "Consulta se há versão nova do agente");
  flag(*update, "--check", v.update.check, "Só consulta (padrão)");

  // The empty description and the empty group keep update-apply out of the help listing.
  CLI::App* apply = app.add_subcommand("update-apply", "");
  apply->group("");
  // All four options are required, so the parser fails before command_of when any of them is
  // missing.
  value(*apply, "--staged", v.staged, "STAGED")->required();
  value(*apply, "--target", v.target, "TARGET")->required();
  value(*apply, "--data-dir", v.data_dir, "DATA_DIR")->required();
  // update-apply has its own --version that takes a value, which is why the hidden version flag
  // below uses only -V for this subcommand.
  value(*apply, "--version", v.update_apply.version, "VERSION")->required();

  CLI::App* pair = app.add_subcommand(
      "pair", "Pareia esta estação com a conta por código curto aprovado no painel");
  value(*pair, "--api-url", v.api_url, "API_URL",
        "Servidor da API (padrão: api_url da config ou OVRA_API_URL)");
  value(*pair, "--name", v.name, "NAME",
        "Nome sugerido para a estação (padrão: nome do computador)");
  value(*pair, "--token", v.token, "TOKEN",
        "Token da estação (" + std::string(build::kStationTokenPrefix) +
            "...) para gravar no cofre sem o código; implantação em massa");
  flag(*pair, "--json", v.pair.json, "Eventos em JSON por linha, para o instalador");
  flag(*pair, "--stop-on-eof", v.pair.stop_on_input_end,
       "Cancela a espera quando a entrada padrão (um pipe) termina, para o instalador");

  CLI::App* prepare = app.add_subcommand(
      "prepare",
      "Prepara o sistema para a bandeja: cria o grupo \"ovra-operadores\" e inclui o usuário "
      "(exige administrador)");
  value(*prepare, "--user", v.user, "USER",
        "Usuário a incluir (padrão: quem está na sessão do console)");
  flag(*prepare, "--json", v.prepare.json, "Saída em JSON");

  CLI::App* help =
      app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  help->add_option("SUBCOMMAND", v.help_topic)->option_text("[SUBCOMMAND]");

  // The version flag belongs to the top level only; without these hidden flags the fallthrough
  // would carry it up from behind a subcommand and print the version.
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    // Every subcommand gets a hidden -V; all except update-apply also get --version. The flag sets
    // version_after_subcommand.
    const std::string names = sub == apply ? "-V" : "-V,--version";
    flag(*sub, names, v.version_after_subcommand)->group("");
  }
}

std::optional<std::string> given(const CLI::App& sub, const std::string& name,
                                 const std::string& text) {
  // Uses the parser's count, not emptiness: `--name ""` gives an empty string, while leaving the
  // option out gives nullopt.
  if (sub.get_option(name)->count() == 0) return std::nullopt;
  return text;
}

// Matches the chosen subcommand by name. parse_cli has already answered "help", so every name that
// does not match ends in the prepare branch at the bottom.
CliCommand command_of(const CLI::App& sub, Values& v) {
  const std::string& name = sub.get_name();
  if (name == "run") return v.run;
  if (name == "install") return InstallCommand{};
  if (name == "uninstall") return UninstallCommand{};
  if (name == "start") return StartCommand{};
  if (name == "stop") return StopCommand{};
  if (name == "printers") return PrintersCommand{};
  if (name == "test") return v.test;
  if (name == "doctor") return v.doctor;
  if (name == "update") return v.update;
  if (name == "update-apply") {
    // Only the paths need copying; the parser wrote version straight into update_apply.
    v.update_apply.staged = v.staged;
    v.update_apply.target = v.target;
    v.update_apply.data_dir = v.data_dir;
    return v.update_apply;
  }
  if (name == "pair") {
    v.pair.api_url = given(sub, "--api-url", v.api_url);
    v.pair.name = given(sub, "--name", v.name);
    v.pair.token = given(sub, "--token", v.token);
    return v.pair;
  }
  v.prepare.user = given(sub, "--user", v.user);
  return v.prepare;
}

ParseExit usage_error(const CLI::App& app, const std::string& message) {
  // Status 2 with nothing on stdout; the error, the usage line and the hint all go to stderr.
  return ParseExit{2, "",
                   "error: " + message + "\n\n" + usage_line(app.help()) +
                       "\n\nFor more information, try '--help'.\n"};
}

}  // namespace

std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args,
                                       std::string_view version) {
  CLI::App app;
  Values v;
  describe(app, v, version);
  // args[0] is the program name, so a call with no arguments prints the full help to stderr and
  // exits with 2.
  if (args.size() <= 1) return ParseExit{2, "", app.help()};

  std::vector<const char*> argv;
  // The pointers refer into `args`, which outlives the parse.
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    // For --help and --version, CLI11's exit writes to `out` and returns 0; for parse errors it
    // writes to `err`. Any non-zero code becomes 2.
    const int code = app.exit(e, out, err);
    return ParseExit{code == 0 ? 0 : 2, out.str(), err.str()};
  }

  const std::vector<CLI::App*> chosen = app.get_subcommands();
  // require_subcommand(0, 1) lets the parser accept none, so "exactly one" is enforced here.
  if (chosen.empty()) return usage_error(app, "a subcommand is required but none was given");
  if (v.version_after_subcommand) {
    return usage_error(app, "unexpected argument '--version' after the subcommand");
  }
  CLI::App& sub = *chosen.front();
  if (sub.get_name() == "help") {
    if (v.help_topic.empty()) return ParseExit{0, cli_help(), ""};
    CLI::App* topic = nullptr;
    try {
      // An unknown name throws OptionNotFound, which leaves topic null and ends in the usage error
      // below.
      topic = app.get_subcommand(v.help_topic);
    } catch (const CLI::OptionNotFound&) {
    }
    // "help help" is treated as an unrecognized topic.
    if (topic == nullptr || topic->get_name() == "help") {
      return usage_error(app, "unrecognized subcommand '" + v.help_topic + "'");
    }
    return ParseExit{0, topic->help("ovra-agent"), ""};
  }

  Cli cli;
  // Checked by count, so `--config ""` is still taken as a given path.
  if (app.get_option("--config")->count() > 0) cli.config = std::filesystem::path(v.config);
  if (app.get_option("--log-level")->count() > 0) cli.log_level = v.log_level;
  cli.command = command_of(sub, v);
  return cli;
}

std::string cli_help() {
  CLI::App app;
  Values v;
  describe(app, v, "");
  return app.help();
}

}  // namespace ovra::presentation
