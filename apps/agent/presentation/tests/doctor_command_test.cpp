/*
 * Tests doctor_command on fixed reports, without probing the system. FixedDoctor hands back the
 * same report on each run, and block_on drives the command's coroutine to completion. run returns
 * the result together with everything written. A report passes unless some check has the Fail
 * status; warnings alone pass. Text and JSON forms must agree on that outcome.
 */
#include "ovra/presentation/commands/doctor_command.hpp"

#include <sstream>

#include "block_on.hpp"
#include "gtest/gtest.h"

namespace ovra::presentation {
namespace {

using domain::CheckStatus;
using domain::DoctorCheck;
using domain::DoctorReport;

// Every call to run yields a copy of the one stored report.
class FixedDoctor final : public application::DoctorPort {
 public:
  explicit FixedDoctor(DoctorReport report) : report_(std::move(report)) {}
  boost::asio::awaitable<DoctorReport> run() override { co_return report_; }

 private:
  DoctorReport report_;
};

DoctorReport report(std::vector<DoctorCheck> checks,
                    std::vector<domain::PrinterInfo> printers = {}) {
  return DoctorReport{"0.3.15", "linux", std::move(checks), std::move(printers)};
}

struct Ran {
  std::expected<void, std::string> result;
  std::string out;
};

// Each call builds a new FixedDoctor and stream, so one case's output never leaks into the next.
Ran run(const DoctorReport& r, bool json) {
  FixedDoctor doctor(r);
  std::ostringstream out;
  auto result = detail::block_on([&] { return doctor_command(doctor, json, out); });
  return {std::move(result), out.str()};
}

const DoctorCheck kConfig{"config", CheckStatus::Ok, "/etc/ovra/config.toml (servidor http://x)",
                          std::nullopt};
const DoctorCheck kPrintersWarn{
    "printers", CheckStatus::Warn, "nenhuma impressora encontrada",
    "Instale a impressora no sistema ou declare em [[printers.network]]."};
const DoctorCheck kTokenFail{"token", CheckStatus::Fail, "api_url inválida: ftp://x",
                             "Rode `ovra-agent pair` ou defina station_token."};

TEST(DoctorCommand, TextReportAndExitStatus) {
  // With the last field true, the expected table row ends in " *".
  domain::PrinterInfo zebra{"Zebra",
                            domain::PrinterKind::Zpl,
                            domain::PrinterConnection::Network,
                            "127.0.0.1:9100",
                            std::nullopt,
                            domain::PrinterState::Idle,
                            true};
  struct Case {
    std::string name;
    DoctorReport report;
    std::string text;
    bool passes;
  };
  // Each check prints a status tag, then its hint on an indented line below when it has one. The
  // printers table appears only when the report has printers, and a report with no checks prints
  // just the header.
  const std::vector<Case> cases = {
      {"ok and a printer", report({kConfig}, {zebra}),
       "ovra-agent 0.3.15 (linux)\n"
       "[ok] config: /etc/ovra/config.toml (servidor http://x)\n"
       "NOME                                 TIPO  CONEXAO  ESTADO    ENDERECO/DRIVER\n"
       "Zebra                                zpl   network  idle      127.0.0.1:9100 *\n",
       true},
      // Warnings alone pass; no printers table and no "Nenhuma impressora" line.
      {"warning only", report({kConfig, kPrintersWarn}),
       "ovra-agent 0.3.15 (linux)\n"
       "[ok] config: /etc/ovra/config.toml (servidor http://x)\n"
       "[!]  printers: nenhuma impressora encontrada\n"
       "     Instale a impressora no sistema ou declare em [[printers.network]].\n",
       true},
      {"one failure", report({kConfig, kTokenFail, kPrintersWarn}),
       "ovra-agent 0.3.15 (linux)\n"
       "[ok] config: /etc/ovra/config.toml (servidor http://x)\n"
       "[x]  token: api_url inválida: ftp://x\n"
       "     Rode `ovra-agent pair` ou defina station_token.\n"
       "[!]  printers: nenhuma impressora encontrada\n"
       "     Instale a impressora no sistema ou declare em [[printers.network]].\n",
       false},
      {"empty report", report({}), "ovra-agent 0.3.15 (linux)\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ran text = run(c.report, false);
    EXPECT_EQ(text.out, c.text);
    const Ran json = run(c.report, true);
    // The JSON form must be exactly doctor_report_json's text plus one newline.
    EXPECT_EQ(json.out, infrastructure::doctor_report_json(c.report) + "\n");
    // Text and JSON must give the same result for each case.
    for (const Ran* ran : {&text, &json}) {
      if (c.passes) {
        EXPECT_TRUE(ran->result.has_value());
      } else {
        EXPECT_EQ(ran->result, std::unexpected(std::string("diagnóstico encontrou falhas")));
      }
    }
  }
}

// Fixes key order, the two-space indent and an empty printers array in a single document.
TEST(DoctorCommand, JsonFormIsOneDocument) {
  const Ran ran = run(report({kTokenFail}), true);
  EXPECT_EQ(ran.out,
            "{\n"
            "  \"version\": \"0.3.15\",\n"
            "  \"os\": \"linux\",\n"
            "  \"checks\": [\n"
            "    {\n"
            "      \"id\": \"token\",\n"
            "      \"status\": \"fail\",\n"
            "      \"message\": \"api_url inválida: ftp://x\",\n"
            "      \"hint\": \"Rode `ovra-agent pair` ou defina station_token.\"\n"
            "    }\n"
            "  ],\n"
            "  \"printers\": []\n"
            "}\n");
}

// Names and messages come from the spooler and the system, so they may not be UTF-8; the setup
// wizard reads this output, so the report is written with the bad bytes replaced.
TEST(DoctorCommand, JsonFormReplacesBytesThatAreNotUtf8) {
  // Each invalid byte, whether a lone lead byte or an 0xFF, must come out as the replacement
  // character U+FFFD, written as EF BF BD. This holds for messages, hints and printer names alike,
  // and printers with no address still serialize.
  const Ran ran = run(report({{"printers", CheckStatus::Warn, "1 impressora(s) \xc3", "dica \xff"}},
                             {{"bad \xff", domain::PrinterKind::Zpl, domain::PrinterConnection::Usb,
                               std::nullopt, std::nullopt, domain::PrinterState::Idle, false}}),
                      true);
  EXPECT_TRUE(ran.result.has_value());
  EXPECT_NE(ran.out.find("\"message\": \"1 impressora(s) \xef\xbf\xbd\",\n"), std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find("\"hint\": \"dica \xef\xbf\xbd\"\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("\"system_name\": \"bad \xef\xbf\xbd\",\n"), std::string::npos) << ran.out;
  EXPECT_TRUE(ran.out.ends_with("}\n"));
}

}  // namespace
}  // namespace ovra::presentation
