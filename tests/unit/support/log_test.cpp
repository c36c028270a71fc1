#include "support/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace ostrel::log {
namespace {

struct Case {
  const char* name;
  std::optional<std::string> value;  // nullopt: variable unset
  // Expected for: engine debug, engine info, remember info, remember warn, other error.
  std::vector<bool> expect;
};

TEST(LogFilter, DirectiveTable) {
  const char* engine = "ostrel_client::engine";
  const char* remember = "ostrel_desktop_lib::remember";
  const char* other = "ostrel_desktop_lib";
  const std::vector<Case> cases = {
      {"unset gives info", std::nullopt, {false, true, true, true, true}},
      {"a level", "debug", {true, true, true, true, true}},
      {"level names ignore case", "DEBUG", {true, true, true, true, true}},
      {"only errors", "error", {false, false, false, false, true}},
      {"target and default", "ostrel_client::engine=debug,warn", {true, true, false, true, true}},
      {"target prefix", "ostrel_client=debug", {true, true, false, false, false}},
      {"longest prefix wins whatever the order", "ostrel_desktop_lib::remember=off,ostrel_desktop_lib=info",
       {false, false, false, false, true}},
      {"target alone, nothing else", "ostrel_client::engine=info", {false, true, false, false, false}},
      {"off", "off", {false, false, false, false, false}},
      {"empty lets nothing through", "", {false, false, false, false, false}},
      {"one invalid directive discards all", "debug,verbose", {false, true, true, true, true}},
      {"invalid level of a target", "ostrel_client::engine=loud", {false, true, true, true, true}},
      {"a bare target is not a directive", "ostrel_client", {false, true, true, true, true}},
      {"empty target", "=debug", {false, true, true, true, true}},
      {"trailing comma is ignored", "warn,", {false, false, false, true, true}},
  };
  for (const auto& c : cases) {
    Filter f = Filter::from_env_value(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    std::vector<bool> got = {f.enabled(engine, Level::debug), f.enabled(engine, Level::info),
                             f.enabled(remember, Level::info), f.enabled(remember, Level::warn),
                             f.enabled(other, Level::error)};
    EXPECT_EQ(got, c.expect) << c.name;
  }
}

TEST(LogFilter, ParseReportsInvalidDirectives) {
  EXPECT_FALSE(Filter::parse("info,nope").has_value());
  ASSERT_TRUE(Filter::parse("").has_value());
  EXPECT_TRUE(Filter::parse("")->directives().empty());
  auto f = Filter::parse("a::b=trace, info");
  ASSERT_TRUE(f);
  ASSERT_EQ(f->directives().size(), 2u);
  EXPECT_EQ(f->directives()[0].target, "a::b");
  EXPECT_EQ(f->directives()[0].max, Level::trace);
  EXPECT_EQ(f->directives()[1].target, "");
}

TEST(LogCapture, CollectsExactLinesThroughItsOwnFilter) {
  Capture all;
  Capture engine_only("ostrel_client::engine=info");
  info("ostrel_client::engine", "synchro de {} ⇄ /{} (passage complet toutes les {} s)", "C:\\Users\\a", "Docs", 300);
  debug("ostrel_client::engine", "détail {}", 1);
  warn("ostrel_desktop_lib", "session refusée par le serveur : reconnexion nécessaire");
  EXPECT_EQ(all.lines(), (std::vector<std::string>{
                             "INFO ostrel_client::engine: synchro de C:\\Users\\a ⇄ /Docs (passage complet toutes les 300 s)",
                             "DEBUG ostrel_client::engine: détail 1",
                             "WARN ostrel_desktop_lib: session refusée par le serveur : reconnexion nécessaire",
                         }));
  EXPECT_EQ(engine_only.messages(),
            (std::vector<std::string>{"synchro de C:\\Users\\a ⇄ /Docs (passage complet toutes les 300 s)"}));
  EXPECT_EQ(all.messages("ostrel_desktop_lib").size(), 1u);
  EXPECT_TRUE(enabled("anything", Level::trace));  // the "trace" capture wants it
  all.clear();
  EXPECT_TRUE(all.records().empty());
}

std::string console_output(const char* ostrel_log, const char* no_color) {
  if (ostrel_log) setenv("OSTREL_LOG", ostrel_log, 1); else unsetenv("OSTREL_LOG");
  if (no_color) setenv("NO_COLOR", no_color, 1); else unsetenv("NO_COLOR");
  init_from_env();
  testing::internal::CaptureStdout();
  info("ostrel_client::engine", "arrêt propre signalé au serveur");
  debug("ostrel_client::engine", "caché");
  std::string out = testing::internal::GetCapturedStdout();
  init(Filter(), false);  // console silent again for the other tests
  return out;
}

TEST(LogConsole, LineLayoutFilterAndColours) {
  std::string plain = console_output(nullptr, "1");
  EXPECT_TRUE(std::regex_match(
      plain, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO ostrel_client::engine: arrêt propre signalé au serveur\n)")))
      << plain;
  std::string coloured = console_output(nullptr, "");  // set but empty: colours stay on
  EXPECT_NE(coloured.find("\x1b["), std::string::npos) << coloured;
  EXPECT_NE(coloured.find("ostrel_client::engine: arrêt propre signalé au serveur"), std::string::npos);
  std::string debug_too = console_output("debug", "1");
  EXPECT_NE(debug_too.find("DEBUG ostrel_client::engine: caché"), std::string::npos) << debug_too;
  EXPECT_EQ(console_output("", "1"), "");
  unsetenv("OSTREL_LOG");
  unsetenv("NO_COLOR");
}

}  // namespace
}  // namespace ostrel::log
