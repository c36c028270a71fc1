// Notification bodies for servers that read markup, and for those that may.
#include "platform/plugins.hpp"

#include <algorithm>

namespace ostrel::shell {

// A single pass over the input, so the ampersands it writes are not escaped again; text escaped
// before the call would be.
std::string escape_notification_markup(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (char c : body) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string notification_body(std::string_view body, const std::optional<std::vector<std::string>>& server_caps) {
  // With no capability list the body is escaped. A known list lacking "body-markup", even an empty
  // one, gets the body unchanged.
  const bool plain_text_server =
      server_caps && std::find(server_caps->begin(), server_caps->end(), "body-markup") == server_caps->end();
  return plain_text_server ? std::string(body) : escape_notification_markup(body);
}

}  // namespace ostrel::shell
