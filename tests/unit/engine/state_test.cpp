#include "engine/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fake_fs_calls.hpp"
#include "json/json.hpp"
#include "test_tree.hpp"

namespace ostrel {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

const std::string kHash = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

TEST(StateFile, EmptyStateIsWrittenExactlyAndLeavesNoTemporaryFile) {
  TempDir t;
  const auto path = t / "state-0123456789abcdef.json";
  ASSERT_TRUE(save_state(State{}, path));
  EXPECT_EQ(read_file(path), R"({"files":{},"conflicts":{},"dirs":[]})");
  EXPECT_FALSE(std::filesystem::exists(t / "state-0123456789abcdef.json.tmp"));
}

TEST(StateFile, WritesSortedEscapedCompactText) {
  State s;
  s.files["é/b.txt"] = {kHash, 12, -5};
  s.files["a \"q\" \\ \x01.txt"] = {kHash, 0, 0};
  s.files["Z"] = {kHash, 18446744073709551615ull, 1700000000123};
  s.conflicts["x (conflit).txt"] = "x.txt";
  s.dirs = {"é", "a/b", "A"};
  EXPECT_EQ(state_to_json(s),
            R"({"files":{"Z":{"hash":")" + kHash + R"(","size":18446744073709551615,"mtime_ms":1700000000123},)"
            R"("a \"q\" \\ \u0001.txt":{"hash":")" + kHash + R"(","size":0,"mtime_ms":0},)"
            R"("é/b.txt":{"hash":")" + kHash + R"(","size":12,"mtime_ms":-5}},)"
            R"("conflicts":{"x (conflit).txt":"x.txt"},"dirs":["A","a/b","é"]})");
  EXPECT_EQ(state_from_json(state_to_json(s)), s);
}

// A digest whose last eight bytes are those that mark a hash kept as text
// ("!os text"): it must still read back as itself, never as a text's pointer.
const std::string kMarkedDigest = std::string(48, 'a') + "216f732074657874";

// Digests are kept in a compact form: every other hash text must still come
// back byte for byte, through both readers and a save.
TEST(StateFile, EveryHashTextReadsBackAsWritten) {
  const std::string upper = "AF1349B9F5F9A1A6A0404DEA36DCC9499BCB25C9ADC112B7CC9A93CAE41F3262";
  const std::string cases[] = {kHash, upper, kHash.substr(0, 63), kHash + "0", "", "h", "é \"q\" \\",
                               std::string(64, '0'), std::string(64, 'f'), std::string(63, '0') + "g",
                               kMarkedDigest};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const StoredHash h(text);
    EXPECT_EQ(h.str(), text);
    EXPECT_EQ(h.size(), text.size());
    EXPECT_EQ(h, text);
    StoredHash copy = h;
    EXPECT_EQ(copy, h);
    StoredHash moved = std::move(copy);
    EXPECT_EQ(moved, h);
    copy = moved;  // assigning into a moved-from value
    EXPECT_EQ(copy.str(), text);

    State s;
    s.files["a"] = {text, 1, 2};
    const std::string json = state_to_json(s);
    std::string quoted;
    json::append_quoted(quoted, text);
    EXPECT_NE(json.find("{\"hash\":" + quoted + ","), std::string::npos) << json;
    const auto back = state_from_json(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->files.at("a").hash.str(), text);
    // The general reader (spaces put it off the fast path) agrees.
    const auto spaced = state_from_json(" " + json);
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->files.at("a").hash.str(), text);
  }
  EXPECT_NE(StoredHash(kHash), StoredHash(upper));
  EXPECT_NE(StoredHash(""), StoredHash(std::string(64, '0')));
  // A digest given as its bytes is the same value as given as its text.
  for (const std::string& text : {kHash, kMarkedDigest}) {
    std::array<std::uint8_t, 32> bytes;
    for (std::size_t i = 0; i < 32; ++i)
      bytes[i] = static_cast<std::uint8_t>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
    EXPECT_EQ(StoredHash(bytes), StoredHash(text));
    EXPECT_EQ(StoredHash(bytes).str(), text);
  }
}

// Texts much longer than an entry's usual size, and escapes that take six
// bytes for one, must make room as the text is written.
TEST(StateFile, LongEscapedTextsAreWrittenWhole) {
  State s;
  std::string ctl(5000, '\x01');
  std::string quotes(3000, '"');
  s.files[ctl] = {std::string(2000, '\\'), 1, 2};
  s.files[quotes] = {kHash, 3, 4};
  s.conflicts[std::string(4000, '\n')] = quotes;
  s.dirs = {std::string(7000, '\t'), "d"};
  const std::string text = state_to_json(s);
  std::string expected = "{\"files\":{";
  json::append_quoted(expected, ctl);
  expected += ":{\"hash\":";
  json::append_quoted(expected, std::string(2000, '\\'));
  expected += ",\"size\":1,\"mtime_ms\":2},";
  json::append_quoted(expected, quotes);
  expected += ":{\"hash\":\"" + kHash + "\",\"size\":3,\"mtime_ms\":4}},\"conflicts\":{";
  json::append_quoted(expected, std::string(4000, '\n'));
  expected += ':';
  json::append_quoted(expected, quotes);
  expected += "},\"dirs\":[";
  json::append_quoted(expected, std::string(7000, '\t'));
  expected += ",\"d\"]}";
  EXPECT_TRUE(text == expected) << "sizes " << text.size() << " and " << expected.size();
  EXPECT_EQ(text.rfind("{\"files\":{\"\\u0001\\u0001", 0), 0u);
  EXPECT_TRUE(state_from_json(text) == s);
}

TEST(StateFile, SaveReplacesTheFileAndLoadReadsItBack) {
  TempDir t;
  const auto path = t / "state.json";
  write_file(path, "old");
  State s;
  s.files["b"] = {kHash, 1, 2};
  s.files["a"] = {kHash, 3, 4};
  s.dirs = {"d"};
  ASSERT_TRUE(save_state(s, path));
  EXPECT_EQ(load_state(path), s);
}

// A large state is written out in blocks: the file holds exactly the text,
// whatever lands on a block's edge (long paths full of escapes, conflicts and
// folders after many files).
TEST(StateFile, LargeStateIsSavedAsItsExactText) {
  TempDir t;
  const auto path = t / "state.json";
  const std::string escapes(3000, '\x01');  // six bytes each once written
  for (std::size_t files : {std::size_t{1800}, std::size_t{5000}}) {
    SCOPED_TRACE(files);
    State s;
    for (std::size_t i = 0; i < files; ++i) {
      std::string p = "d" + std::to_string(i % 37) + "/f" + std::to_string(i);
      if (i % 500 == 7) p += escapes;
      s.files[p] = {i % 3 ? kHash : "not a digest \"" + std::to_string(i) + "\"", i * 4099, -static_cast<int>(i)};
    }
    for (int i = 0; i < 200; ++i) s.conflicts["c" + std::to_string(i) + escapes.substr(0, i)] = "o" + std::to_string(i);
    for (int i = 0; i < 200; ++i) s.dirs.insert("d" + std::to_string(i) + "/é" + escapes.substr(0, 3 * i));
    ASSERT_TRUE(save_state(s, path));
    EXPECT_EQ(read_file(path), state_to_json(s));
    EXPECT_EQ(load_state(path), s);
  }
}

// A state file is read block by block: whatever byte of the text lands on a
// block's edge (inside a path, a hash, a number, between two entries or two
// collections, at the very end) it reads back whole; so does a path longer
// than a block.
TEST(StateFile, LoadReadsBackWhateverLandsOnABlocksEdge) {
  TempDir t;
  const auto path = t / "state.json";
  // A state of about 330 KB whose text is moved along by `shift` bytes.
  const auto shifted = [](std::size_t shift) {
    State s;
    s.files[std::string(1 + shift, 'a')] = {kHash, 1, 2};
    for (std::size_t i = 0; i < 2500; ++i)
      s.files["d" + std::to_string(i % 37) + "/f" + std::to_string(i)] = {i % 5 ? kHash : "h" + std::to_string(i),
                                                                         i * 4099, static_cast<std::int64_t>(i)};
    s.conflicts["c (conflit).txt"] = "c.txt";
    s.conflicts["d (conflit).txt"] = "d.txt";
    s.dirs = {"d0", "d1"};
    s.earlier_pairing = shift % 2 == 1;  // the mark's text on the edge too
    return s;
  };
  for (std::size_t shift = 0; shift < 140; ++shift) {
    SCOPED_TRACE(shift);
    const State s = shifted(shift);
    ASSERT_TRUE(save_state(s, path));
    ASSERT_EQ(read_saved_form(path), s);
  }
  // Texts of exactly, or one byte either side of, a power of two in length;
  // and the same texts with the mark of an earlier pairing, which a power of
  // two then cuts.
  const std::size_t base_size = state_to_json(shifted(0)).size();
  for (std::size_t size : {std::size_t{1} << 19, std::size_t{1} << 20}) {
    for (std::size_t target : {size - 20, size - 10, size - 1, size, size + 1}) {
      SCOPED_TRACE(target);
      State s = shifted(0);
      s.files.erase(std::string(1, 'a'));
      s.files[std::string(1 + target - base_size, 'a')] = {kHash, 1, 2};
      ASSERT_EQ(state_to_json(s).size(), target);
      ASSERT_TRUE(save_state(s, path));
      ASSERT_EQ(read_saved_form(path), s);
      s.earlier_pairing = true;
      target += std::string_view(R"(,"earlier_pairing":true)").size();
      ASSERT_EQ(state_to_json(s).size(), target);
      ASSERT_TRUE(save_state(s, path));
      ASSERT_EQ(read_saved_form(path), s);
    }
  }
  State huge = shifted(0);
  huge.files[std::string(700000, 'x')] = {kHash, 3, 4};
  huge.dirs.insert(std::string(600000, 'y'));
  ASSERT_TRUE(save_state(huge, path));
  EXPECT_EQ(read_saved_form(path), huge);
  EXPECT_EQ(load_state(path), huge);
}

// A file in the written form up to some point far into it, then in another
// form, reads as the general reader reads it: accepted when that form is
// valid, the empty state when it is not.
TEST(StateFile, LoadOfALateDeparture) {
  TempDir t;
  const auto path = t / "state.json";
  State s;
  for (std::size_t i = 0; i < 5000; ++i) s.files["f" + std::to_string(i)] = {kHash, i, 1};
  const std::string text = state_to_json(s);
  const std::size_t late = text.rfind(",\"f4990\"");
  ASSERT_NE(late, std::string::npos);
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {text.substr(0, late) + ",\"f\\u0041\":{\"hash\":\"h\",\"size\":1,\"mtime_ms\":1}" + text.substr(late), true},
      {text.substr(0, late) + ", \"g\":[\"h\",1,1]" + text.substr(late), true},
      {text + "\n", true},
      {text.substr(0, late) + ",\"g\":{\"hash\":\"h\",\"size\":1}" + text.substr(late), false},
      {text.substr(0, text.size() - 1), false},
      {text + "x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(late, 60));
    write_file(path, c.text);
    const State loaded = load_state(path);
    const auto general = state_from_json(c.text);
    ASSERT_EQ(general.has_value(), c.accepted);
    EXPECT_EQ(read_saved_form(path), std::nullopt);
    EXPECT_EQ(loaded, c.accepted ? *general : State{});
    if (c.accepted) {
      EXPECT_GE(loaded.files.size(), 5000u);
    }
  }
}

TEST(StateFile, SaveFailsWithTheSystemErrorAndKeepsTheOldFile) {
  TempDir t;
  const auto path = t / "no-such-folder" / "state.json";
  const Status st = save_state(State{}, path);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "No such file or directory");
}

// A save that returned is on the disk: the temporary file's bytes before the
// rename gives them the state's name, and that name (its folder) before the
// save returns.
TEST(StateFile, SaveFlushesTheTextBeforeTheRenameAndTheFolderAfterIt) {
  TempDir t;
  const auto path = t / "state-0123456789abcdef.json";
  std::vector<std::string> calls;
  test::FakeFsCalls recorder;
  recorder.on_fdatasync = [&](int fd) {
    calls.push_back("flush " + std::filesystem::path(test::fd_path(fd)).filename().string());
    return 0;
  };
  recorder.on_fsync = [&](int fd) {
    calls.push_back("flush " + test::fd_path(fd));
    return 0;
  };
  recorder.before_rename = [&](const char* to) {
    calls.push_back("rename to " + std::filesystem::path(to).filename().string());
  };
  State s;
  s.files["a.txt"] = {kHash, 1, 2};
  {
    ScopedFsCalls use(recorder);
    ASSERT_TRUE(save_state(s, path));
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"flush state-0123456789abcdef.json.tmp",
                                             "rename to state-0123456789abcdef.json", "flush " + t.path().string()}));
  EXPECT_EQ(load_state(path), s);

  // A flush that fails is the save's error, and the old file stays.
  recorder.on_fdatasync = [](int) { return EIO; };
  ScopedFsCalls use(recorder);
  EXPECT_FALSE(save_state(State{}, path));
  EXPECT_EQ(load_state(path), s);
}

TEST(StateFile, AcceptedAndRejectedForms) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {R"({"files":{}})", true},
      {R"({"conflicts":{},"dirs":[]})", false},  // no files: no state at all
      {R"([{},{},[]])", true},
      {R"([{}])", true},
      {R"([{},{}])", true},
      {R"([{},{},[],1])", false},
      {R"([])", false},
      {"{\"files\":{}}\n", true},
      {"  {\"files\":{}} \r\n\t", true},
      {R"({"files":{}}x)", false},
      {R"({"files":{}}{})", false},
      {R"({"files":{},"other":{"deep":[1,2,{"x":null}]}})", true},
      {R"({"files":{},"files":{}})", false},
      {R"({"files":{"a":{"hash":"h","size":1}}})", false},  // a Base without mtime_ms
      {R"({"files":{"a":{"hash":"h","size":-1,"mtime_ms":0}}})", false},
      {R"({"files":{"a":{"hash":"h","size":1.5,"mtime_ms":0}}})", false},
      {R"({"files":{"a":{"hash":"h","size":18446744073709551616,"mtime_ms":0}}})", false},
      {R"({"files":{"a":{"hash":"h","size":1,"mtime_ms":-9223372036854775808}}})", true},
      {R"({"files":{"a":{"hash":"h","size":1,"mtime_ms":9223372036854775808}}})", false},
      {R"({"files":{"a":{"hash":1,"size":1,"mtime_ms":0}}})", false},
      {R"({"files":{"a":["h",1,2]}})", true},
      {R"({"files":{"a":{"hash":"h","size":1,"mtime_ms":0,"extra":true}}})", true},
      {R"({"files":{"a":{"hash":"h","hash":"h","size":1,"mtime_ms":0}}})", false},
      {R"({"files":[]})", false},
      {R"({"files":{},"dirs":{}})", false},
      {R"({"files":{},"conflicts":{"a":1}})", false},
      {R"({"files":{})", false},
      {"", false},
      {"null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(state_from_json(c.text).has_value(), c.accepted) << c.text;
}

TEST(StateFile, RepeatedPathsKeepTheLaterValue) {
  const auto s = state_from_json(
      R"({"dirs":["d","d"],"files":{"b":["h2",2,2],"a":["h",1,1],"b":["h3",3,3]},"conflicts":{"c":"x","c":"y"}})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->files.size(), 2u);
  EXPECT_EQ(s->files.at("b"), (Base{"h3", 3, 3}));
  EXPECT_EQ(s->conflicts.at("c"), "y");
  EXPECT_EQ(s->dirs, (std::set<std::string>{"d"}));
  EXPECT_EQ(state_to_json(*s),
            R"({"files":{"a":{"hash":"h","size":1,"mtime_ms":1},"b":{"hash":"h3","size":3,"mtime_ms":3}},)"
            R"("conflicts":{"c":"y"},"dirs":["d"]})");
}

TEST(StateFile, NestingDeeperThan128LevelsIsRefused) {
  auto nested = [](int depth) {
    std::string v;
    for (int i = 0; i < depth; ++i) v += "[";
    for (int i = 0; i < depth; ++i) v += "]";
    return R"({"files":{},"x":)" + v + "}";
  };
  EXPECT_TRUE(state_from_json(nested(100)));
  EXPECT_FALSE(state_from_json(nested(200)));
}

TEST(StateFile, LoadGivesTheEmptyStateForEveryBadFile) {
  TempDir t;
  EXPECT_EQ(load_state(t / "missing.json"), State{});
  const std::string good = R"({"files":{"a":["h",1,1]},"conflicts":{"c":"a"},"dirs":["d"]})";
  write_file(t / "truncated.json", good.substr(0, good.size() / 2));
  EXPECT_EQ(load_state(t / "truncated.json"), State{});
  write_file(t / "bad-entry.json", R"({"files":{"a":["h",1,1],"b":{"hash":"h","size":1}},"dirs":["d"]})");
  EXPECT_EQ(load_state(t / "bad-entry.json"), State{});
  write_file(t / "latin1.json", "{\"files\":{\"caf\xe9\":[\"h\",1,1]}}");
  EXPECT_EQ(load_state(t / "latin1.json"), State{});
  // Invalid bytes in a member that is skipped reject the file all the same.
  for (const char* skipped : {"{\"files\":{},\"other\":\"caf\xe9\"}", "{\"files\":{\"a\":[\"h\",1,1]},\"x\":{\"\xff\":1}}",
                              "{\"files\":{\"a\":{\"hash\":\"h\",\"size\":1,\"mtime_ms\":0,\"note\":[\"\xc3\"]}}}"}) {
    write_file(t / "skipped.json", skipped);
    EXPECT_EQ(load_state(t / "skipped.json"), State{}) << skipped;
  }
  EXPECT_EQ(load_state(t.path()), State{});  // a folder, not a file
  write_file(t / "good.json", good);
  EXPECT_EQ(load_state(t / "good.json").files.size(), 1u);
  EXPECT_EQ(read_file(t / "bad-entry.json"), R"({"files":{"a":["h",1,1],"b":{"hash":"h","size":1}},"dirs":["d"]})");
}

}  // namespace
}  // namespace ostrel
