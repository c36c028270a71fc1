// The vocabulary of exclusion patterns shared by the configuration, the
// settings view and the mirror listing: the 19 default patterns, in their fixed
// order, and the French label shown for any pattern.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// A fresh list of the 19 default patterns, in table order; the caller owns it.
std::vector<std::string> default_excludes();

// The label of a pattern: the preset label of one of the 19 defaults (after
// trimming white space, exact case), "Fichiers .ext" for any other "*.ext",
// else "Règle personnelle".
std::string exclude_label(std::string_view pattern);

}  // namespace ostrel
