/*
 * Presses keys and probes global grabs on an X connection of its own, through the XTest extension
 * when the server has it. Key names are turned into keycodes through their keysyms.
 * control_shift_taken installs a temporary X error handler that sets a file-level flag on
 * BadAccess, and syncs around the grab so the refusal is seen before the flag is read.
 */
#include "keyboard_helper.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <ranges>

namespace ovra::desktop::gtk::testing {

namespace {

// Cleared before each grab attempt and set only by record_refusal while it is the installed
// handler.
bool g_refused = false;

// Returning 0 lets every X error pass without ending the process; only BadAccess, the server
// refusing a grab another client holds, is recorded.
int record_refusal(Display*, XErrorEvent* error) {
  if (error->error_code == BadAccess) g_refused = true;
  return 0;
}

}  // namespace

struct TestKeyboard::State {
  Display* display = nullptr;
  bool xtest = false;

  // A name that is no keysym, or a keysym on no key of this keyboard, gives keycode 0.
  KeyCode code(const std::string& key) const {
    return XKeysymToKeycode(display, XStringToKeysym(key.c_str()));
  }
};

TestKeyboard::TestKeyboard() : state_(std::make_unique<State>()) {
  state_->display = XOpenDisplay(nullptr);
  int event = 0;
  int error = 0;
  int major = 0;
  int minor = 0;
  state_->xtest = state_->display != nullptr &&
                  XTestQueryExtension(state_->display, &event, &error, &major, &minor) != 0;
}

TestKeyboard::~TestKeyboard() {
  if (state_->display != nullptr) XCloseDisplay(state_->display);
}

bool TestKeyboard::usable() const { return state_->xtest; }

bool TestKeyboard::control_shift_taken(const std::string& key) {
  Display* d = state_->display;
  const Window root = DefaultRootWindow(d);
  const KeyCode code = state_->code(key);
  // Errors from earlier requests arrive now, before the flag is cleared, so they cannot pass for
  // this grab's refusal.
  XSync(d, False);
  g_refused = false;
  auto* previous = XSetErrorHandler(record_refusal);
  XGrabKey(d, code, ControlMask | ShiftMask, root, False, GrabModeAsync, GrabModeAsync);
  // Waits for the grab's reply, so any BadAccess has reached the handler before the flag is read.
  XSync(d, False);
  const bool refused = g_refused;
  if (!refused) XUngrabKey(d, code, ControlMask | ShiftMask, root);
  // Lets an error from the ungrab reach our handler rather than the previous one.
  XSync(d, False);
  XSetErrorHandler(previous);
  return refused;
}

void TestKeyboard::press(const std::vector<std::string>& modifiers, const std::string& key) {
  Display* d = state_->display;
  for (const auto& m : modifiers) XTestFakeKeyEvent(d, state_->code(m), True, CurrentTime);
  XTestFakeKeyEvent(d, state_->code(key), True, CurrentTime);
  XTestFakeKeyEvent(d, state_->code(key), False, CurrentTime);
  for (const auto& m : std::views::reverse(modifiers)) {
    XTestFakeKeyEvent(d, state_->code(m), False, CurrentTime);
  }
  // Sends the fake events and waits until the server has handled them.
  XSync(d, False);
}

}  // namespace ovra::desktop::gtk::testing
