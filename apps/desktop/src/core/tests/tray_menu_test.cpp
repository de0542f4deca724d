/*
 * These tests cover the tray menu. build_tray_menu turns a Snapshot into menu entries, and render
 * prints them as text: "item id \"label\"", "submenu", "-" for separators and a trailing
 * "disabled". action_failure_notice picks the notice for a failed request from its method and
 * error code. on_menu_event dispatches menu ids. Window items act at once on the recording shell.
 * Action items send requests through a bridge to a fake agent, and failed ones end as notices.
 */
#include "ovra/desktop/tray_menu.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "ovra/desktop/app.hpp"
#include "ovra/desktop/testing/fake_agent.hpp"
#include "ovra/desktop/testing/fake_clock.hpp"
#include "ovra/desktop/testing/recording_shell.hpp"
#include "ovra/ipc_client/testing/fake_server.hpp"
#include "ovra/runtime/runtime.hpp"

namespace ovra::desktop {
namespace {

using nlohmann::json;
using testing::FakeAgent;
using testing::RecordingShell;

// Builds a linked snapshot from JSON text, appending each element of the printers array.
Snapshot snap(const char* status, const char* printers, bool can_mutate) {
  Snapshot s;
  s.linked = true;
  s.can_mutate = can_mutate;
  s.status = json::parse(status);
  for (auto& p : json::parse(printers)) s.printers.push_back(p);
  return s;
}

// The entries every menu shares below the printer submenus' contents.
std::string tail(const char* pause_block, const char* queue_text) {
  // Callers drop the leading two spaces with substr(2), so the queue item lands at top level right
  // after the last submenu's items.
  return std::string("  item queue \"") + queue_text +
         "\"\n"
         "item history \"Histórico recente\"\n"
         "-\n" +
         pause_block +
         "item reconnect \"Reconectar agora\"\n"
         "-\n"
         "item diagnostics \"Diagnóstico\"\n"
         "item logs \"Ver logs\"\n"
         "item settings \"Configurações\"\n"
         "-\n"
         "item about \"Sobre o Ovra (0.3.15)\"\n"
         "item quit \"Fechar ícone (o serviço segue imprimindo)\"\n";
}

TEST(TrayMenu, BuiltFromTheSnapshot) {
  const std::string head =
      "-\n"
      "item open \"Abrir Ovra\" [Ctrl+Shift+T]\n"
      "item panel \"Abrir painel na web\"\n"
      "-\n";
  const char* unpaused_locked =
      "submenu \"Pausar impressão\" disabled\n"
      "  item pause:15 \"Por 15 minutos\"\n"
      "  item pause:60 \"Por 1 hora\"\n"
      "  item pause \"Até retomar\"\n";
  struct Case {
    Snapshot s;
    std::string expected;
  };
  // Case one: without a station name the header uses "Ovra", and with can_mutate false the pause
  // submenu is disabled. Case three: the printer in error takes over the header, a missing name
  // shows "?", a missing state shows like idle, queue_len 3 adds "(3)", and paused swaps in the
  // resume submenu.
  const std::vector<Case> cases = {
      {Snapshot{}, "item header \"Serviço parado · Ovra\" disabled\n" + head +
                       "submenu \"Impressoras\"\n"
                       "  item \"Nenhuma impressora encontrada\" disabled\n"
                       "submenu \"Imprimir página de teste\"\n" +
                       tail(unpaused_locked, "Fila local").substr(2)},
      {snap(R"({"connection":{"state":"online"},"station_name":"Loja","queue_len":0})",
            R"([{"system_name":"Zebra","state":"printing"}])", false),
       "item header \"Tudo certo · Loja\" disabled\n" + head +
           "submenu \"Impressoras\"\n"
           "  item printers \"Zebra · imprimindo\"\n"
           "submenu \"Imprimir página de teste\"\n"
           "  item test:Zebra \"Zebra\"\n" +
           tail(unpaused_locked, "Fila local").substr(2)},
      {snap(R"({"connection":{"state":"online"},"paused":true,"queue_len":3})",
            R"([{"system_name":"A","state":"error"},{"state":"offline"},)"
            R"({"system_name":"C","state":"idle"},{"system_name":"D"}])",
            true),
       "item header \"A com erro · Ovra\" disabled\n" + head +
           "submenu \"Impressoras\"\n"
           "  item printers \"A · com erro\"\n"
           "  item printers \"? · offline\"\n"
           "  item printers \"C · pronta\"\n"
           "  item printers \"D · pronta\"\n"
           "submenu \"Imprimir página de teste\"\n"
           "  item test:A \"A\"\n"
           "  item test:? \"?\"\n"
           "  item test:C \"C\"\n"
           "  item test:D \"D\"\n"
           "  -\n"
           "  item test-all \"Testar todas\"\n" +
           tail("submenu \"Impressão pausada\"\n"
                "  item resume \"Retomar agora\"\n",
                "Fila local (3)")
               .substr(2)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The index in the failure message tells which case differs.
    EXPECT_EQ(render(build_tray_menu(cases[i].s)), cases[i].expected) << i;
  }
}

TEST(TrayMenu, FailureNotices) {
  const std::string forbidden =
      "Sem permissão. Peça ao administrador para incluir seu usuário no grupo "
      "\"ovra-operadores\".";
  using ipc_methods::Method;
  struct Case {
    Method method;
    RemoteError error;
    ActionNotice notice;
  };
  // The code "forbidden" always gets the group text, whatever its message. Other codes pass the
  // agent's message through, and the title depends only on the method, so Pause and Resume share
  // one title.
  const std::vector<Case> cases = {
      {Method::Pause,
       {"forbidden", "esta ação exige administrador"},
       {"Não deu para mudar a pausa", forbidden}},
      {Method::Resume, {"io", "disco cheio"}, {"Não deu para mudar a pausa", "disco cheio"}},
      {Method::Reconnect,
       {"unavailable", "interface local: x"},
       {"Não deu para reconectar", "interface local: x"}},
      {Method::PrintersTest,
       {"print_failed", "impressora 'X' não encontrada"},
       {"Teste não saiu", "impressora 'X' não encontrada"}},
      {Method::PrintersTest, {"forbidden", "m"}, {"Teste não saiu", forbidden}},
      {Method::QueueRetry, {"not_found", "m"}, {"Ação não concluída", "m"}},
      {Method::Reconnect,
       {"untrusted", "o processo 9 …"},
       {"Não deu para reconectar", "o processo 9 …"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(action_failure_notice(c.method, c.error), c.notice)
        << ipc_methods::method_name(c.method) << c.error.code;
  }
}

class MenuEventTest : public ::testing::Test {
 protected:
  // dir_ is declared before agent_, so it already exists when the agent is built in the
  // initialiser list.
  MenuEventTest() : agent_(dir_.file("agent.sock")) {
    app_.executor = rt_.executor();
    app_.clock = std::make_shared<testing::FakeClock>();
    app_.bridge = std::make_shared<Bridge>(dir_.file("agent.sock"));
    app_.notifications = shell_;
    app_.windows = shell_;
    rt_.start();
  }
  ~MenuEventTest() override {
    rt_.shutdown();
    agent_.stop();
  }

  ipc_client::testing::TempDir dir_;
  FakeAgent agent_;
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  runtime::Runtime rt_{1};
  DesktopApp app_;
};

// Each window item leaves exactly one shell entry; "logs" opens the same view as "diagnostics".
TEST_F(MenuEventTest, WindowItemsActAtOnce) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"open", "show_main"},
      {"panel", "open_panel"},
      {"printers", "show_main printers"},
      {"queue", "show_main queue"},
      {"history", "show_main history"},
      {"diagnostics", "show_main diagnostics"},
      {"settings", "show_main settings"},
      {"about", "show_main about"},
      {"logs", "show_main diagnostics"},
      {"quit", "quit 0"},
  };
  for (const auto& [id, effect] : cases) {
    shell_->clear();
    on_menu_event(app_, id);
    EXPECT_EQ(shell_->log(), std::vector<std::string>{effect}) << id;
  }
}

TEST_F(MenuEventTest, ActionItemsSendTheirRequests) {
  // The middle entry has no system_name, so test-all later tests only A and B.
  app_.bridge->update([](Snapshot& s) {
    s.printers = {json{{"system_name", "A"}}, json{{"state", "idle"}}, json{{"system_name", "B"}}};
  });
  agent_.set_result("pause", json{{"paused", true}});
  agent_.set_result("resume", json{{"paused", false}});
  agent_.set_result("reconnect", json{{"requested", true}});
  agent_.set_result("printers.test", json{{"printer", "A"}, {"format", "zpl"}});
  // Ignored ids first: had they sent anything, it would show up among the requests below.
  for (const char* id : {"header", "unknown", "pause:", "pause:+", "pause:-5", "pause:5m",
                         "pause:18446744073709551616", "pause: 5", "PAUSE", "test"}) {
    on_menu_event(app_, id);
  }
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"pause", {"pause {}"}},
      {"pause:15", {R"(pause {"minutes":15})"}},
      {"pause:60", {R"(pause {"minutes":60})"}},
      {"pause:+5", {R"(pause {"minutes":5})"}},
      {"pause:0", {R"(pause {"minutes":0})"}},
      {"pause:18446744073709551615", {R"(pause {"minutes":18446744073709551615})"}},
      {"resume", {"resume null"}},
      {"reconnect", {"reconnect null"}},
      {"test:Zebra:1", {R"(printers.test {"printer":"Zebra:1"})"}},
      {"test:", {R"(printers.test {"printer":""})"}},
      {"test-all", {R"(printers.test {"printer":"A"})", R"(printers.test {"printer":"B"})"}},
  };
  // Running total of requests expected so far; the last expected.size() requests belong to the
  // current id.
  std::size_t seen = 0;
  for (const auto& [id, expected] : cases) {
    on_menu_event(app_, id);
    seen += expected.size();
    ASSERT_TRUE(agent_.wait_requests(seen)) << id;
    auto requests = agent_.requests();
    std::vector<std::string> got(requests.end() - static_cast<std::ptrdiff_t>(expected.size()),
                                 requests.end());
    std::sort(got.begin(), got.end());  // test-all sends side by side
    EXPECT_EQ(got, expected) << id;
  }
  // An exact total shows that none of the refused ids sent a request, and that no success raised a
  // notice.
  EXPECT_EQ(agent_.requests().size(), seen);
  EXPECT_TRUE(shell_->entries("notify").empty());
}

// Failures arrive on another thread, so each one is awaited by its notice count. Once the agent
// has stopped, reconnect fails with the OS error for a missing socket, and that text becomes the
// body.
TEST_F(MenuEventTest, FailedActionsNotify) {
  agent_.set_error("pause", "forbidden", "esta ação exige administrador");
  agent_.set_error("printers.test", "print_failed", "impressora 'X' não encontrada");
  on_menu_event(app_, "pause:15");
  ASSERT_TRUE(shell_->wait_count("notify", 1));
  on_menu_event(app_, "test:X");
  ASSERT_TRUE(shell_->wait_count("notify", 2));
  agent_.stop();
  on_menu_event(app_, "reconnect");
  ASSERT_TRUE(shell_->wait_count("notify", 3));
  EXPECT_EQ(
      shell_->entries("notify"),
      (std::vector<std::string>{
          "notify Não deu para mudar a pausa | Sem permissão. Peça ao administrador para "
          "incluir seu usuário no grupo \"ovra-operadores\".",
          "notify Teste não saiu | impressora 'X' não encontrada",
          "notify Não deu para reconectar | interface local: Arquivo ou diretório inexistente "
          "(os error 2)"}));
}

}  // namespace
}  // namespace ovra::desktop
