#include "child_helper.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "session_helper.hpp"

namespace ovra::desktop::gtk::testing {

Child::Child(std::vector<std::string> args,
             const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gchar** envp = g_get_environ();
  for (const auto& [name, value] : env)
    envp = g_environ_setenv(envp, name.c_str(), value.c_str(), TRUE);
  GError* error = nullptr;
  // A group of its own, which WebKit's helper processes join: they end with the program instead
  // of outliving it and then the test's display.
  g_spawn_async(
      nullptr, argv.data(), envp, G_SPAWN_DO_NOT_REAP_CHILD, [](gpointer) { ::setpgid(0, 0); },
      nullptr, &pid, &error);
  g_strfreev(envp);
  EXPECT_EQ(error, nullptr) << (error ? error->message : "");
  if (error != nullptr) {
    g_error_free(error);
    return;
  }
  watch = g_child_watch_add(
      pid,
      [](GPid, gint wait_status, gpointer data) {
        auto* self = static_cast<Child*>(data);
        self->status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
      },
      this);
}

Child::~Child() {
  // Only while the program is not reaped: its group's id is then still its own.
  if (pid == 0 || status) return;
  if (::kill(-pid, SIGTERM) != 0) ::kill(pid, SIGTERM);  // its group may not be made yet
  if (!pump_until([&] { return status.has_value(); })) {
    ADD_FAILURE() << "program " << pid << " did not end on SIGTERM";
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    (void)pump_until([&] { return status.has_value(); });
  }
  // The watch points at this object: it must not outlive it.
  if (!status && watch != 0) g_source_remove(watch);
}

bool Child::ended() {
  return pump_until([&] { return status.has_value(); });
}

}  // namespace ovra::desktop::gtk::testing
