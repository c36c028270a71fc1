// client.json: defaults, migration, exact reader errors, byte-identical round
// trips, the server address, folder ids, pausing, file modes and concurrent saves.
#include "config/client_config.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

#include "config/config_paths.hpp"
#include "config_test_util.hpp"

// Checks how client.json is read, migrated and written, mostly with real files in the folder that
// the fixture names through OSTREL_CLIENT_DIR. A typical test puts a text in place, loads it,
// compares the fields, then saves and compares the bytes with a golden file. Other tests feed
// tables and random texts to normalize_server, compare folder ids with the output of the external
// b3sum program, and run several threads against one file. The folder is chosen through the
// process environment, so two fixture tests must not run at once in the same process.
extern char** environ;

namespace ostrel {
namespace {

using namespace testing_config;

class ClientConfigFile : public ConfigTest {
 protected:
  void put(const std::string& text) { write_bytes(file("client.json"), text); }
};

// Only the required keys need a value here; the rest must come out as the defaults checked below,
// with an interval of 300 seconds and the 19 default patterns.
TEST_F(ClientConfigFile, MinimalFileLoadsWithDefaults) {
  put(golden("minimal.json"));
  auto c = load_config();
  ASSERT_TRUE(c) << c.error().full();
  EXPECT_EQ(c->server, "https://exemple.fr");
  EXPECT_EQ(c->login, "zoe");
  EXPECT_EQ(c->token, "jeton");
  EXPECT_FALSE(c->device_id);
  EXPECT_EQ(c->instance_id, "inst-1");
  EXPECT_EQ(c->device_name, "");
  EXPECT_TRUE(c->folders.empty());
  EXPECT_EQ(c->full_interval_secs, 300u);
  EXPECT_FALSE(c->paused_since);
  EXPECT_EQ(c->excludes, default_excludes());
  EXPECT_EQ(c->excludes.size(), 19u);

  ASSERT_TRUE(save_config(*c));
  EXPECT_EQ(read_bytes(file("client.json")), golden("minimal.saved.json"));
  // A successful save must leave no temporary file beside client.json.
  EXPECT_FALSE(fs::exists(file("client.json.tmp")));
}

// The old single-folder form becomes one entry of folders, and the old sync and unsynced members
// are emptied so that the two forms never coexist in memory. The file itself keeps the old form
// until something saves.
TEST_F(ClientConfigFile, OldFormIsMigratedInMemoryUntilTheNextSave) {
  const std::string old = golden("old_form.json");
  put(old);
  auto c = load_config();
  ASSERT_TRUE(c) << c.error().full();
  ASSERT_EQ(c->folders.size(), 1u);
  const SyncFolder& f = c->folders[0];
  EXPECT_EQ(f.id, "b14d5b7461fc");
  EXPECT_EQ(f.local, fs::path("/home/zoé/Documents"));
  // The vectors are compared element by element, so the order of the paths counts too.
  EXPECT_EQ(f.unsynced, (std::vector<std::string>{"Documents/Vieux", "Documents/Gros", "Documents/Photos"}));
  EXPECT_FALSE(c->sync);
  EXPECT_TRUE(c->unsynced.empty());
  EXPECT_TRUE(c->excludes.empty());  // an empty list stays empty
  // A stored 0 is kept as it is; the FullPassPeriod test shows that 0 turns into 10 only when the
  // period is used.
  EXPECT_EQ(c->full_interval_secs, 0u);
  EXPECT_EQ(read_bytes(file("client.json")), old);  // loading never writes

  ASSERT_TRUE(save_config(*c));
  EXPECT_EQ(read_bytes(file("client.json")), golden("old_form.saved.json"));
}

// A filled folders list wins over the old keys: /old and Old/x disappear instead of becoming a
// third folder or being merged into the first.
TEST_F(ClientConfigFile, OldFolderIsDroppedWhenFoldersExist) {
  put(R"({"server":"s","login":"l","token":"t","instance_id":"i",
          "sync":{"local":"/old","remote":"Old"},"unsynced":["Old/x"],
          "folders":[{"local":"/new","remote":"New","unsynced":["New/y"]},{"id":"keep","local":"/b","remote":""}]})");
  auto c = load_config();
  ASSERT_TRUE(c) << c.error().full();
  ASSERT_EQ(c->folders.size(), 2u);
  EXPECT_EQ(c->folders[0].local, fs::path("/new"));
  EXPECT_EQ(c->folders[0].unsynced, std::vector<std::string>{"New/y"});
  // The first entry has no id in the text, so it gets the one computed from its local path, while
  // the second keeps its own.
  EXPECT_EQ(c->folders[0].id, folder_id_for("/new"));
  EXPECT_EQ(c->folders[1].id, "keep");
  EXPECT_FALSE(c->sync);
  EXPECT_TRUE(c->unsynced.empty());
}

// Uses extreme values on purpose: a token with a quote, a backslash and control characters, the
// largest u64 and a negative pause time. Each must survive reading and writing without changing a
// byte.
TEST_F(ClientConfigFile, SaveAndLoadRoundTripIsByteIdentical) {
  const std::string full = golden("full.json");
  put(full);
  auto c = load_config();
  ASSERT_TRUE(c) << c.error().full();
  EXPECT_EQ(c->token, "a\"b\\c\x01\t");
  EXPECT_EQ(c->full_interval_secs, UINT64_MAX);
  EXPECT_EQ(c->paused_since, -12);
  ASSERT_TRUE(save_config(*c));
  EXPECT_EQ(read_bytes(file("client.json")), full);
  auto again = load_config();
  ASSERT_TRUE(again);
  // Equal bytes alone would not show a field dropped on both sides, so the structures are compared
  // as well.
  EXPECT_EQ(*again, *c);
  ASSERT_TRUE(save_config(*again));
  EXPECT_EQ(read_bytes(file("client.json")), full);
  EXPECT_EQ(*config_to_json(*c), full);
}

// The texts are compared whole, position included. Columns count from 1 and point at the last
// character read: in the first case the closing brace is character 44, and that is where the
// missing token is reported.
TEST_F(ClientConfigFile, ReaderErrorsAreExactWithPositions) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The head is 55 characters long and has no closing brace, so a case can append a key and its
  // column follows by adding. For the second login, the comma and the quoted key take 8 more,
  // which gives column 63.
  const std::string head = R"({"server":"s","login":"l","token":"t","instance_id":"i")";
  const Case cases[] = {
      {R"({"server":"s","login":"l","instance_id":"i"})", "missing field `token` at line 1 column 44"},
      {R"({"instance_id":"i"})", "missing field `server` at line 1 column 19"},
      {head + R"(,"login":"m"})", "duplicate field `login` at line 1 column 63"},
      {head + R"(,"full_interval_secs":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 79"},
      {head + R"(,"device_name":null})", "invalid type: null, expected a string at line 1 column 74"},
      {head + R"(,"paused_since":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 74"},
      {head + R"(,"folders":null})", "invalid type: null, expected a sequence at line 1 column 70"},
      {head + R"(,"folders":[{"local":1,"remote":""}]})",
       "invalid type: integer `1`, expected path string at line 1 column 77"},
      {head + R"(,"folders":[{"local":"/a"}]})", "missing field `remote` at line 1 column 81"},
      {head + R"(,"sync":7})", "invalid type: integer `7`, expected struct SyncFolder at line 1 column 64"},
      {head + "} x", "trailing characters at line 1 column 58"},
      {"\xEF\xBB\xBF" + head + "}", "expected value at line 1 column 1"},
      {"[1]", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"(["s","l","t"])", "invalid length 3, expected struct ClientConfig with 12 elements at line 1 column 13"},
      {R"(["s","l","t",null,"i"])", ""},
      {"\"x\"", "invalid type: string \"x\", expected struct ClientConfig at line 1 column 3"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\n  \"server\": \"s\",\n  \"login\": \"l\"\n}\n", "missing field `token` at line 4 column 1"},
  };
  // An empty message marks an input that must load. The only one is the five-element array, which
  // gives the fields by position with null for device_id; three elements are too few.
  for (const auto& c : cases) {
    put(c.text);
    auto r = load_config();
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().full();
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().full(), c.message) << c.text;
  }
}

// Unknown keys are skipped at the top level and inside a folder, whatever their nesting. Null is
// accepted for device_id, sync and paused_since, whereas the error table above refuses it for
// device_name and folders.
TEST_F(ClientConfigFile, UnknownKeysAreSkippedAndNullsOnlyWhereAllowed) {
  put(R"({"server":"s","login":"l","token":"t","device_id":null,"instance_id":"i","sync":null,
          "paused_since":null,"future":{"a":[1,{"b":null}]},"folders":[{"local":"/x","remote":"","later":true}]})");
  auto c = load_config();
  ASSERT_TRUE(c) << c.error().full();
  EXPECT_FALSE(c->device_id);
  EXPECT_FALSE(c->paused_since);
  ASSERT_EQ(c->folders.size(), 1u);
}

TEST_F(ClientConfigFile, UnreadableFileMeansNotSignedIn) {
  auto missing = load_config();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "poste non connecté : lancer `ostrel-client login`");
  // The sentence for the user wraps the system error as its cause, and full() joins the two with a
  // colon.
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_EQ(missing.error().full(), "poste non connecté : lancer `ostrel-client login`: " +
                                        std::error_code(ENOENT, std::system_category()).message());
  EXPECT_FALSE(try_load_config());

  // A directory under that name cannot be read as a file, and it must lead to the same sentence as
  // a missing file.
  fs::create_directory(file("client.json"));
  auto dir = load_config();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "poste non connecté : lancer `ostrel-client login`");
}

// The logged-out copy keeps its server text exactly, blanks and trailing slash included, yet the
// old sync key is still migrated to a folder with a computed id. A missing file and a malformed
// one both give an empty result.
TEST_F(ClientConfigFile, LoggedOutCopyIsReadWithoutNormalisation) {
  EXPECT_FALSE(load_logged_out_config());
  write_bytes(file("client.logged-out.json"),
              R"({"server":" https://X.fr/ ","login":"l","token":"","instance_id":"i","sync":{"local":"/a","remote":"A"}})");
  auto c = load_logged_out_config();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->server, " https://X.fr/ ");
  ASSERT_EQ(c->folders.size(), 1u);
  EXPECT_EQ(c->folders[0].id, folder_id_for("/a"));
  write_bytes(file("client.logged-out.json"), "{");
  EXPECT_FALSE(load_logged_out_config());

  ClientConfig out;
  out.server = "https://x.fr";
  ASSERT_TRUE(write_logged_out_config(out));
  struct stat st {};
  ASSERT_EQ(::stat(file("client.logged-out.json").c_str(), &st), 0);
  // The mask keeps the permission bits only; 0600 leaves the file readable and writable by its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_bytes(file("client.logged-out.json")), *config_to_json(out));
}

// The byte 0xff cannot occur in UTF-8, so this path has no JSON form. The save must fail before it
// touches the disk: the previous client.json stays whole and no temporary file appears.
TEST_F(ClientConfigFile, InvalidUtf8LocalPathIsNotWritten) {
  put(golden("minimal.json"));
  auto c = load_config();
  ASSERT_TRUE(c);
  c->folders.push_back(SyncFolder{"id", fs::path("/home/\xff"), "", {}});
  auto text = config_to_json(*c);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
  Status s = save_config(*c);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(read_bytes(file("client.json")), golden("minimal.json"));
  EXPECT_FALSE(fs::exists(file("client.json.tmp")));
}

TEST_F(ClientConfigFile, SavedFilesArePrivate) {
  // Both folders of this test lie under root_, so TearDown removes them although the variable no
  // longer points at dir_.
  fs::path fresh = root_ / "new-conf";
  ::setenv("OSTREL_CLIENT_DIR", fresh.c_str(), 1);
  // A left-over temporary file and an older client.json readable by others.
  fs::create_directories(fresh);
  write_bytes(fresh / "client.json.tmp", "partial");
  write_bytes(fresh / "client.json", "{}");
  ::chmod((fresh / "client.json.tmp").c_str(), 0644);
  ::chmod((fresh / "client.json").c_str(), 0644);
  ClientConfig c;
  ASSERT_TRUE(save_config(c));
  struct stat st {};
  ASSERT_EQ(::stat((fresh / "client.json").c_str(), &st), 0);
  // The old file had mode 0644, so this fails if the save keeps the permissions of either file
  // that was already there.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(fresh / "client.json.tmp"));

  // This folder does not exist yet, so the save has to create it, with access for the owner only.
  fs::path created = root_ / "created";
  ::setenv("OSTREL_CLIENT_DIR", created.c_str(), 1);
  ASSERT_TRUE(save_config(c));
  ASSERT_EQ(::stat(created.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Links stand where the temporary file of one save and the final file of the other belong. Both
// saves must replace the link with a regular file instead of writing into its target.
TEST_F(ClientConfigFile, TemporaryFileIsNeverWrittenThroughALink) {
  fs::path target = root_ / "elsewhere";
  write_bytes(target, "untouched");
  fs::create_symlink(target, file("client.json.tmp"));
  fs::create_symlink(target, file("client.logged-out.json"));
  ClientConfig c;
  ASSERT_TRUE(save_config(c));
  ASSERT_TRUE(write_logged_out_config(c));
  EXPECT_EQ(read_bytes(target), "untouched");
  // symlink_status looks at the entry itself; plain status would follow a remaining link and
  // report its target as a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file("client.json"))));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file("client.logged-out.json"))));
  EXPECT_EQ(read_bytes(file("client.json")), *config_to_json(c));
}

// Real addresses are serialised: scheme and host in lower case, the default port 443 dropped, a
// space in the path written as %20. Text that does not parse as an address is only trimmed of
// blanks and trailing slashes, so "pas une adresse//" keeps its inner spaces.
TEST(NormalizeServer, TrimsSerialisesAndDropsTrailingSlashes) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"https://exemple.fr/", "https://exemple.fr"},
      {"  https://exemple.fr///  ", "https://exemple.fr"},
      {"\u00a0https://exemple.fr\u3000", "https://exemple.fr"},
      {"HTTPS://Exemple.FR:443", "https://exemple.fr"},
      {"http://exemple.fr:8080/ostrel/", "http://exemple.fr:8080/ostrel"},
      {"https://exemple.fr/a b", "https://exemple.fr/a%20b"},
      {"https://exemple.fr", "https://exemple.fr"},
      {"pas une adresse//", "pas une adresse"},
      {" exemple.fr/ ", "exemple.fr"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_server(c.in), c.out) << c.in;
}

// The stored address must not change from one load to the next.
TEST(NormalizeServer, OneApplicationIsAFixedPoint) {
  const std::string odd[] = {
      "  h://x  /",          "h://x  ",          " /  / ",           "https://exemple.fr/ /",
      "\u00a0x/\u00a0/",     "http://a/b/  /  /", "ftp://h:21/ / ",    "https://[::1]:443//",
      "mailto:a@b/ ",        "x:/ /",            "https://exemple.fr/%7e/ ", "\t",
      "https://ex ample.fr/", "//",               "h://x\t/\n",        "https://exemple.fr/a/./../ /",
  };
  // Only stability is checked here, not a particular result, since many of these texts have no
  // obvious right form.
  for (const auto& in : odd) {
    const std::string once = normalize_server(in);
    EXPECT_EQ(normalize_server(once), once) << "[" << in << "] gives [" << once << "]";
  }
  // Dropping the final slash uncovers two more blanks, so trimming once and then removing slashes
  // once would not be enough.
  EXPECT_EQ(normalize_server("  h://x  /"), "h://x");
  // However many blanks and slashes alternate at the end.
  std::string many = "a";
  // Step i ends in i + 1 pairs of blank and slash, for instance "a / /" at i = 1, and each must
  // shrink to "a" in one call.
  for (int i = 0; i < 20; ++i) {
    many += " /";
    EXPECT_EQ(normalize_server(many), "a") << i;
  }
  // The run of twelve blanks lies between the host and the first slash, so it becomes trailing
  // only after everything behind it is gone.
  EXPECT_EQ(normalize_server("https://h.example" + std::string(12, ' ') + "/ / / / / / / / / / /"), "https://h.example");
}

// Random texts of the characters that interact (blanks, slashes, dots, URL
// delimiters, escapes): one application is always a fixed point.
TEST(NormalizeServer, RandomTextsReachAFixedPointInOneApplication) {
  const std::vector<std::string> pieces = {" ", "/", "\u00a0", "\t", ".", "..", ":", "@", "?", "#", "%2e", "%",
                                           "a", "h", "https://", "http://x", "file:", "[::1]", "\\", "\u3000"};
  // The seed is fixed and the standard defines the output of mt19937, so a failing text comes back
  // on every run.
  std::mt19937 rng(20261217);
  for (int n = 0; n < 20000; ++n) {
    std::string in;
    // Between 0 and 9 pieces are joined, so the empty text is covered too.
    const int len = static_cast<int>(rng() % 10);
    for (int i = 0; i < len; ++i) in += pieces[rng() % pieces.size()];
    const std::string once = normalize_server(in);
    // ASSERT stops at the first unstable text instead of printing thousands of similar failures.
    ASSERT_EQ(normalize_server(once), once) << "[" << in << "] gives [" << once << "]";
  }
}

// b3sum's hash of `text`, run without a shell.
std::string b3sum_of(const std::string& text, const fs::path& scratch) {
  write_bytes(scratch, text);
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child writes its standard output into the pipe; its copy of the read end is closed because
  // only the parent reads.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string arg = scratch.string();
  // With --no-names the program prints the hash without the file name. The casts are needed
  // because posix_spawnp takes non-const argument pointers.
  char* argv[] = {const_cast<char*>("b3sum"), const_cast<char*>("--no-names"), arg.data(), nullptr};
  pid_t pid = 0;
  // The program is searched for in PATH, so b3sum must be installed on the machine that runs this
  // test.
  int rc = posix_spawnp(&pid, "b3sum", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // EXPECT is used because ASSERT returns without a value, which does not compile in a function
  // that returns a string.
  EXPECT_EQ(rc, 0);
  std::string got;
  char buf[256];
  // read returns 0 only when every write end is closed. That is why the parent closed out[1]
  // first; otherwise this loop would wait forever.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  while (!got.empty() && (got.back() == '\n' || got.back() == ' ')) got.pop_back();
  return got;
}

// Recomputes each id with an independent program: it is the first 12 hexadecimal digits of the
// hash, which is 48 bits.
TEST_F(ClientConfigFile, FolderIdIsTheStartOfTheBlake3HashOfThePath) {
  // The path text is hashed as written. A trailing slash gives another id, backslashes stay, and a
  // letter followed by a combining accent is not composed.
  const std::string paths[] = {"/home/zoé/Documents", "/home/zoé/Documents/", "C:\\Users\\Zoé\\Bureau",
                               "/", "", "/tmp/a b/\u00e9\u0301"};
  for (const auto& p : paths) {
    std::string id = folder_id_for(fs::path(p));
    EXPECT_EQ(id.size(), 12u);
    EXPECT_EQ(id, b3sum_of(p, root_ / "h").substr(0, 12)) << p;
  }
  // Invalid sequences are hashed as U+FFFD.
  EXPECT_EQ(folder_id_for(fs::path("/a\xff")), b3sum_of("/a\xef\xbf\xbd", root_ / "h").substr(0, 12));
  EXPECT_NE(folder_id_for("/a/B"), folder_id_for("/a/b"));
}

// A second pause must not move the start time: pausing at 1000 and again at 2000 leaves 1000, both
// in the returned value and in the file.
TEST_F(ClientConfigFile, PauseKeepsTheFirstTimeAndResumeClearsIt) {
  put(golden("minimal.json"));
  auto p1 = set_paused(true, 1000);
  ASSERT_TRUE(p1) << p1.error().full();
  EXPECT_EQ(p1->paused_since, 1000);
  auto p2 = set_paused(true, 2000);
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->paused_since, 1000);
  EXPECT_EQ(load_config()->paused_since, 1000);
  auto r = set_paused(false, 3000);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->paused_since);
  // Resuming keeps the key and writes null, rather than removing it.
  EXPECT_NE(read_bytes(file("client.json")).find("\"paused_since\": null"), std::string::npos);
  // A time before zero is stored as 0. The resume above matters here, because a pause still in
  // force would have kept its own time.
  EXPECT_EQ(set_paused(true, -5)->paused_since, 0);

  // Without a configuration, pausing must fail and must not create a file that would look like a
  // signed-in client.
  fs::remove(file("client.json"));
  auto none = set_paused(true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "poste non connecté : lancer `ostrel-client login`");
  EXPECT_FALSE(fs::exists(file("client.json")));
}

// The period used lies between 10 and 86400 seconds, which is one day. Both limits are tested with
// their neighbours: 9 becomes 10, and 86401 becomes 86400.
TEST(FullPassPeriod, StoredValueIsClampedForTheEngines) {
  ClientConfig c;
  for (auto [stored, used] : {std::pair<std::uint64_t, std::uint64_t>{0, 10}, {9, 10}, {10, 10}, {300, 300},
                              {86400, 86400}, {86401, 86400}, {UINT64_MAX, 86400}}) {
    c.full_interval_secs = stored;
    EXPECT_EQ(full_pass_period_secs(c), used) << stored;
  }
}

// Two writers alternate configurations of different lengths while a reader loads without pause. A
// partly written file, or a short text over the rest of a longer one, would fail to load or equal
// neither a nor b.
TEST_F(ClientConfigFile, ConcurrentSavesNeverTearTheFile) {
  ClientConfig a;
  a.server = "https://a.fr";
  a.login = std::string(5000, 'a');
  ClientConfig b = a;
  b.server = "https://b.fr";
  b.login = std::string(7000, 'b');
  b.folders.push_back(SyncFolder{"id", "/b", "B", {"B/x"}});
  // The first save comes before the threads start, so the reader never meets a missing file, which
  // it would count as bad.
  ASSERT_TRUE(save_config(a));

  std::atomic<bool> stop{false};
  // The threads only count failures in this atomic; the main thread checks the total after the
  // joins.
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto c = load_config();
      if (!c || (*c != a && *c != b)) ++bad;
    }
  });
  auto writer = [&](const ClientConfig& which) {
    for (int i = 0; i < 100; ++i) {
      if (!save_config(which)) ++bad;
    }
  };
  std::thread w1(writer, std::cref(a));
  std::thread w2(writer, std::cref(b));
  // Load-change-save sequences under the lock lose no update.
  std::thread w3([&] {
    for (int i = 0; i < 50; ++i) {
      // The callback leaves the configuration as it found it, so whatever this thread writes back
      // still equals a or b.
      auto r = update_config([](ClientConfig& c) -> Status {
        c.device_name = c.device_name.empty() ? "" : c.device_name;
        return {};
      });
      if (!r) ++bad;
    }
  });
  w1.join();
  w2.join();
  w3.join();
  // The reader is stopped after the writers have finished, so it covers their whole run; joining
  // it before setting stop would never return.
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  auto last = load_config();
  ASSERT_TRUE(last);
  // The order of the last writes is not determined, so either configuration is a correct end.
  EXPECT_TRUE(*last == a || *last == b);
}

// Both threads append to the same list, 40 times each. If one loaded before the other had saved,
// an entry would be overwritten and the final count would be below 19 + 80 = 99.
TEST_F(ClientConfigFile, UpdatesUnderTheLockAreNeverLost) {
  put(golden("minimal.json"));
  auto bump = [] {
    for (int i = 0; i < 40; ++i) {
      auto r = update_config([](ClientConfig& c) -> Status {
        c.excludes.push_back("x");
        return {};
      });
      // Inside the lambda ASSERT ends only this thread's loop; the missing entries then show in
      // the count at the end.
      ASSERT_TRUE(r);
    }
  };
  std::thread t1(bump), t2(bump);
  t1.join();
  t2.join();
  EXPECT_EQ(load_config()->excludes.size(), 19u + 80u);
}

}  // namespace
}  // namespace ostrel
