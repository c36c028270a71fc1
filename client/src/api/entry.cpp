// Reading and writing of server tree entries.
#include "api/entry.hpp"

#include "json/json.hpp"

namespace ostrel {

namespace {

using json::Presence;

constexpr json::FieldSpec kEntryFields[] = {
    {"id"},
    {"path"},
    {"name"},
    {"is_dir"},
    {"size"},
    {"hash", Presence::optional_in_object},
    {"mtime"},
    {"version"},
    {"perms", Presence::optional_in_object},
    {"shared_by", Presence::optional_in_object},
    {"share_count", Presence::optional},
    {"modified_by", Presence::optional_in_object},
    {"origin_via", Presence::optional_in_object},
    {"origin_device", Presence::optional_in_object},
};
constexpr json::RecordSpec kEntrySpec{"Entry", kEntryFields};

}  // namespace

Status deserialize_entry(json::Reader& r, Entry& e) {
  e = Entry{};
  return r.read_record(kEntrySpec, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: return r.read_string(e.id);
      case 1: return r.read_string(e.path);
      case 2: return r.read_string(e.name);
      case 3: return r.read_bool(e.is_dir);
      case 4: return r.read_i64(e.size);
      case 5: return r.read_optional_string(e.hash);
      case 6: return r.read_i64(e.mtime);
      case 7: return r.read_i64(e.version);
      case 8: return r.read_optional_i64(e.perms);
      case 9: return r.read_optional_string(e.shared_by);
      case 10: return r.read_i64(e.share_count);
      case 11: return r.read_optional_string(e.modified_by);
      case 12: return r.read_optional_string(e.origin_via);
      default: return r.read_optional_string(e.origin_device);
    }
  });
}

Result<std::vector<Entry>> deserialize_entries(std::string_view body) {
  std::vector<Entry> out;
  Status st = json::read_whole(body, [&](json::Reader& r) {
    return r.read_array([&]() -> Status {
      Entry e;
      if (Status s = deserialize_entry(r, e); !s) return s;
      out.push_back(std::move(e));
      return {};
    });
  });
  if (!st) return st.error();
  return out;
}

Result<Entry> deserialize_entry_body(std::string_view body) {
  Entry e;
  Status st = json::read_whole(body, [&](json::Reader& r) { return deserialize_entry(r, e); });
  if (!st) return st.error();
  return e;
}

void serialize_entry(const Entry& e, json::Writer& w) {
  w.begin_object();
  w.key("id").string(e.id);
  w.key("path").string(e.path);
  w.key("name").string(e.name);
  w.key("is_dir").boolean(e.is_dir);
  w.key("size").i64(e.size);
  w.key("hash").optional_string(e.hash);
  w.key("mtime").i64(e.mtime);
  w.key("version").i64(e.version);
  w.key("perms").optional_i64(e.perms);
  w.key("shared_by").optional_string(e.shared_by);
  w.key("share_count").i64(e.share_count);
  w.key("modified_by").optional_string(e.modified_by);
  w.key("origin_via").optional_string(e.origin_via);
  w.key("origin_device").optional_string(e.origin_device);
  w.end_object();
}

std::string entry_to_json(const Entry& e) {
  json::Writer w;
  serialize_entry(e, w);
  return std::move(w).take();
}

}  // namespace ostrel
