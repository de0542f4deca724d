/*
 * These tests check the Notifier, which turns agent events and link changes into desktop notices.
 * should_notify throttles per key, counting the interval in seconds from the last notice actually
 * shown, and reads time from the shared fake clock. on_event maps job.failed, update.changed,
 * status.changed and printers.changed to texts. on_link and on_loss share a down flag with the
 * connection states, so that each loss yields a single recovery notice. The recording shell stores
 * each notice as "notify title | body".
 */
#include "ovra/desktop/notifier.hpp"

#include <gtest/gtest.h>

#include "ovra/desktop/testing/fake_clock.hpp"
#include "ovra/desktop/testing/recording_shell.hpp"

namespace ovra::desktop {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::FakeClock;
using testing::RecordingShell;

class NotifierTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // Built from clock_, which is declared just above and so is already initialised.
  Notifier notifier_{clock_};
  RecordingShell shell_;

  // The trailing space keeps the prefix from matching longer entry kinds.
  std::vector<std::string> shown() { return shell_.entries("notify "); }
};

TEST_F(NotifierTest, ThrottleCountsFromTheLastNoticeShown) {
  struct Step {
    int advance_ms;
    const char* key;
    std::uint64_t interval;
    bool expected;
  };
  // Trace: the first notice shows at 0 s, and 10 + 19.999 s is still short of 30. One more
  // millisecond reaches exactly 30 s, so it shows. Then 29 s later the clock stands at 59 s.
  // Moving back 40 s gives 19 s, before that last notice at 30 s, so even a 0 s interval refuses.
  // Moving forward 11 s lands on 30 s again, which is allowed.
  const std::vector<Step> steps = {
      {0, "job.failed", 30, true},        // first time
      {10'000, "job.failed", 30, false},  // 10 s later
      {19'999, "job.failed", 30, false},  // 29.999 s: fractions do not count
      {1, "job.failed", 30, true},        // 30 s after the first shown, not after the second
      {0, "update", 30, true},            // keys are independent
      {29'000, "job.failed", 30, false},
      {-40'000, "job.failed", 0, false},  // the clock went back past the last notice
      {11'000, "job.failed", 0, true},    // back at that instant: a 0 s interval allows it
      {0, "job.failed", 0, true},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    // advance takes negative milliseconds too, which moves the clock backwards.
    clock_->advance(std::chrono::milliseconds(s.advance_ms));
    EXPECT_EQ(notifier_.should_notify(s.key, s.interval), s.expected) << "step " << i;
  }
}

// A title or message that is not a string, or data that is not an object, falls back to the
// generic texts; update.changed speaks only when staged is the boolean true.
TEST_F(NotifierTest, EventRulesAndTheirTexts) {
  struct Case {
    const char* event;
    const char* data;
    std::vector<std::string> notices;
  };
  const std::vector<Case> cases = {
      {"job.failed",
       R"({"title":"Etiqueta 7","message":"papel acabou"})",
       {"notify Trabalho falhou | Etiqueta 7: papel acabou. Reimprima pelo histórico."}},
      {"job.failed",
       R"({"title":null,"message":5})",
       {"notify Trabalho falhou | Trabalho: falha ao imprimir. Reimprima pelo histórico."}},
      {"job.failed",
       "[]",
       {"notify Trabalho falhou | Trabalho: falha ao imprimir. Reimprima pelo histórico."}},
      {"update.changed",
       R"({"staged":true,"available":"0.4.0"})",
       {"notify Atualização pronta | A versão 0.4.0 entra quando a fila esvaziar."}},
      {"update.changed",
       R"({"staged":true,"available":null})",
       {"notify Atualização pronta | A versão nova entra quando a fila esvaziar."}},
      {"update.changed", R"({"staged":false,"available":"0.4.0"})", {}},
      {"update.changed", R"({"staged":"true"})", {}},
      {"status.changed", R"({"state":"online"})", {}},  // no loss before
      {"job.done", R"({"title":"x"})", {}},
      {"pause.changed", "{}", {}},
  };
  for (const auto& c : cases) {
    // A fresh Notifier per case keeps an earlier case's throttle from hiding this case's notice.
    Notifier fresh(clock_);
    shell_.clear();
    fresh.on_event(shell_, c.event, json::parse(c.data));
    EXPECT_EQ(shown(), c.notices) << c.event << " " << c.data;
  }
}

// Failed jobs: shown at 0 s, refused at 10 s, shown at 31 s, so two. Updates: shown at once, the
// unstaged event says nothing, refused at 21599 s, shown at 21600 s, so four in all.
TEST_F(NotifierTest, FailedJobsAndUpdatesAreThrottled) {
  const json failed = {{"title", "a"}, {"message", "b"}};
  notifier_.on_event(shell_, "job.failed", failed);
  clock_->advance(seconds(10));
  notifier_.on_event(shell_, "job.failed", failed);
  clock_->advance(seconds(21));
  notifier_.on_event(shell_, "job.failed", failed);
  EXPECT_EQ(shown().size(), 2u);

  const json staged = {{"staged", true}, {"available", "0.4.0"}};
  notifier_.on_event(shell_, "update.changed", staged);
  notifier_.on_event(shell_, "update.changed", json{{"staged", false}});
  clock_->advance(seconds(21599));
  notifier_.on_event(shell_, "update.changed", staged);
  clock_->advance(seconds(1));
  notifier_.on_event(shell_, "update.changed", staged);
  EXPECT_EQ(shown().size(), 4u);
}

// The steps run in order on one notifier, so the down flag and the 600 s throttle on the service
// notice carry from step to step.
TEST_F(NotifierTest, DownFlagGivesOneRecoveryNotice) {
  struct Step {
    const char* what;  // "link", "loss", or a connection state
    std::vector<std::string> notices;
  };
  const std::string service_stopped =
      "notify Serviço Ovra parado | As etiquetas não saem até o serviço OvraAgent voltar.";
  const std::string link_back = "notify Conexão de volta | O serviço Ovra respondeu de novo.";
  const std::string cloud_back = "notify Conexão de volta | O Ovra voltou a receber trabalhos.";
  const std::vector<Step> steps = {
      {"link", {}},                 // first link: down starts clear
      {"online", {}},               // nothing lost
      {"offline", {}},              // sets down, shows nothing
      {"starting", {}},             // neither loss nor recovery
      {"online", {cloud_back}},     // recovery
      {"polling", {}},              // no loss in between
      {"unauthorized", {}},         // loss
      {"polling", {cloud_back}},    // recovery by polling
      {"loss", {service_stopped}},  // link lost
      {"offline", {}},              // and the cloud too: still one notice when it comes back
      {"link", {link_back}},        // whichever recovery comes first takes the flag
      {"online", {}},
      {"loss", {}},           // within 600 s of the last "service" notice
      {"link", {link_back}},  // the recovery itself is not throttled
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    shell_.clear();
    const std::string what = steps[i].what;
    if (what == "link") {
      notifier_.on_link(shell_);
    } else if (what == "loss") {
      notifier_.on_loss(shell_);
    } else {
      notifier_.on_event(shell_, "status.changed", json{{"state", what}});
    }
    EXPECT_EQ(shown(), steps[i].notices) << "step " << i << " " << what;
  }
  // 600 s after the one shown service notice, a loss is announced again.
  clock_->advance(seconds(600));
  shell_.clear();
  notifier_.on_loss(shell_);
  EXPECT_EQ(shown(), std::vector<std::string>{service_stopped});
}

// After a real "offline", states that are not strings, are missing, or differ in case leave the
// down flag set and show nothing.
TEST_F(NotifierTest, StatusWithoutATextStateDoesNothing) {
  notifier_.on_event(shell_, "status.changed", json{{"state", "offline"}});
  for (const char* data : {R"({"state":5})", "{}", "null", R"({"state":"ONLINE"})"}) {
    notifier_.on_event(shell_, "status.changed", json::parse(data));
    EXPECT_TRUE(notifier_.down()) << data;
  }
  EXPECT_TRUE(shown().empty());
}

// Builds the printers.changed payload, an object whose "printers" holds one entry per name and
// state pair.
json printers(std::initializer_list<std::pair<const char*, const char*>> list) {
  json arr = json::array();
  for (const auto& [name, state] : list)
    arr.push_back(json{{"system_name", name}, {"state", state}});
  return json{{"printers", arr}};
}

// Seeded states are the baseline. A notice fires only when a printer whose last known state was
// fine enters error or offline, and each printer's notices are throttled for 600 s. In the last
// pair, C and B both leave idle, so both are announced in list order.
TEST_F(NotifierTest, PrinterChangesNotifyOnlyOnTheWayIntoTrouble) {
  notifier_.seed_printer_states(printers({{"A", "idle"}, {"B", "error"}})["printers"]);
  struct Step {
    json event;
    int advance_s;
    std::vector<std::string> notices;
  };
  const std::string body = "Confira cabo, papel e energia, depois imprima um teste.";
  const std::vector<Step> steps = {
      // B was seeded in error; C is new in error: neither was fine before.
      {printers({{"B", "error"}, {"C", "error"}}), 0, {}},
      {printers({{"A", "error"}}), 0, {"notify A com erro | " + body}},
      {printers({{"A", "offline"}}), 0, {}},  // error to offline
      {printers({{"A", "idle"}}), 0, {}},
      {printers({{"A", "error"}}), 0, {}},  // again within 600 s of the last notice
      {printers({{"A", "printing"}}), 0, {}},
      {printers({{"A", "offline"}}), 600, {"notify A offline | " + body}},
      {printers({{"C", "idle"}, {"B", "idle"}}), 0, {}},
      {printers({{"C", "error"}, {"B", "offline"}}),
       0,
       {"notify C com erro | " + body, "notify B offline | " + body}},
      {printers({{"D", "Idle"}}), 0, {}},
      {printers({{"D", "ERROR"}}), 0, {}},  // states compare exactly
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    shell_.clear();
    clock_->advance(seconds(steps[i].advance_s));
    notifier_.on_event(shell_, "printers.changed", steps[i].event);
    EXPECT_EQ(shown(), steps[i].notices) << "step " << i;
  }
}

// Entries without a string name and a string state are skipped when seeding and when handling
// events, and so is a "printers" value that is not an array.
TEST_F(NotifierTest, MalformedPrinterDataIsSkipped) {
  notifier_.seed_printer_states({json{{"system_name", "A"}, {"state", "idle"}},
                                 json{{"system_name", 5}, {"state", "idle"}}, json("x"),
                                 json{{"system_name", "B"}}});
  for (const char* data :
       {R"({"printers":{"A":"error"}})", "{}", "[]",
        R"({"printers":[{"system_name":"A","state":7},{"state":"error"},null]})"}) {
    notifier_.on_event(shell_, "printers.changed", json::parse(data));
  }
  EXPECT_TRUE(shown().empty());
  notifier_.on_event(shell_, "printers.changed", printers({{"A", "error"}, {"B", "error"}}));
  // Only A's seed entry was valid, so only A counts as going from fine into error.
  EXPECT_EQ(shown().size(), 1u);  // A was remembered idle; B never had a state
}

}  // namespace
}  // namespace ovra::desktop
