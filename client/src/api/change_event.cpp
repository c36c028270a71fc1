// Reading of realtime change events.
#include "api/change_event.hpp"

#include "json/json.hpp"
#include "json/record.hpp"

namespace ostrel {

namespace {

using json::Presence;

// An object may omit `device_id` and `notification`; `ev` then keeps its initial values for them.
// A notification that is present is read by its own function straight into the event.
constexpr json::Record kChangeRecord{"ChangeEvent", {
    json::member<&ChangeEvent::path>("path"),
    json::member<&ChangeEvent::device_id>("device_id", Presence::optional_in_object),
    json::custom<ChangeEvent>("notification", Presence::optional_in_object,
                              [](json::Reader& r, ChangeEvent& ev) { return deserialize_notification(r, ev.notification); }),
}};

}  // namespace

Result<ChangeEvent> deserialize_change_event(std::string_view text) {
  ChangeEvent ev;
  Status st = json::read_whole(text, [&](json::Reader& r) {
    return kChangeRecord.read(r, ev);
  });
  // An event that fails partway is dropped whole, and the caller gets only the error.
  if (!st) return st.error();
  return ev;
}

}  // namespace ostrel
