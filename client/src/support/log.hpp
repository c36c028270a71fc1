// Logging: levelled records carrying a target (the module that logs, such as
// "ostrel_client::engine") and a message, filtered by directives read from the
// environment, written one line per record to the standard output.
//
// The filter variable is OSTREL_LOG: a list of directives separated by ",", each a
// level (error, warn, info, debug, trace, off) or "target=level", where target is a
// prefix of the records' targets. For a record, the directive with the longest
// target prefix that matches decides (a bare level matches every target; among
// equal ones the last wins); a record no directive matches is dropped. Unset, or
// with any directive that cannot be parsed: the single directive "info". Set but
// empty: no directive, nothing is written. NO_COLOR set to a non-empty value turns
// the colour sequences off.
//
// A line: "2026-12-16T06:12:52.123456Z  INFO ostrel_client::engine: message" (UTC).
// Until init() or init_from_env() runs, nothing is written to the console; captures
// (for tests) work at any time.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::log {

enum class Level { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level l);

class Filter {
 public:
  struct Directive {
    std::string target;             // empty: every target
    std::optional<Level> max;       // most verbose level let through; none: off
  };

  // Lets nothing through.
  Filter() = default;
  // The rules above; `value` is the variable's content, nullopt when unset.
  static Filter from_env_value(std::optional<std::string_view> value);
  // Parses a list of directives; nullopt when one of them is invalid.
  static std::optional<Filter> parse(std::string_view directives);

  bool enabled(std::string_view target, Level level) const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// Installs the console logger with the filter from OSTREL_LOG and colours unless
// NO_COLOR is set to a non-empty value. May be called again (replaces the settings).
void init_from_env();
void init(Filter filter, bool color);

// Whether a record of this target and level would be written or captured.
bool enabled(std::string_view target, Level level);

// Writes one record (no filtering beyond enabled()).
void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> f, A&&... args) {
  if (enabled(target, level)) write(level, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::error, target, f, std::forward<A>(args)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::warn, target, f, std::forward<A>(args)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::info, target, f, std::forward<A>(args)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::debug, target, f, std::forward<A>(args)...);
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... args) {
  log(Level::trace, target, f, std::forward<A>(args)...);
}

// Collects the records that its own filter lets through, from every thread, while
// it lives (independently of the console filter). For tests:
//     log::Capture cap;            // "trace": everything
//     ...;
//     EXPECT_EQ(cap.lines(), (std::vector<std::string>{"INFO ostrel_client::engine: arrêt propre signalé au serveur"}));
class Capture {
 public:
  struct Record {
    Level level;
    std::string target;
    std::string message;
  };

  explicit Capture(std::string_view directives = "trace");
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // "LEVEL target: message" per record, in order.
  std::vector<std::string> lines() const;
  // Messages only, optionally of one target.
  std::vector<std::string> messages(std::optional<std::string_view> target = std::nullopt) const;
  void clear();

  struct Impl;

 private:
  Impl* impl_;
};

}  // namespace ostrel::log
