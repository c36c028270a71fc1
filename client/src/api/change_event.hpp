// One frame of the server's realtime channel: which path changed, from which device, and
// possibly a notification. Read strictly (see entry.hpp); the array form has exactly the
// three values, and a notification present must be complete.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/device_records.hpp"
#include "support/error.hpp"

namespace ostrel {

struct ChangeEvent {
  std::string path;
  std::optional<std::string> device_id;
  std::optional<Notification> notification;

  friend bool operator==(const ChangeEvent&, const ChangeEvent&) = default;
};

// The text of one frame as a ChangeEvent.
Result<ChangeEvent> deserialize_change_event(std::string_view text);

}  // namespace ostrel
