// Reading of realtime change events.
#include "api/change_event.hpp"

#include "json/json.hpp"

namespace ostrel {

namespace {

constexpr json::FieldSpec kChangeFields[] = {
    {"path"},
    {"device_id", json::Presence::optional_in_object},
    {"notification", json::Presence::optional_in_object},
};
constexpr json::RecordSpec kChangeSpec{"ChangeEvent", kChangeFields};

}  // namespace

Result<ChangeEvent> deserialize_change_event(std::string_view text) {
  ChangeEvent ev;
  Status st = json::read_whole(text, [&](json::Reader& r) {
    return r.read_record(kChangeSpec, [&](std::size_t i) -> Status {
      switch (i) {
        case 0: return r.read_string(ev.path);
        case 1: return r.read_optional_string(ev.device_id);
        default: return deserialize_notification(r, ev.notification);
      }
    });
  });
  if (!st) return st.error();
  return ev;
}

}  // namespace ostrel
