// Keys pressed as a user presses them: through the X server (XTest), to the
// window that has the input focus. Apart from the tests' other headers, since
// Xlib's macros clash with the project's names.
#pragma once

#include <string>
#include <vector>

namespace gtk_test {

// Presses and releases each key in turn, named as X names its key symbols
// ("a", "space", "Tab", "Return"); false when the display cannot be reached
// or a key is unknown.
bool press_keys(const std::vector<std::string>& keys);

}  // namespace gtk_test
