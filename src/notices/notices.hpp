// The notices loop: every 20 seconds (from the end of one pass to the start of
// the next) the signed-in server is asked for its open question about this
// device, kept in Host's `pending_question`, and for new notifications, shown
// as desktop notifications. The newest notification id seen is remembered per
// server instance in notices.json (`NoticeMarks`).
//
// A pass keeps nothing in memory: it reads client.json and notices.json
// afresh. Failures are never shown: the device list's silently, the client's
// and the notification list's as a debug log line. The first non-empty list
// of an instance only records its mark; from then on unread notifications
// newer than the mark are shown, the last of the list first, at most five,
// then one summary line for the rest.
//
// notices.json: one compact object, keys in ascending byte order, each an
// instance id with an integer mark (signed 64-bit); other keys and values are
// written back as they were read. Written straight over the old file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/device_records.hpp"
#include "src/lib/host.hpp"

namespace ostrel::desktop {

// One pass (steps 1 to 11), without the pause.
Task<void> notices_pass(AppHandle app);
// The pause between passes: 20 seconds on the application's clock.
Task<void> notices_pause(AppHandle app);
// Passes and pauses, forever.
Task<void> notices_loop(AppHandle app);

inline constexpr std::chrono::seconds kNoticesPeriod{20};

// The question of this device in a device list: the first entry whose id is
// `device_id` and whose question is exactly "ask".
std::optional<DeviceQuestion> device_question_in(const std::vector<DeviceInfo>& devices,
                                                 const std::string& device_id);

// NoticeMarks: the mark of one instance in the text of notices.json (none for
// anything but an integer within the signed 64-bit range under that key), and
// the text to write with that instance's mark replaced.
std::optional<std::int64_t> notice_mark(std::string_view notices_json, const std::string& instance_id);
std::string with_notice_mark(std::optional<std::string_view> notices_json, const std::string& instance_id,
                             std::int64_t mark);

// The notifications a pass shows for a list, given the mark found: none
// without mark; else the unread ones last first, five at most, then the
// summary (title, body).
struct Toast {
  std::string title, body;
  friend bool operator==(const Toast&, const Toast&) = default;
};
std::vector<Toast> toasts_for(const std::vector<Notification>& list, bool had_mark);

}  // namespace ostrel::desktop
