#pragma once

// Keys pressed on the test display as if typed (through the XTest extension), on a connection of
// the test's own.

#include <memory>
#include <string>
#include <vector>

namespace ovra::desktop::gtk::testing {

class TestKeyboard {
 public:
  TestKeyboard();
  ~TestKeyboard();
  TestKeyboard(const TestKeyboard&) = delete;
  TestKeyboard& operator=(const TestKeyboard&) = delete;

  // False without the display or its XTest extension.
  [[nodiscard]] bool usable() const;
  // Whether another client holds a global grab of `key` with Control and Shift: our own grab of
  // it is then refused.
  [[nodiscard]] bool control_shift_taken(const std::string& key);
  // Presses the modifiers, then `key`, and lets them go in the reverse order.
  void press(const std::vector<std::string>& modifiers, const std::string& key);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ovra::desktop::gtk::testing
