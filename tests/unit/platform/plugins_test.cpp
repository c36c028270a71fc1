// The plugins' Linux layers and the single-instance channel.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "platform/image.hpp"
#include "platform/plugins.hpp"
#include "platform/single_instance.hpp"

using namespace ostrel;
using namespace ostrel::shell;
namespace fs = std::filesystem;

namespace {

// A directory of its own for each object, removed with all its content at the end of the scope,
// also when an ASSERT leaves the test early.
struct TempDir {
  fs::path path;
  TempDir() {
    // Has to be a writable array: mkdtemp puts the name it chose in place of the six X characters.
    char tmpl[] = "/tmp/ostrel-shell-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the test and not as an error here.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(DesktopEntry, ExecLineQuoting) {
  // Two escapings lie on top of each other. Inside the quotes a backslash goes before a quote, a
  // dollar sign or a backslash, and then the entry's string value doubles each backslash. So one
  // backslash in the path becomes two and then four in the file, and a quote ends up behind two. A
  // percent sign is doubled without needing quotes, and an empty argument stays visible as a pair
  // of quotes.
  struct Case { std::vector<std::string> argv; const char* line; } cases[] = {
      {{"/usr/bin/ostrel-desktop", "--background"}, "/usr/bin/ostrel-desktop --background"},
      {{"/opt/My Apps/ostrel", "--background"}, "\"/opt/My Apps/ostrel\" --background"},
      {{"/opt/a\"b/ostrel"}, "\"/opt/a\\\\\"b/ostrel\""},
      {{"/opt/100%/ostrel"}, "/opt/100%%/ostrel"},
      {{"/opt/$HOME/x"}, "\"/opt/\\\\$HOME/x\""},
      {{"/opt/back\\slash"}, "\"/opt/back\\\\\\\\slash\""},
      {{"/opt/a;rm -rf ~/x"}, "\"/opt/a;rm -rf ~/x\""},
      {{""}, "\"\""},
  };
  // The first argument labels a failure, so each case needs at least one, even if it is empty.
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_line(c.argv), c.line) << c.argv[0];
}

TEST(XdgAutostart, EntryWithBackgroundArgument) {
  TempDir dir;
  XdgAutostart autostart(dir.path, "ostrel", "Ostrel", "/opt/Ostrel App/ostrel-desktop", {"--background"});
  // Neither the entry nor its autostart directory exists yet; that has to read as off, not as an
  // error, and enable() has to create both.
  EXPECT_FALSE(autostart.is_enabled().value());
  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_TRUE(autostart.is_enabled().value());
  const fs::path entry = dir.path / "autostart" / "ostrel.desktop";
  EXPECT_EQ(autostart.entry_path(), entry);
  const std::string text = read(entry);
  // The searches below begin and end with a line break so that they match whole lines. The group
  // header goes without the leading one, as it may be the first line of the file.
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/Ostrel App/ostrel-desktop\" --background\n"), std::string::npos);
  EXPECT_NE(text.find("\nName=Ostrel\n"), std::string::npos);
  // Off and on again, as the start-up refresh does.
  ASSERT_TRUE(autostart.disable().ok());
  EXPECT_FALSE(autostart.is_enabled().value());
  EXPECT_FALSE(fs::exists(entry));
  ASSERT_TRUE(autostart.disable().ok());  // already off
  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_TRUE(autostart.is_enabled().value());
}

TEST(XdgAutostart, HiddenEntryCountsAsOff) {
  TempDir dir;
  XdgAutostart autostart(dir.path, "ostrel", "Ostrel", "/usr/bin/ostrel-desktop", {"--background"});
  fs::create_directories(dir.path / "autostart");
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // is_enabled() reads it.
  std::ofstream(dir.path / "autostart" / "ostrel.desktop") << "[Desktop Entry]\nHidden=true\n";
  EXPECT_FALSE(autostart.is_enabled().value());
}

TEST(XdgScheme, DesktopEntryAndDefaultHandler) {
  TempDir data, config;
  fs::create_directories(config.path);
  // Starts with another program as the scheme's handler and with unrelated entries around it. Only
  // the scheme's line may change; the others keep their text and their place.
  std::ofstream(config.path / "mimeapps.list")
      << "[Added Associations]\ntext/plain=editor.desktop;\n[Default Applications]\n"
         "x-scheme-handler/ostrel=old.desktop\ntext/html=browser.desktop\n";
  XdgSchemeRegistrar reg(data.path, config.path, "ostrel", "Ostrel", "/usr/bin/ostrel-desktop");
  ASSERT_TRUE(reg.register_scheme("ostrel").ok());
  const std::string entry = read(data.path / "applications" / "ostrel-handler-ostrel.desktop");
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/ostrel;\n"), std::string::npos);
  // Here %u has to stay single: it is the field the desktop replaces with the address, unlike a
  // percent sign in a path, which is doubled.
  EXPECT_NE(entry.find("\nExec=/usr/bin/ostrel-desktop %u\n"), std::string::npos);
  EXPECT_EQ(read(config.path / "mimeapps.list"),
            "[Added Associations]\ntext/plain=editor.desktop;\n[Default Applications]\n"
            "x-scheme-handler/ostrel=ostrel-handler-ostrel.desktop\ntext/html=browser.desktop\n");
  // Again: nothing doubles.
  ASSERT_TRUE(reg.register_scheme("ostrel").ok());
  EXPECT_EQ(read(config.path / "mimeapps.list"),
            "[Added Associations]\ntext/plain=editor.desktop;\n[Default Applications]\n"
            "x-scheme-handler/ostrel=ostrel-handler-ostrel.desktop\ntext/html=browser.desktop\n");
  EXPECT_FALSE(reg.register_scheme("bad scheme").ok());
}

TEST(XdgScheme, NewMimeappsList) {
  TempDir data, config;
  // The directory sub does not exist, so registering has to create it along with a list that holds
  // nothing but the new default.
  XdgSchemeRegistrar reg(data.path, config.path / "sub", "ostrel", "Ostrel", "/usr/bin/ostrel-desktop");
  ASSERT_TRUE(reg.register_scheme("ostrel").ok());
  EXPECT_EQ(read(config.path / "sub" / "mimeapps.list"),
            "[Default Applications]\nx-scheme-handler/ostrel=ostrel-handler-ostrel.desktop\n");
}

TEST(XdgOpener, RefusesWhatItMustNotOpen) {
  XdgOpener opener;
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "--help", "", "smb://host/share"}) {
    EXPECT_FALSE(opener.open_url(url).ok()) << url;
  }
  EXPECT_FALSE(opener.open_path("/no/such/path/ostrel").ok());
  EXPECT_FALSE(opener.reveal("/no/such/path/ostrel").ok());
  // Slashes stay; the space, the comma and each byte of the UTF-8 letter are percent-encoded, so é
  // gives two groups, C3 and A9.
  EXPECT_EQ(file_uri("/tmp/a b,c/é"), "file:///tmp/a%20b%2Cc/%C3%A9");
}

// A PATH whose xdg-open (and dbus-send, for reveal) is a script of the test's.
struct FakeOpenerPath {
  // Members are destroyed after the destructor's body has run, so PATH is put back before the
  // directory with the scripts goes away.
  TempDir dir;
  // Copied at once, because the pointer from getenv may not outlive the setenv in the constructor.
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  explicit FakeOpenerPath(const std::string& xdg_open_body) {
    write("xdg-open", xdg_open_body);
    write("dbus-send", "exit 1");  // no file manager answers
    ::setenv("PATH", (dir.path.string() + ":" + saved).c_str(), 1);
  }
  ~FakeOpenerPath() { ::setenv("PATH", saved.c_str(), 1); }
  void write(const std::string& name, const std::string& body) {
    // The stream is closed at the end of the statement, which matters because Linux refuses to run
    // a file that is still open for writing.
    std::ofstream(dir.path / name) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(dir.path / name, fs::perms::owner_all);
  }
};

TEST(XdgOpener, ReportsWhenNothingCanOpenTheTarget) {
  TempDir target;
  struct Case {
    std::string script;
    bool ok;
  };
  // xdg-open's exit codes: 3 no tool, 4 the action failed; one still running has opened it.
  for (const Case& c : {Case{"exit 0", true}, Case{"exit 4", false}, Case{"exit 3", false}, Case{"sleep 4", true}}) {
    // Made anew for each case; its destructor restores PATH before the next script is put in
    // place.
    FakeOpenerPath fake(c.script);
    XdgOpener opener;
    Status path = opener.open_path(target.path.string());
    EXPECT_EQ(path.ok(), c.ok) << c.script;
    Status url = opener.open_url("https://example.org/");
    EXPECT_EQ(url.ok(), c.ok) << c.script;
    // The fake dbus-send fails, so reveal() has only xdg-open left and is expected to end as
    // open_path() does.
    Status shown = opener.reveal(target.path.string());
    EXPECT_EQ(shown.ok(), c.ok) << c.script;
    if (!c.ok) {
      // Searching backwards from position 0 can match only at the start, so this checks the
      // beginning of the message and leaves its ending free.
      EXPECT_EQ(path.error().message().rfind("aucune application n'a pu ouvrir " + target.path.string(), 0), 0u)
          << path.error().message();
    }
  }
}

TEST(Spawn, ArgumentVectorNeverAShell) {
  TempDir dir;
  // A shell would split and run this; an argument vector passes it as one file name.
  const fs::path literal = dir.path / "a;b $(touch c) `d` e";
  EXPECT_EQ(spawn_and_wait({"touch", literal.string()}), 0);
  EXPECT_TRUE(fs::exists(literal));
  // One entry in all: split words or a command run by a shell would have left further files.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
  // Minus one means the program could not be started, which keeps it apart from an exit code such
  // as the 1 of false.
  EXPECT_EQ(spawn_and_wait({"ostrel-no-such-program-xyz"}), -1);
  EXPECT_EQ(spawn_and_wait({"false"}), 1);
}

TEST(SingleInstance, WireFormatRoundTrip) {
  // The length is given because a plain literal would end at its zero byte. With that byte and an
  // empty last argument, the round trip fails if the format ends or separates its strings with
  // zeros.
  LaunchMessage m{{"/usr/bin/ostrel-desktop", "--share", std::string("a\0b", 3), ""}, "/home/u"};
  auto back = SingleInstance::decode(SingleInstance::encode(m));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->args, m.args);
  EXPECT_EQ(back->cwd, m.cwd);
  EXPECT_FALSE(SingleInstance::decode("").ok());
  EXPECT_FALSE(SingleInstance::decode(std::string("\x05\x00\x00\x00", 4)).ok());
  // A message short of its last byte has to be refused as a whole, not read as far as it goes.
  std::string truncated = SingleInstance::encode(m);
  truncated.pop_back();
  EXPECT_FALSE(SingleInstance::decode(truncated).ok());
}

TEST(SingleInstance, SecondInstanceHandsOver) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path.c_str(), 0700), 0);
  // Declared before the instance, so it is destroyed after it: the handler refers to it for as
  // long as the instance can receive. A promise takes one value, so the handler may run once only.
  std::promise<LaunchMessage> got;
  auto first = SingleInstance::acquire(dir.path, "app", [&](LaunchMessage m) { got.set_value(std::move(m)); });
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first.value()->primary());
  struct stat st {};
  ASSERT_EQ(stat((dir.path / "app.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);  // the socket is the user's only

  // Passes no handler, since an instance that is not the primary only sends.
  auto second = SingleInstance::acquire(dir.path, "app", nullptr);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second.value()->primary());
  ASSERT_TRUE(second.value()->forward({{"/p", "--share", "/home/u/doc.txt"}, "/home/u"}).ok());
  // Blocks until the first instance's handler has been given the message.
  LaunchMessage m = got.get_future().get();
  EXPECT_EQ(m.args, (std::vector<std::string>{"/p", "--share", "/home/u/doc.txt"}));
  EXPECT_EQ(m.cwd, "/home/u");

  // When the first ends, the next launch becomes the primary.
  second.value().reset();
  // Ending the first instance has to free the name; otherwise the third would be told that it is
  // not the primary.
  first.value().reset();
  auto third = SingleInstance::acquire(dir.path, "app", [](LaunchMessage) {});
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(third.value()->primary());
}

TEST(SingleInstance, ASilentPeerNeverDelaysALaunch) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path.c_str(), 0700), 0);
  std::promise<LaunchMessage> got;
  auto first = SingleInstance::acquire(dir.path, "app", [&](LaunchMessage m) { got.set_value(std::move(m)); });
  ASSERT_TRUE(first.ok());

  // A program of the same user connects and sends nothing.
  const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed first, and the copy below leaves out the last byte, so the path always ends in a zero.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (dir.path / "app.sock").c_str(), sizeof addr.sun_path - 1);
  // Connected: the listener takes it before any later connection.
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // Taken before acquire(), so the measured time covers the whole launch: finding the first
  // instance, forwarding, and the handler's call.
  const auto t0 = std::chrono::steady_clock::now();
  auto second = SingleInstance::acquire(dir.path, "app", nullptr);
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second.value()->forward({{"/p", "--mirror"}, "/home/u"}).ok());
  auto future = got.get_future();
  // The 30 s only keep a lost message from hanging the test. The real limit is the 3 s below,
  // which lie under the 5 s a listener stuck on the silent peer would take.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The silent peer would hold the listener for its 5 s read limit.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(future.get().args, (std::vector<std::string>{"/p", "--mirror"}));
  ::close(silent);
}

TEST(SingleInstance, RuntimeDirMustBePrivate) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  // The value is copied before setenv changes the environment; afterwards the pointer serves only
  // to tell an unset variable from an empty one when it is restored.
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old ? old : "";
  setenv("XDG_RUNTIME_DIR", dir.path.c_str(), 1);
  // The process number keeps the directory made in its place apart from that of another run; it is
  // removed by hand below.
  auto d = private_runtime_dir("ostrel-test-" + std::to_string(getpid()));
  ASSERT_TRUE(d.ok());
  EXPECT_NE(d.value(), dir.path);  // a world-readable runtime dir is not used
  struct stat st {};
  ASSERT_EQ(stat(d.value().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(d.value());
  ASSERT_EQ(chmod(dir.path.c_str(), 0700), 0);
  // Once the directory is private it is returned itself, and the name that was passed adds nothing
  // to the path.
  EXPECT_EQ(private_runtime_dir("x").value(), dir.path);
  if (old) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
}

TEST(Png, RoundTrip) {
  Image img;
  img.width = 3;
  img.height = 2;
  // Six pixels for 3 by 2, four bytes each; the largest values, 200 and 250, still fit a byte. The
  // first pixel has alpha 0 but a colour, which has to come back unchanged, so the colours may not
  // be multiplied by alpha on the way.
  for (int i = 0; i < 6; ++i) img.rgba.insert(img.rgba.end(), {std::uint8_t(i * 40), 20, 200, std::uint8_t(i * 50)});
  auto png = encode_png(img);
  ASSERT_TRUE(png.ok());
  auto back = decode_png(png.value());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), img);
  // Shorter than the eight bytes of a PNG signature.
  const std::uint8_t junk[] = {1, 2, 3};
  EXPECT_FALSE(decode_png(junk).ok());
  EXPECT_FALSE(encode_png(Image{}).ok());
}

namespace {
TEST(NotificationText, BodyEscapedForMarkupServers) {
  // The ampersand of an escape already written must not be escaped again: the less-than sign gives
  // one entity and not a doubly escaped one. Letters outside ASCII pass unchanged.
  EXPECT_EQ(ostrel::shell::escape_notification_markup("<b>Q&A</b> \"l'été\""),
            "&lt;b&gt;Q&amp;A&lt;/b&gt; &quot;l&apos;été&quot;");
  EXPECT_EQ(ostrel::shell::escape_notification_markup("plain"), "plain");
}

// A server's text reaches the notification server raw only when that server
// is known not to read markup; not knowing (no server answered yet) escapes.
TEST(NotificationText, RawOnlyForAServerKnownToShowPlainText) {
  using Caps = std::optional<std::vector<std::string>>;
  // Holds a style, a link and an image, so a server that reads markup would act on it if it
  // arrived raw.
  const std::string body = R"(<b>gras</b> <a href="http://127.0.0.1:9/x">lien</a> <img src="file:///etc/hostname"/>)";
  const std::string escaped = ostrel::shell::escape_notification_markup(body);
  struct Case {
    const char* what;
    // No value and an empty list mean different things: without a value nothing is known and the
    // text is escaped, while an empty list is an answer that names no markup, so the text goes out
    // as it is.
    Caps caps;
    std::string sent;
  };
  const Case cases[] = {
      {"no server answered", std::nullopt, escaped},
      {"a markup server", Caps{{"actions", "body", "body-markup", "body-hyperlinks"}}, escaped},
      {"a plain-text server", Caps{{"actions", "body"}}, body},
      {"a server without capabilities", Caps{std::vector<std::string>{}}, body},
  };
  for (const Case& c : cases) EXPECT_EQ(ostrel::shell::notification_body(body, c.caps), c.sent) << c.what;
}
}  // namespace
