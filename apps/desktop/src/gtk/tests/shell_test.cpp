#include "ovra/desktop/gtk/shell.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ovra/build_info.hpp"
#include "ovra/desktop/commands.hpp"
#include "ovra/desktop/context.hpp"
#include "session_helper.hpp"

namespace ovra::desktop::gtk {
namespace {

using nlohmann::json;

// The page's script: reports what it sees through the `report` command.
constexpr const char* kScript = R"js(
const post = (m) => window.webkit.messageHandlers.ovra.postMessage(JSON.stringify(m));
const report = (what, value) => post({ id: 0, cmd: "report", args: { what, value } });
window.__ovra = {
  reply(id, ok, value) {
    // The test's plan: further calls to make, each answered like the first ones.
    if (id === 4 && ok) for (const call of value) post(call);
    else report("reply", { id, ok, value });
  },
  emit(name, payload) { report("event", { name, payload }); },
};
const img = new Image();
img.onerror = () => report("missing", "error");
img.onload = () => report("missing", "loaded");
img.src = "/missing.png";
post({ id: 1, cmd: "app.version", args: {} });
post({ id: 2, cmd: "echo", args: { text: "</script>'\"\u2028${x}" } });
post({ id: 3, cmd: "window.show", args: {} });
post({ id: 4, cmd: "plan", args: {} });
report("ready", location.href);
)js";

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8>"
    "<script>window.webkit.messageHandlers.ovra.postMessage("
    "JSON.stringify({id:0,cmd:'report',args:{what:'inline',value:1}}))</script>"
    "<script src=\"/app.js\"></script></head><body>ok</body></html>";

struct Call {
  std::string label;
  std::string command;
  Json args;
};

// What the pages called: `report` records, `echo` answers with its arguments.
class Recorder {
 public:
  void add_to(CommandRouter& router) {
    router.add_command("plan", [this](const Caller&, const Json&, Responder r) {
      std::lock_guard lock(mu_);
      r.resolve(plan_);
    });
    router.add_command("hold", [this](const Caller&, const Json&, Responder r) {
      std::lock_guard lock(mu_);
      held_.emplace_back(std::move(r));
    });
    for (const char* name : {"report", "echo"}) {
      router.add_command(name, [this, name](const Caller& c, const Json& args, Responder r) {
        {
          std::lock_guard lock(mu_);
          calls_.push_back({c.window_label, name, args});
        }
        if (std::string_view(name) == "echo") r.resolve(args);
      });
    }
  }
  // The `hold` calls not answered yet, in order; answers the n-th with `value`.
  std::size_t held() const {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  void release(std::size_t n, const std::string& value) {
    std::optional<Responder> r;
    {
      std::lock_guard lock(mu_);
      r = std::move(held_.at(n));
    }
    r->resolve(Json(value));
  }
  // Calls the pages make after their first three, as {"id", "cmd", "args"}.
  void set_plan(Json plan) {
    std::lock_guard lock(mu_);
    plan_ = std::move(plan);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The `report` calls of one window about `what`.
  std::vector<json> reports(const std::string& label, const std::string& what) const {
    std::vector<json> out;
    for (const Call& c : calls()) {
      if (c.label == label && c.command == "report" && c.args.value("what", "") == what) {
        out.push_back(json::parse(c.args["value"].dump()));
      }
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<std::optional<Responder>> held_;
  Json plan_ = Json::array();
};

const WindowDef& main_def() { return startup_windows()[0]; }
const WindowDef& popover_def() { return startup_windows()[1]; }

// The web processes this test process started and that still run.
std::set<pid_t> web_processes() {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child = 0; list >> child;) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string name;
      if (std::getline(comm, name) && name.starts_with("WebKitWebProces")) out.insert(child);
    }
  }
  return out;
}

// A page elsewhere, on loopback: it reports whatever our program hands it, and counts its
// requests.
class ForeignSite {
 public:
  ForeignSite() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), n) == 0 && ::listen(listener_, 8) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~ForeignSite() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  [[nodiscard]] int requests() const { return requests_; }

 private:
  void serve() {
    static constexpr std::string_view kBody =
        "<!doctype html><script>"
        "const p = (m) => window.webkit.messageHandlers.ovra.postMessage(JSON.stringify("
        "{id: 0, cmd: 'report', args: {what: 'foreign', value: m}}));"
        "window.__ovra = {reply(){ p('reply'); }, emit(n){ p(n); new Image().src = '/leak'; }};"
        "p(location.href);</script>";
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, -1) <= 0 || stop_) return;
      const int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buffer[4096];
      (void)!::read(c, buffer, sizeof buffer);
      ++requests_;
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                std::to_string(kBody.size()) + "\r\nConnection: close\r\n\r\n" +
                                std::string(kBody);
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (testing::desktop_session(why) == nullptr) GTEST_SKIP() << why;
    Shell::Options options;
    options.serve = [this](std::string_view target) {
      const std::string_view path = target.substr(0, target.find('?'));
      if (path == "/index.html") {
        return AssetResponse{200, "text/html; charset=utf-8", kPage,
                             std::string(content_security_policy())};
      }
      if (path == "/app.js") return AssetResponse{200, "text/javascript", kScript, std::nullopt};
      // A page of ours framing another site, without a policy that would stop the frame.
      if (path == "/framing.html") {
        return AssetResponse{200, "text/html; charset=utf-8",
                             "<!doctype html><script src=\"/app.js\"></script><iframe src=\"" +
                                 site_.url("/frame") +
                                 "\"></iframe><script>addEventListener('load', () => "
                                 "report('loaded', 1));</script>",
                             std::nullopt};
      }
      // Nothing a view can show: its load fails.
      if (path == "/download.bin") {
        return AssetResponse{200, "application/octet-stream", "\x01", std::nullopt};
      }
      return AssetResponse{404, "text/plain", "", std::nullopt};
    };
    options.clock = std::make_shared<runtime::RealTimeSource>();
    options.popover_clock = std::make_shared<PopoverClock>();
    options.quit = [this](int code) { quit_codes_.push_back(code); };
    options.panel_url = [] { return std::string("https://painel.example/"); };
    options.open_external = [this](const std::string& url) { opened_.push_back(url); };
    shell_ = std::make_unique<Shell>(std::move(options));
    router_ = std::make_shared<Recorder>();
    commands_ = std::make_shared<CommandRouter>();
    add_application_operations(*commands_, nullptr);
    router_->add_to(*commands_);
    shell_->add_window_operations(*commands_);
    shell_->set_router(commands_);
  }

  // The page has run its script and its load has ended.
  bool ready(const std::string& label) {
    return testing::pump_until([&] {
      WebKitWebView* view = shell_->view(label);
      return !router_->reports(label, "ready").empty() && view != nullptr &&
             !webkit_web_view_is_loading(view);
    });
  }
  // Waits until window `label` has `n` replies; gives them by id.
  std::map<int, json> replies(const std::string& label, std::size_t n) {
    EXPECT_TRUE(testing::pump_until([&] { return router_->reports(label, "reply").size() >= n; }));
    std::map<int, json> out;
    for (const json& r : router_->reports(label, "reply")) out[r["id"].get<int>()] = r;
    return out;
  }

  ForeignSite site_;
  std::unique_ptr<Shell> shell_;
  std::shared_ptr<Recorder> router_;
  std::shared_ptr<CommandRouter> commands_;
  std::vector<int> quit_codes_;
  std::vector<std::string> opened_;
};

TEST_F(ShellTest, PageFromTheSchemeRoundTripsCallsAndEvents) {
  ASSERT_TRUE(shell_->create_window(main_def()));
  ASSERT_TRUE(ready("main"));
  EXPECT_EQ(router_->reports("main", "ready")[0], "ovra://app/index.html");

  auto r = replies("main", 3);
  // A granted shell operation, a command whose value survives the trip untouched, and a shell
  // operation outside the grants.
  EXPECT_EQ(r[1]["ok"], true);
  EXPECT_EQ(r[1]["value"], std::string(build::kVersion));
  EXPECT_EQ(r[2]["ok"], true);
  EXPECT_EQ(r[2]["value"]["text"], "</script>'\"\u2028${x}");
  EXPECT_EQ(r[3]["ok"], false);
  EXPECT_EQ(r[3]["value"], "operação não permitida: window.show");

  // The content security policy keeps the inline script from running; a path outside the table
  // is not served.
  ASSERT_TRUE(testing::pump_until([&] { return !router_->reports("main", "missing").empty(); }));
  EXPECT_EQ(router_->reports("main", "missing")[0], "error");
  EXPECT_TRUE(router_->reports("main", "inline").empty());

  const json payload = {{"linked", true}, {"text", "'); alert(1); ('\u2028</script>"}};
  shell_->emit_all("agent:link", payload);
  ASSERT_TRUE(testing::pump_until([&] { return !router_->reports("main", "event").empty(); }));
  const json event = router_->reports("main", "event")[0];
  EXPECT_EQ(event["name"], "agent:link");
  EXPECT_EQ(event["payload"], payload);
}

TEST_F(ShellTest, WindowOperationsActOnTheCallingWindow) {
  router_->set_plan(Json::parse(R"([
    {"id": 10, "cmd": "window.set_size", "args": {"width": 900, "height": 600}},
    {"id": 11, "cmd": "window.set_size", "args": {"width": 900}},
    {"id": 12, "cmd": "window.scale_factor", "args": {}},
    {"id": 13, "cmd": "window.get_all_windows", "args": {}},
    {"id": 14, "cmd": "window.primary_monitor", "args": {}},
    {"id": 15, "cmd": "window.is_resizable", "args": {}},
    {"id": 16, "cmd": "window.activity_name", "args": {}},
    {"id": 17, "cmd": "window.hide", "args": {}},
    {"id": 18, "cmd": "window.is_visible", "args": {}}
  ])"));
  ASSERT_TRUE(shell_->create_window(popover_def()));
  gtk_widget_show(shell_->window("popover"));
  ASSERT_TRUE(ready("popover"));
  auto r = replies("popover", 3 + 9);
  EXPECT_EQ(r[10]["ok"], true);
  gint width = 0;
  gint height = 0;
  gtk_window_get_size(GTK_WINDOW(shell_->window("popover")), &width, &height);
  EXPECT_EQ(width, 900);
  EXPECT_EQ(height, 600);
  EXPECT_EQ(r[11]["ok"], false);
  EXPECT_EQ(r[11]["value"], "argumento ausente: height");
  EXPECT_EQ(r[12]["value"], 1);
  EXPECT_EQ(r[13]["value"], json::array({"popover"}));
  EXPECT_EQ(r[14]["value"]["size"], (json{{"width", 1280}, {"height", 1024}}));
  EXPECT_EQ(r[15]["value"], false);
  EXPECT_EQ(r[16]["ok"], false);
  EXPECT_EQ(r[17]["ok"], true);
  EXPECT_EQ(r[18]["value"], false);
  EXPECT_FALSE(gtk_widget_get_visible(shell_->window("popover")));
}

TEST_F(ShellTest, AnotherWindowGetsCommandsButNoShellOperation) {
  WindowDef def = main_def();
  def.label = "other";
  ASSERT_TRUE(shell_->create_window(def));
  ASSERT_TRUE(ready("other"));
  auto r = replies("other", 3);
  EXPECT_EQ(r[1]["ok"], false);
  EXPECT_EQ(r[2]["ok"], true);
  EXPECT_EQ(r[3]["ok"], false);
}

TEST_F(ShellTest, AClosedWindowCanBeCreatedAgain) {
  // Each page also makes a call that is answered only when the test says so.
  router_->set_plan(Json::parse(R"([{"id": 20, "cmd": "hold", "args": {}}])"));
  WindowDef def = main_def();
  def.label = "other";
  ASSERT_TRUE(shell_->create_window(def));
  ASSERT_TRUE(ready("other"));
  replies("other", 3);
  ASSERT_TRUE(testing::pump_until([&] { return router_->held() == 1; }));
  gtk_widget_destroy(shell_->window("other"));
  ASSERT_EQ(shell_->window("other"), nullptr);

  ASSERT_TRUE(shell_->create_window(def));
  EXPECT_NE(shell_->window("other"), nullptr);
  ASSERT_TRUE(testing::pump_until([&] { return router_->reports("other", "ready").size() >= 2; }));
  // Replies and events reach the new page; the old page's late answer does not.
  auto r = replies("other", 6);
  EXPECT_EQ(r[2]["ok"], true);
  EXPECT_EQ(r[2]["value"]["text"], "</script>'\"\u2028${x}");
  ASSERT_TRUE(testing::pump_until([&] { return router_->held() == 2; }));
  router_->release(0, "da janela destruída");
  router_->release(1, "da janela nova");
  r = replies("other", 7);
  EXPECT_EQ(r[20]["value"], "da janela nova");
  EXPECT_EQ(router_->reports("other", "reply").size(), 7u);
  shell_->emit_all("agent:link", json{{"linked", true}});
  ASSERT_TRUE(testing::pump_until([&] { return !router_->reports("other", "event").empty(); }));
  EXPECT_EQ(router_->reports("other", "event")[0]["name"], "agent:link");
}

// A reload keeps the window: the old page's late answer must not resolve the new page's call.
TEST_F(ShellTest, AReloadedPageGetsOnlyItsOwnReplies) {
  router_->set_plan(Json::parse(R"([{"id": 20, "cmd": "hold", "args": {}}])"));
  WindowDef def = main_def();
  def.label = "other";
  ASSERT_TRUE(shell_->create_window(def));
  ASSERT_TRUE(ready("other"));
  replies("other", 3);
  ASSERT_TRUE(testing::pump_until([&] { return router_->held() == 1; }));

  webkit_web_view_reload(shell_->view("other"));
  ASSERT_TRUE(testing::pump_until([&] { return router_->reports("other", "ready").size() >= 2; }));
  auto r = replies("other", 6);
  ASSERT_TRUE(testing::pump_until([&] { return router_->held() == 2; }));
  router_->release(0, "da página antiga");
  router_->release(1, "da página nova");
  r = replies("other", 7);
  EXPECT_EQ(r[20]["value"], "da página nova");
  EXPECT_EQ(router_->reports("other", "reply").size(), 7u);
}

TEST_F(ShellTest, WindowsShowHideAndTellTheFrontEnd) {
  ASSERT_TRUE(shell_->create_window(main_def()));
  ASSERT_TRUE(shell_->create_window(popover_def()));
  ASSERT_TRUE(ready("main"));
  ASSERT_TRUE(ready("popover"));
  GtkWidget* main = shell_->window("main");
  GtkWidget* popover = shell_->window("popover");
  EXPECT_FALSE(gtk_widget_get_visible(main));
  EXPECT_FALSE(gtk_widget_get_visible(popover));

  // A click on an icon at the bottom right: the popover opens inside the work area, against its
  // bottom edge, and its page hears "popover:open".
  shell_->on_tray_click(IconArea{1270, 1010, 0, 0, true});
  EXPECT_TRUE(gtk_widget_get_visible(popover));
  gint x = 0;
  gint y = 0;
  gtk_window_get_position(GTK_WINDOW(popover), &x, &y);
  EXPECT_EQ(x, 1280 - 340 - 12);
  EXPECT_EQ(y, 1024 - 520 - 12);
  ASSERT_TRUE(testing::pump_until([&] { return !router_->reports("popover", "event").empty(); }));
  EXPECT_EQ(router_->reports("popover", "event")[0]["name"], "popover:open");

  // show_main with a page hides the popover, shows the main window and then sends "nav".
  shell_->show_main("queue");
  ASSERT_TRUE(testing::pump_until([&] { return !router_->reports("main", "event").empty(); }));
  EXPECT_TRUE(gtk_widget_get_visible(main));
  EXPECT_FALSE(gtk_widget_get_visible(popover));
  const json nav = router_->reports("main", "event")[0];
  EXPECT_EQ(nav["name"], "nav");
  EXPECT_EQ(nav["payload"], "queue");

  // Closing the main window hides it and ends nothing.
  gtk_window_close(GTK_WINDOW(main));
  ASSERT_TRUE(testing::pump_until([&] { return !gtk_widget_get_visible(main); }));
  EXPECT_NE(shell_->window("main"), nullptr);
  EXPECT_TRUE(quit_codes_.empty());
}

// A tray program nobody opened runs no web process; each window gets its page when first shown,
// all pages in one process, and shows only with its page in it.
TEST_F(ShellTest, PagesLoadWhenTheirWindowsFirstShowAllInOneWebProcess) {
  const std::set<pid_t> before = web_processes();
  ASSERT_TRUE(shell_->create_window(main_def(), Shell::PageLoad::OnFirstShow));
  ASSERT_TRUE(shell_->create_window(popover_def(), Shell::PageLoad::OnFirstShow));
  EXPECT_EQ(shell_->view("main"), nullptr);
  EXPECT_EQ(shell_->view("popover"), nullptr);
  GtkWidget* main = shell_->window("main");
  GtkWidget* popover = shell_->window("popover");
  ASSERT_NE(main, nullptr);
  ASSERT_NE(popover, nullptr);

  // Opened at a page: the window waits for its page, then shows, and the page hears "nav".
  shell_->show_main("queue");
  ASSERT_TRUE(testing::pump_until([&] { return shell_->view("main") != nullptr; }));
  EXPECT_FALSE(gtk_widget_get_visible(main));
  ASSERT_TRUE(testing::pump_until([&] { return !router_->reports("main", "event").empty(); }));
  EXPECT_TRUE(gtk_widget_get_visible(main));
  EXPECT_EQ(router_->reports("main", "event")[0], (json{{"name", "nav"}, {"payload", "queue"}}));

  // The popover the same way, placed by the click, in the main window's web process.
  shell_->on_tray_click(IconArea{1270, 1010, 0, 0, true});
  ASSERT_NE(shell_->view("popover"), nullptr);
  EXPECT_FALSE(gtk_widget_get_visible(popover));
  ASSERT_TRUE(testing::pump_until([&] { return !router_->reports("popover", "event").empty(); }));
  EXPECT_TRUE(gtk_widget_get_visible(popover));
  EXPECT_EQ(router_->reports("popover", "event")[0]["name"], "popover:open");
  gint x = 0;
  gint y = 0;
  gtk_window_get_position(GTK_WINDOW(popover), &x, &y);
  EXPECT_EQ(x, 1280 - 340 - 12);
  EXPECT_EQ(y, 1024 - 520 - 12);

  std::set<pid_t> started;
  for (pid_t pid : web_processes()) {
    if (!before.contains(pid)) started.insert(pid);
  }
  EXPECT_EQ(started.size(), 1u);
}

// The shared web process gone (killed, crashed) while the window was hidden: the next showing
// waits for the page to run again instead of showing an empty window.
TEST_F(ShellTest, AWindowWhoseWebProcessDiedGetsItsPageBackBeforeItShows) {
  const std::set<pid_t> before = web_processes();
  ASSERT_TRUE(shell_->create_window(main_def(), Shell::PageLoad::OnFirstShow));
  GtkWidget* main = shell_->window("main");
  shell_->show_main(std::nullopt);
  ASSERT_TRUE(testing::pump_until([&] { return gtk_widget_get_visible(main); }));
  ASSERT_TRUE(ready("main"));
  gtk_widget_hide(main);
  std::set<pid_t> started;
  for (pid_t pid : web_processes()) {
    if (!before.contains(pid)) started.insert(pid);
  }
  ASSERT_EQ(started.size(), 1u);
  WebKitWebView* view = shell_->view("main");
  bool terminated = false;
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason,
                                  gpointer flag) { *static_cast<bool*>(flag) = true; }),
                   &terminated);
  ASSERT_EQ(::kill(*started.begin(), SIGKILL), 0);
  ASSERT_TRUE(testing::pump_until([&] { return terminated; }));

  shell_->show_main(std::nullopt);
  ASSERT_TRUE(testing::pump_until([&] { return router_->reports("main", "ready").size() >= 2; }));
  ASSERT_TRUE(testing::pump_until([&] { return gtk_widget_get_visible(main); }));
}

// A page that fails to load: the failure is said on stderr, the window shows all the same (what
// the view has: WebKit's error page, or nothing for a load it refused), and the load is not tried
// again and again.
TEST_F(ShellTest, APageThatFailsToLoadIsToldAndTheWindowStillShows) {
  WindowDef def = main_def();
  def.page = "download.bin";
  ASSERT_TRUE(shell_->create_window(def, Shell::PageLoad::OnFirstShow));
  GtkWidget* main = shell_->window("main");
  ::testing::internal::CaptureStderr();
  shell_->show_main(std::nullopt);
  const bool shown = testing::pump_until([&] {
    WebKitWebView* view = shell_->view("main");
    return gtk_widget_get_visible(main) && view != nullptr && !webkit_web_view_is_loading(view);
  });
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(shown);
  const std::string line = "janela main: falha ao carregar ovra://app/download.bin: ";
  const std::size_t at = said.find(line);
  EXPECT_NE(at, std::string::npos) << said;
  EXPECT_EQ(said.find(line, at + 1), std::string::npos) << said;  // told once, not tried again
}

// Hidden again before its page had loaded (the main window opened meanwhile, say): the popover
// does not show up afterwards; the next click shows it at once.
TEST_F(ShellTest, AShowingThatWaitsForThePageIsCalledOffByAHide) {
  ASSERT_TRUE(shell_->create_window(popover_def(), Shell::PageLoad::OnFirstShow));
  GtkWidget* popover = shell_->window("popover");
  shell_->on_tray_click(IconArea{1270, 1010, 0, 0, true});
  WebKitWebView* view = shell_->view("popover");
  ASSERT_NE(view, nullptr);
  shell_->hide_popover();
  ASSERT_TRUE(testing::pump_until([&] { return !webkit_web_view_is_loading(view); }));
  ASSERT_TRUE(ready("popover"));
  EXPECT_FALSE(gtk_widget_get_visible(popover));

  // Its page there, the next click shows it at once.
  shell_->on_tray_click(IconArea{1270, 1010, 0, 0, true});
  EXPECT_TRUE(gtk_widget_get_visible(popover));
}

// The main window opened (by the shortcut) while the popover's page still loads: its view waits
// for that page, then loads in the same process and shows; the popover's showing is called off.
TEST_F(ShellTest, AWindowOpenedWhileAnotherPageLoadsShowsAfterIt) {
  ASSERT_TRUE(shell_->create_window(main_def(), Shell::PageLoad::OnFirstShow));
  ASSERT_TRUE(shell_->create_window(popover_def(), Shell::PageLoad::OnFirstShow));
  shell_->on_tray_click(IconArea{1270, 1010, 0, 0, true});
  WebKitWebView* popover = shell_->view("popover");
  ASSERT_NE(popover, nullptr);
  ASSERT_TRUE(webkit_web_view_is_loading(popover));
  shell_->on_shortcut();
  EXPECT_EQ(shell_->view("main"), nullptr);
  ASSERT_TRUE(testing::pump_until([&] { return gtk_widget_get_visible(shell_->window("main")); }));
  EXPECT_FALSE(webkit_web_view_is_loading(popover));
  EXPECT_FALSE(gtk_widget_get_visible(shell_->window("popover")));
}

// Another address in one of our views would hear our events and send commands as our page.
TEST_F(ShellTest, OnlyOwnPagesLoadInAnyFrameAndHearEvents) {
  // A frame: the window's load ends (the frame refused) with nothing asked of the other site.
  WindowDef framing = main_def();
  framing.page = "framing.html";
  ASSERT_TRUE(shell_->create_window(framing));
  ASSERT_TRUE(testing::pump_until([&] { return !router_->reports("main", "loaded").empty(); }));
  EXPECT_EQ(site_.requests(), 0);
  EXPECT_TRUE(router_->reports("main", "foreign").empty());

  // The page itself goes elsewhere; then an event is sent.
  const std::string go = "location.href = '" + site_.url("/page") + "';";
  webkit_web_view_evaluate_javascript(shell_->view("main"), go.c_str(), -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  shell_->emit_all("agent:event", json{{"secret", 1}});
  ASSERT_TRUE(testing::pump_until([&] {
    return !router_->reports("main", "event").empty() ||
           !router_->reports("main", "foreign").empty() || site_.requests() > 0;
  }));
  EXPECT_EQ(site_.requests(), 0);
  EXPECT_TRUE(router_->reports("main", "foreign").empty());
  EXPECT_STREQ(webkit_web_view_get_uri(shell_->view("main")), "ovra://app/framing.html");
}

// The program's commands hold the shell; were the router the shell's, neither would ever go
// (nor the setup commands, with a pairing run, they hold).
TEST_F(ShellTest, TheRouterIsNotKeptByTheShell) {
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held;
  auto router = std::make_shared<CommandRouter>();
  router->add_command("held", [held](const Caller&, const Json&, Responder) {});
  held.reset();
  shell_->set_router(router);
  router.reset();
  EXPECT_TRUE(watch.expired());
}

// The panel leaves through the same door as a followed link, the one that refuses root.
TEST_F(ShellTest, ThePanelOpensThroughTheExternalOpener) {
  shell_->open_panel();
  ASSERT_TRUE(testing::pump_until([&] { return !opened_.empty(); }));
  EXPECT_EQ(opened_, std::vector<std::string>{"https://painel.example/"});
}

TEST_F(ShellTest, ClosingTheSetupWindowEndsTheProgramWithZero) {
  ASSERT_TRUE(shell_->create_window(setup_window()));
  GtkWidget* setup = shell_->window("setup");
  EXPECT_TRUE(gtk_widget_get_visible(setup));
  gtk_window_close(GTK_WINDOW(setup));
  ASSERT_TRUE(testing::pump_until([&] { return !quit_codes_.empty(); }));
  EXPECT_EQ(quit_codes_, std::vector<int>{0});
}

}  // namespace
}  // namespace ovra::desktop::gtk
