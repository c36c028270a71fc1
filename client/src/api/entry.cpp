// Reading and writing of server tree entries.
#include "api/entry.hpp"

#include "json/json.hpp"
#include "json/record.hpp"

namespace ostrel {

namespace {

using json::Presence;

constexpr json::Record kEntryRecord{"Entry", {
    json::member<&Entry::id>("id"),
    json::member<&Entry::path>("path"),
    json::member<&Entry::name>("name"),
    json::member<&Entry::is_dir>("is_dir"),
    json::member<&Entry::size>("size"),
    json::member<&Entry::hash>("hash", Presence::optional_in_object),
    json::member<&Entry::mtime>("mtime"),
    json::member<&Entry::version>("version"),
    json::member<&Entry::perms>("perms", Presence::optional_in_object),
    json::member<&Entry::shared_by>("shared_by", Presence::optional_in_object),
    json::member<&Entry::share_count>("share_count", Presence::optional),
    json::member<&Entry::modified_by>("modified_by", Presence::optional_in_object),
    json::member<&Entry::origin_via>("origin_via", Presence::optional_in_object),
    json::member<&Entry::origin_device>("origin_device", Presence::optional_in_object),
}};

}  // namespace

Status deserialize_entry(json::Reader& r, Entry& e) {
  e = Entry{};
  return kEntryRecord.read(r, e);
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

Status read_entries(std::vector<std::string>& blocks, const std::function<void(Entry&)>& each) {
  std::size_t next = 0;
  json::Reader r([&]() -> Result<std::string_view> {
    // The reader is done with the block it had: it goes now.
    if (next > 0) std::string().swap(blocks[next - 1]);
    while (next < blocks.size() && blocks[next].empty()) ++next;
    if (next == blocks.size()) return std::string_view();
    return std::string_view(blocks[next++]);
  });
  Entry e;
  if (Status st = r.read_array([&]() -> Status {
        if (Status s = deserialize_entry(r, e); !s) return s;
        each(e);
        return {};
      });
      !st) {
    return st;
  }
  return r.finish();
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
