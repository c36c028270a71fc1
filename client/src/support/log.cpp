/*
 * Routes each log record to the console logger and to the live captures, each behind its own
 * filter. One process-wide state holds the console settings and the list of captures, and its
 * mutex is held for the whole of a write, so every destination sees records in the same order.
 * Directive text is parsed once into a filter, which then answers for each record by longest
 * matching prefix. Where both locks are needed, the global one is taken before a capture's own.
 */
#include "support/log.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "text/ascii.hpp"

namespace ostrel::log {

std::string_view level_name(Level l) {
  switch (l) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "?";
}

namespace {

// The result is a view into s and lives no longer than the text behind it; an all-blank s gives an
// empty view.
std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// False when `s` is not a level name; `out` empty for "off".
bool parse_level(std::string_view s, std::optional<Level>& out) {
  static constexpr std::pair<std::string_view, Level> names[] = {
      {"error", Level::error}, {"warn", Level::warn},   {"info", Level::info},
      {"debug", Level::debug}, {"trace", Level::trace},
  };
  for (auto& [name, lvl] : names) {
    if (ascii_iequals(s, name)) {
      out = lvl;
      return true;
    }
  }
  // Reached for "off" and for unknown words alike: out is emptied in both cases, so the return
  // value alone tells them apart.
  out.reset();
  return ascii_iequals(s, "off");
}

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::error: return spdlog::level::err;
    case Level::warn: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
    case Level::trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// The level as five right-aligned characters ("ERROR", " WARN", " INFO", ...).
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view s;
    switch (msg.level) {
      case spdlog::level::err: s = "ERROR"; break;
      case spdlog::level::warn: s = " WARN"; break;
      case spdlog::level::info: s = " INFO"; break;
      case spdlog::level::debug: s = "DEBUG"; break;
      // to_spdlog yields five levels only, so trace is the one that lands here.
      default: s = "TRACE"; break;
    }
    dest.append(s.data(), s.data() + s.size());
  }
  // spdlog clones custom flags when it compiles a pattern or copies a formatter, so the flag must
  // be able to duplicate itself.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

}  // namespace

struct Capture::Impl {
  Filter filter;
  // Guards records only. The filter is set before the capture is registered and not changed
  // afterwards, so it is read without this lock.
  mutable std::mutex m;
  std::vector<Record> records;
};

namespace {

struct Global {
  std::mutex m;
  bool console = false;
  Filter filter;
  std::shared_ptr<spdlog::logger> logger;
  // Not owned: a Capture adds its Impl when built and removes it before deleting it, both under m.
  std::vector<Capture::Impl*> captures;
};

Global& global() {
  static Global* g = new Global();  // never destroyed: usable from any static destructor
  return *g;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f;
  while (true) {
    // Without a comma left, substr(0, npos) takes the whole remainder and the loop ends after it.
    // Blank pieces are skipped: "info,,warn" gives two directives, an empty text none.
    auto comma = directives.find(',');
    std::string_view piece = trim(directives.substr(0, comma));
    if (!piece.empty()) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        std::optional<Level> lvl;
        if (!parse_level(piece, lvl)) return std::nullopt;
        // An empty target is a prefix of every target, with length 0, so any longer match beats
        // it.
        f.directives_.push_back({"", lvl});
      } else {
        std::string_view target = trim(piece.substr(0, eq));
        std::optional<Level> lvl;
        if (target.empty() || !parse_level(trim(piece.substr(eq + 1)), lvl)) return std::nullopt;
        // A blank or bracket inside a target invalidates the whole list, not just this directive.
        for (char c : target) {
          if (c == ' ' || c == '\t' || c == '[' || c == ']' || c == '{' || c == '}') return std::nullopt;
        }
        f.directives_.push_back({std::string(target), lvl});
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  return f;
}

Filter Filter::from_env_value(std::optional<std::string_view> value) {
  if (value) {
    if (auto f = parse(*value)) return *f;
  }
  // "info" always parses, so the dereference holds. A value that is set but empty has already been
  // returned above, as a filter without directives.
  return *parse("info");
}

bool Filter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // The >= lets the later of two equally long targets win. With "info,ostrel_client=warn", a
    // record of "ostrel_client::engine" matches lengths 0 and 13; the second decides, so info (3)
    // is refused against warn (2). The match is by characters and ignores "::" boundaries.
    if (target.substr(0, d.target.size()) == d.target && (!best || d.target.size() >= best->target.size())) {
      best = &d;
    }
  }
  return best && best->max && level <= *best->max;
}

void init(Filter filter, bool color) {
  auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(color ? spdlog::color_mode::always
                                                                          : spdlog::color_mode::never);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag is added before set_pattern, which compiles the pattern with the flags known by then.
  // %^ and %$ enclose the coloured part, here the level alone.
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("ostrel", std::move(sink));
  // spdlog's own default level would drop debug and trace; the filtering is left to write().
  // Flushing from trace up pushes out each line as it is logged.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);

  auto& g = global();
  // Sink and logger are built before the lock is taken, and the three fields change together under
  // it, so a concurrent write sees the old settings or the new ones, never a mix.
  std::lock_guard lk(g.m);
  g.filter = std::move(filter);
  g.logger = std::move(logger);
  g.console = true;
}

void init_from_env() {
  const char* v = std::getenv("OSTREL_LOG");
  const char* nc = std::getenv("NO_COLOR");
  bool color = !(nc && *nc);
  init(Filter::from_env_value(v ? std::optional<std::string_view>(v) : std::nullopt), color);
}

bool enabled(std::string_view target, Level level) {
  auto& g = global();
  std::lock_guard lk(g.m);
  if (g.console && g.filter.enabled(target, level)) return true;
  // A record the console refuses may still be wanted by a capture; log() skips the formatting only
  // when nobody wants it.
  for (auto* c : g.captures) {
    if (c->filter.enabled(target, level)) return true;
  }
  return false;
}

void write(Level level, std::string_view target, std::string_view message) {
  auto& g = global();
  std::lock_guard lk(g.m);
  // The filters are asked again because enabled() tells only that some destination wants the
  // record, and because settings may change between the two calls.
  if (g.console && g.filter.enabled(target, level)) {
    // The message goes in as an argument, so braces inside it are not read as format fields.
    g.logger->log(to_spdlog(level), "{}: {}", target, message);
  }
  for (auto* c : g.captures) {
    if (c->filter.enabled(target, level)) {
      std::lock_guard cl(c->m);
      c->records.push_back({level, std::string(target), std::string(message)});
    }
  }
}

Capture::Capture(std::string_view directives) : impl_(new Impl()) {
  auto f = Filter::parse(directives);
  // Directives that cannot be parsed make the capture take everything, unlike the console's
  // fallback to "info".
  impl_->filter = f ? *f : *Filter::parse("trace");
  auto& g = global();
  std::lock_guard lk(g.m);
  g.captures.push_back(impl_);
}

Capture::~Capture() {
  {
    auto& g = global();
    std::lock_guard lk(g.m);
    // Writers use the captures only while holding g.m, so once the pointer is erased under that
    // lock none can still reach impl_, and it can be deleted.
    std::erase(g.captures, impl_);
  }
  delete impl_;
}

std::vector<Capture::Record> Capture::records() const {
  std::lock_guard lk(impl_->m);
  return impl_->records;
}

std::vector<std::string> Capture::lines() const {
  std::vector<std::string> out;
  // records() returns a copy, so the formatting runs without holding the capture's lock.
  for (const auto& r : records()) out.push_back(fmt::format("{} {}: {}", level_name(r.level), r.target, r.message));
  return out;
}

std::vector<std::string> Capture::messages(std::optional<std::string_view> target) const {
  std::vector<std::string> out;
  for (const auto& r : records()) {
    if (!target || r.target == *target) out.push_back(r.message);
  }
  return out;
}

void Capture::clear() {
  std::lock_guard lk(impl_->m);
  impl_->records.clear();
}

}  // namespace ostrel::log
