/*
 * Turns key names into key codes and plays them over a display connection opened for each call.
 */
#include "x_keys.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace gtk_test {

bool press_keys(const std::vector<std::string>& keys) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  bool ok = true;
  for (const std::string& name : keys) {
    const KeySym sym = XStringToKeysym(name.c_str());
    // The code is also 0 for a valid symbol the keyboard mapping lacks.
    const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    if (code == 0) {
      ok = false;
      break;
    }
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
  }
  // Keys queued before an unknown name are still sent.
  XFlush(display);
  XCloseDisplay(display);
  return ok;
}

}  // namespace gtk_test
