// Which methods need rights, decided here method by method apart from the method table: a
// method added to the table without a line here fails, and so does one whose rights disagree.

#include <gtest/gtest.h>

#include <map>
#include <string_view>

#include "ovra/ipc_methods/methods.hpp"
#include "ovra/presentation/ipc/protocol.hpp"

namespace ovra::presentation::ipc {
namespace {

TEST(MethodTable, EveryMethodThatChangesWhatTheStationKeepsNeedsRightsAndNoOtherDoes) {
  // true: changes the station's queue, pause, settings, update deferral, CUPS queues, or its
  // jobs or pairing in the account.
  const std::map<std::string_view, bool> changes = {
      {"version", false},
      {"status", false},
      {"printers.list", false},
      {"printers.rescan", false},  // reads the printers again
      {"printers.test", false},    // a page on a printer; nothing kept
      {"printers.scan_network", false},
      {"printers.install", true},  // a CUPS queue, and the configured entry leaves the file
      {"queue.list", false},
      {"queue.discard", true},
      {"queue.retry", true},  // the job's next attempt
      {"pause", true},
      {"resume", true},
      {"history.list", false},
      {"history.reprint", true},  // a new job in the account
      {"doctor.run", false},
      {"reconnect", false},  // a new connection, same station
      {"config.get", false},
      {"config.set", true},
      {"logs.tail", false},
      {"update.defer", true},
      {"station.disconnect", true},
      {"events.subscribe", false},
  };
  for (const auto& method : ipc_methods::kMethods) {
    SCOPED_TRACE(method.name);
    const auto it = changes.find(method.name);
    if (it == changes.end()) {
      ADD_FAILURE() << "a new method: say here whether it changes what the station keeps";
      continue;
    }
    EXPECT_EQ(is_privileged_method(method.name), it->second);
  }
  EXPECT_EQ(changes.size(), ipc_methods::kMethods.size()) << "a method here left the table";
  // An unknown name is answered as unknown, with or without rights.
  EXPECT_FALSE(is_privileged_method("no.such"));
  EXPECT_FALSE(is_privileged_method(""));
}

}  // namespace
}  // namespace ovra::presentation::ipc
