/*
 * Tests the command router through which the front end calls the program. dispatch first checks
 * the caller's window label and page, then runs a registered handler, and every call gets one
 * answer through a Responder. Plain commands are open to any window on the program's own page,
 * while shell operations need a granted name and one of the windows main, popover or setup. The
 * file also covers dispatch_message reading posted JSON, web_panel_address deriving the panel from
 * the API address, the application identity and autostart operations, and the front-end commands.
 * Those last tests run against a fake agent and a recording shell, with a one-thread runtime
 * answering.
 */
#include "ovra/desktop/commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "answers_helper.hpp"
#include "ovra/desktop/autostart.hpp"
#include "ovra/desktop/setup.hpp"
#include "ovra/desktop/testing/fake_agent.hpp"
#include "ovra/desktop/testing/recording_shell.hpp"
#include "ovra/runtime/runtime.hpp"

namespace ovra::desktop {
namespace {

using testing::Answers;
using testing::FakeAgent;
using testing::RecordingShell;

const Caller kMain{"main", "ovra://app/index.html"};

TEST(CommandRouter, ChecksEveryCallByWindowLabelAndPage) {
  struct Case {
    Caller caller;
    std::string name;
    std::optional<std::string> ran;  // the handler that ran, or none when refused
    std::string refusal;
  };
  // The permission check comes before the name lookup: "window.show" and the empty name are
  // refused as not permitted, while "app.name" passes the grants and only then is unknown.
  const Case cases[] = {
      {kMain, "window.hide", "shell", ""},
      {{"popover", "ovra://app/index.html?view=popover"}, "window.start_dragging", "shell", ""},
      {{"setup", "ovra://app/index.html?view=setup"}, "autostart.enable", "shell", ""},
      // Shell operations only for the three windows, commands for every window.
      {{"other", "ovra://app/index.html"},
       "window.hide",
       {},
       "operação não permitida: window.hide"},
      {{"other", "ovra://app/index.html"}, "agent_link", "command", ""},
      // Granted names only, compared exactly.
      {kMain, "window.show", {}, "operação não permitida: window.show"},
      {kMain, "window.set_focus", {}, "operação não permitida: window.set_focus"},
      {kMain, "Window.hide", {}, "operação não permitida: Window.hide"},
      // Nothing for a page that is not the program's own.
      {{"main", "https://ovra.com.br/"}, "agent_link", {}, "operação não permitida: agent_link"},
      {{"main", "ovra://app.example/index.html"},
       "agent_link",
       {},
       "operação não permitida: agent_link"},
      {{"main", "ovra://app:1/index.html"},
       "window.hide",
       {},
       "operação não permitida: window.hide"},
      {{"main", ""}, "agent_link", {}, "operação não permitida: agent_link"},
      // Known to the grants but not to this program.
      {kMain, "app.name", {}, "comando desconhecido: app.name"},
      {kMain, "agent_links", {}, "comando desconhecido: agent_links"},
      {kMain, "", {}, "operação não permitida: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller.window_label + " " + c.caller.page_uri + " " + c.name);
    // A fresh router for each case, so a handler captured by one case cannot answer another.
    CommandRouter router;
    std::optional<std::string> ran;
    router.add_command("agent_link", [&](const Caller&, const Json&, Responder r) {
      ran = "command";
      r.resolve(nullptr);
    });
    // add_shell_operation returns true only for a name in the grants; the test stops at once if
    // any of these three is rejected.
    for (const char* op : {"window.hide", "window.start_dragging", "autostart.enable"}) {
      ASSERT_TRUE(router.add_shell_operation(op, [&](const Caller&, const Json&, Responder r) {
        ran = "shell";
        r.resolve(nullptr);
      }));
    }
    Answers answers;
    router.dispatch(c.caller, c.name, Json::object(), answers.responder());
    EXPECT_EQ(ran, c.ran);
    auto answer = answers.wait();
    // A refusal is also an answer, so an answer is expected in every case, with ok false and the
    // refusal text as its value.
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ok, c.ran.has_value());
    if (!c.ran) {
      EXPECT_EQ(answer->value, Json(c.refusal));
    }
  }
}

TEST(CommandRouter, TakesNoShellOperationOutsideTheGrants) {
  CommandRouter router;
  // A name outside the grants is rejected and not registered at all, so has() stays false. A
  // granted name is accepted even with an empty handler.
  EXPECT_FALSE(router.add_shell_operation("window.show", {}));
  EXPECT_FALSE(router.add_shell_operation("notification.notify", {}));
  EXPECT_FALSE(router.has("window.show"));
  EXPECT_TRUE(router.add_shell_operation("window.set_position", {}));
}

// dispatch_message returns whether the text had an integer id to answer, and the reply callback
// receives that id. A missing or null args becomes an empty object, while args of any other type
// is refused. Text that is not JSON, is not an object or has a non-integer id is not taken and
// gets no reply.
TEST(CommandRouter, ReadsPostedMessagesAndAnswersTheirIds) {
  struct Case {
    std::string text;
    bool taken;
    std::optional<Json> reply;  // {"id","ok","value"}
  };
  const Case cases[] = {
      {R"({"id":7,"cmd":"echo","args":{"a":1}})", true,
       Json{{"id", 7}, {"ok", true}, {"value", {{"a", 1}}}}},
      {R"({"id":8,"cmd":"echo"})", true, Json{{"id", 8}, {"ok", true}, {"value", Json::object()}}},
      {R"({"id":9,"cmd":"echo","args":null})", true,
       Json{{"id", 9}, {"ok", true}, {"value", Json::object()}}},
      {R"({"id":10,"cmd":"echo","args":[1]})", true,
       Json{{"id", 10}, {"ok", false}, {"value", "o comando echo precisa do argumento args"}}},
      {R"({"id":11,"args":{}})", true,
       Json{{"id", 11}, {"ok", false}, {"value", "mensagem sem comando"}}},
      {R"({"id":12,"cmd":"window.show"})", true,
       Json{{"id", 12}, {"ok", false}, {"value", "operação não permitida: window.show"}}},
      // Nobody to answer.
      {R"({"cmd":"echo"})", false, {}},
      {R"({"id":"7","cmd":"echo"})", false, {}},
      {R"(not json)", false, {}},
      {R"([1,2])", false, {}},
  };
  CommandRouter router;
  router.add_command("echo", [](const Caller&, const Json& args, Responder r) { r.resolve(args); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Json> reply;
    // reply stays empty unless the callback ran, so comparing it with an empty case checks that no
    // reply went out.
    const bool taken = router.dispatch_message(kMain, c.text, [&](const Json& id, bool ok, Json v) {
      reply = Json{{"id", id}, {"ok", ok}, {"value", std::move(v)}};
    });
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(reply, c.reply);
  }
}

TEST(Responder, AnswersOnceOnly) {
  int calls = 0;
  Responder r([&](bool, Json) { ++calls; });
  // The copy shares the once-only state with the original, so the reject made through the copy
  // after the resolve is dropped.
  Responder copy = r;
  r.resolve(1);
  copy.reject("late");
  EXPECT_EQ(calls, 1);
}

TEST(WebPanelAddress, DropsTheApiPrefixAndThePath) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"https://api.ovra.com.br", "https://ovra.com.br"},
      {"https://api.ovra.com.br/v1/agent", "https://ovra.com.br"},
      {"https://api.staging.example.com:8443/x", "https://staging.example.com:8443"},
      {"https://api.localhost?x=1", "https://localhost"},
      {"http://api.localhost/", "https://ovra.com.br"},  // https only
      {"https://api.evil.com\\.ovra.com.br/", "https://ovra.com.br"},
      {"https://user@api.ovra.com.br/", "https://ovra.com.br"},
      {"https://api.ovra.com.br:x/", "https://ovra.com.br"},
      {"https://API.ovra.com.br/", "https://ovra.com.br"},
      {"https://apix.ovra.com.br/", "https://ovra.com.br"},
      {"https://ovra.com.br/api.x", "https://ovra.com.br"},
      {"api.ovra.com.br", "https://ovra.com.br"},
      {"https://api.", "https://ovra.com.br"},
      {std::nullopt, "https://ovra.com.br"},
  };
  for (const auto& [api_url, expected] : cases) {
    SCOPED_TRACE(api_url.value_or("(none)"));
    EXPECT_EQ(web_panel_address(api_url), expected);
  }
}

TEST(WebPanelAddress, ReadsTheStatusOfTheSnapshot) {
  // A Bridge on a socket path that nothing serves; its snapshot status starts with no api_url, so
  // the default address comes back.
  Bridge bridge("/nowhere");
  EXPECT_EQ(web_panel_address(bridge), "https://ovra.com.br");
  // An api_url that is not a string also falls back to the default.
  bridge.update([](Snapshot& s) { s.status = Json{{"api_url", 5}}; });
  EXPECT_EQ(web_panel_address(bridge), "https://ovra.com.br");
  bridge.update([](Snapshot& s) { s.status = Json{{"api_url", "https://api.example.com/"}}; });
  EXPECT_EQ(web_panel_address(bridge), "https://example.com");
}

TEST(ApplicationOperations, AnswerTheProgramsIdentityAndSwitchAutostart) {
  ipc_client::testing::TempDir dir;
  // Both folders live in the temp dir, so enabling writes the entry file there and nowhere else.
  auto autostart = std::make_shared<Autostart>(
      UserFolders{dir.file("autostart/ovra.desktop"), dir.file("data")}, "/usr/bin/ovra");
  CommandRouter router;
  add_application_operations(router, autostart);
  const auto call = [&](const std::string& name) {
    Answers answers;
    router.dispatch(kMain, name, Json::object(), answers.responder());
    // A missing answer becomes a failed one, so the case fails on ok instead of throwing from
    // value().
    return answers.wait().value_or(testing::Answer{false, "sem resposta"});
  };
  // The cases run in order: each is_enabled reports the state left by the enable or disable just
  // before it.
  const std::pair<std::string, Json> cases[] = {
      {"app.version", "0.3.15"},
      {"app.name", "Ovra"},
      {"app.identifier", "br.com.ovra.desktop"},
      {"app.bundle_type", "deb"},
      {"autostart.is_enabled", false},
      {"autostart.enable", nullptr},
      {"autostart.is_enabled", true},
      {"autostart.disable", nullptr},
      {"autostart.is_enabled", false},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    const auto answer = call(name);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, value);
  }
  // Where the entry cannot be written, the front end learns it.
  auto blocked = std::make_shared<Autostart>(
      UserFolders{dir.file("file/autostart/ovra.desktop"), dir.file("data")}, "/usr/bin/ovra");
  // A plain file where the autostart folder should be makes writing the entry fail, and the
  // operation answers with ok false.
  std::ofstream(dir.file("file")) << "x";
  CommandRouter other;
  add_application_operations(other, blocked);
  Answers answers;
  other.dispatch(kMain, "autostart.enable", Json::object(), answers.responder());
  const auto answer = answers.wait();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
}

class FrontendCommandsTest : public ::testing::Test {
 protected:
  // The runtime starts only after every command is added, so no task runs while the router is
  // still being filled.
  FrontendCommandsTest() {
    app_.executor = rt_.executor();
    app_.bridge = std::make_shared<Bridge>(path_);
    app_.frontend = shell_;
    app_.windows = shell_;
    SetupEnv env;
    env.agent = dir_.file("no-agent");
    setup_ = std::make_shared<SetupCommands>(std::move(env));
    add_frontend_commands(router_, app_, setup_);
    rt_.start();
  }
  // The destructor body runs before the members are destroyed, so the runtime stops while the
  // bridge and router its tasks use still exist.
  ~FrontendCommandsTest() override { rt_.shutdown(); }

  // Dispatches from the main window and waits for the one answer; a missing answer is reported and
  // replaced by a default failed Answer.
  testing::Answer call(const std::string& name, const Json& args) {
    Answers answers;
    router_.dispatch(kMain, name, args, answers.responder());
    auto answer = answers.wait();
    EXPECT_TRUE(answer) << name << " was not answered";
    return answer.value_or(testing::Answer{});
  }

  ipc_client::testing::TempDir dir_;
  // Initialised from dir_, which must stay declared above it, because members are built in
  // declaration order.
  const std::string path_ = dir_.file("agent.sock");
  std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
  runtime::Runtime rt_{1};
  DesktopApp app_;
  std::shared_ptr<SetupCommands> setup_;
  CommandRouter router_;
};

// Allowed methods reach the agent with params exactly as given: a missing params arrives as null,
// and object keys arrive sorted. An agent error comes back as a code and message object with ok
// false. A method outside the allowed set, compared with exact case, is refused locally with
// unknown_method and never sent. A missing or non-string method answers with the argument text.
TEST_F(FrontendCommandsTest, AgentCallForwardsOnlyTheAllowedMethodsAsGiven) {
  FakeAgent agent(path_);
  agent.set_result("queue.list", Json{{"items", Json::array()}});
  agent.set_error("pause", "forbidden", "esta ação exige administrador");

  struct Case {
    Json args;
    bool ok;
    Json value;
    std::optional<std::string> request;  // what reached the agent
  };
  const Case cases[] = {
      {{{"method", "queue.list"}}, true, {{"items", Json::array()}}, "queue.list null"},
      {{{"method", "queue.list"}, {"params", Json::object()}},
       true,
       {{"items", Json::array()}},
       "queue.list {}"},
      {{{"method", "queue.list"}, {"params", {{"b", 1}, {"a", 2}}}},
       true,
       {{"items", Json::array()}},
       R"(queue.list {"a":2,"b":1})"},
      {{{"method", "pause"}, {"params", {{"minutes", 5}}}},
       false,
       {{"code", "forbidden"}, {"message", "esta ação exige administrador"}},
       R"(pause {"minutes":5})"},
      {{{"method", "events.subscribe"}},
       false,
       {{"code", "unknown_method"},
        {"message", "método não disponível para a interface: events.subscribe"}},
       {}},
      {{{"method", "Status"}},
       false,
       {{"code", "unknown_method"}, {"message", "método não disponível para a interface: Status"}},
       {}},
      {{{"method", "update.apply"}},
       false,
       {{"code", "unknown_method"},
        {"message", "método não disponível para a interface: update.apply"}},
       {}},
      {Json::object(), false, "o comando agent_call precisa do argumento method", {}},
      {{{"method", 3}}, false, "o comando agent_call precisa do argumento method", {}},
  };
  // Counts the requests expected so far; the agent's log must grow by exactly one for each case
  // that forwards.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto answer = call("agent_call", c.args);
    EXPECT_EQ(answer.ok, c.ok);
    EXPECT_EQ(answer.value, c.value);
    if (c.request) ++sent;
    const auto requests = agent.requests();
    ASSERT_EQ(requests.size(), sent);
    if (c.request) {
      EXPECT_EQ(requests.back(), *c.request);
    }
  }
}

TEST_F(FrontendCommandsTest, AgentCallWithoutAnAgentIsUnavailable) {
  // Nothing listens on path_ in this test, so the call fails with code unavailable and a message
  // that starts with the local interface prefix.
  const auto answer = call("agent_call", {{"method", "status"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value["code"], "unavailable");
  EXPECT_TRUE(answer.value["message"].get<std::string>().starts_with("interface local: "));
}

TEST_F(FrontendCommandsTest, AgentLinkCopiesTheSnapshotInItsOrder) {
  // The keys come out as linked, error, can_mutate, which is not alphabetical, so this checks the
  // order the command builds the answer in.
  EXPECT_EQ(call("agent_link", Json::object()).value.dump(),
            R"({"linked":false,"error":null,"can_mutate":false})");
  app_.bridge->update([](Snapshot& s) {
    s.error = "interface local: recusada";
    s.can_mutate = true;
  });
  EXPECT_EQ(call("agent_link", Json::object()).value.dump(),
            R"({"linked":false,"error":"interface local: recusada","can_mutate":true})");
}

TEST_F(FrontendCommandsTest, OpenPanelAndQuitGoToTheWindows) {
  // open_panel answers null once the shell has done its work.
  const auto answer = call("open_panel", Json::object());
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, Json());
  Answers quit;
  router_.dispatch(kMain, "quit", Json::object(), quit.responder());
  EXPECT_EQ(shell_->log(), (std::vector<std::string>{"open_panel", "quit 0"}));
  // quit reaches the shell with exit code 0, and no answer is recorded for it.
  EXPECT_EQ(quit.count(), 0u);
}

}  // namespace
}  // namespace ovra::desktop
