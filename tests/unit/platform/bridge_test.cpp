// The command bridge of the in-memory shell: access check, dispatch, replies,
// argument rules, events and deep links.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "manifest/generated_context.hpp"
#include "memory/memory_shell.hpp"
#include "platform/make_shell.hpp"

using namespace ostrel;
using namespace ostrel::shell;
using json = nlohmann::ordered_json;

namespace {

// Builds a complete context with the real grants, so the bridge tests run against the access table
// that the context tests check. There are no page assets, as no page content is loaded.
manifest::Context make_context() {
  manifest::Context ctx;
  manifest::generated_context(ctx, manifest::Assets{});
  return ctx;
}

// Runs a started in-memory app for one test. Calls made with `call()` go through the access check,
// then to the handler below, which notes each command in `dispatched`. The mutex is needed because
// the handler can run on another thread while the test reads the list.
struct Fixture {
  std::mutex mu;
  std::vector<std::string> dispatched;
  std::unique_ptr<MemoryApp> app;

  // The default handler is installed only when the test brings none; with a handler of the test's
  // own, `dispatched` stays empty. The handler keeps `this`, so a Fixture must stay where it was
  // built.
  explicit Fixture(AppOptions options = {}) {
    if (!options.handlers.invoke_handler) {
      options.handlers.invoke_handler = [this](Invocation inv) {
        {
          // The command is noted before it is answered, so once `call()` has returned, `seen()` is
          // sure to contain it. The lock ends with this block and is not held while the reply is
          // made.
          std::lock_guard lock(mu);
          dispatched.push_back(inv.command());
        }
        // This command sends back what the shell told the handler about the caller, so a test can
        // check the label, the origin and the arguments from the page's side.
        if (inv.command() == "get_view") {
          json r = json::object();
          r["connected"] = false;
          r["window"] = inv.window_label();
          r["local"] = inv.origin().local;
          r["args"] = json::parse(inv.args_json());
          inv.resolve(r.dump());
          return true;
        }
        if (inv.command() == "sync_now") {
          // An asynchronous command answering from another thread.
          std::thread([inv] { inv.resolve_null(); }).detach();
          return true;
        }
        if (inv.command() == "set_theme") {
          auto theme = inv.text("theme");
          // The comma operator rejects the call and then returns true: a command refused for bad
          // arguments still counts as handled.
          if (!theme) return inv.reject(theme.error().message()), true;
          inv.resolve_null();
          return true;
        }
        // False tells the bridge that no handler knows the command, and the page gets a `not
        // found` error.
        return false;
      };
    }
    // Failures are reported with `EXPECT_TRUE`, because the fatal `ASSERT` macros return from the
    // function and cannot be used in a constructor.
    auto built = MemoryApp::build(make_context(), std::move(options));
    EXPECT_TRUE(built.ok());
    app = std::move(built).value();
    EXPECT_TRUE(app->start().ok());
  }
  ~Fixture() {
    // The app must have stopped before the members go away, since its handler uses `mu` and
    // `dispatched`. `exit()` asks for the stop and `wait()` blocks until it is done.
    app->exit(0);
    app->wait();
  }

  std::shared_ptr<MemoryWindow> main() { return app->memory_window("main"); }

  // Blocks until the reply arrives. It throws if the page is replaced before that, as the promise
  // behind the future is then dropped.
  MemoryWindow::PageReply call(MemoryWindow& w, const std::string& cmd, const std::string& args = "{}") {
    return w.page_invoke(cmd, args).get();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return dispatched;
  }
};

// Creates a window, then fetches it again by its label to reach the page side, which the tests
// drive. `external` goes with a full web address, while a local page is given by file name.
std::shared_ptr<MemoryWindow> open_window(MemoryApp& app, const std::string& label, const std::string& url,
                                          bool external) {
  WindowOptions config;
  config.label = label;
  config.url = url;
  config.external = external;
  auto made = app.create_window(config);
  EXPECT_TRUE(made.ok());
  return app.memory_window(label);
}

}  // namespace

TEST(MemoryShell, CreatesTheConfiguredWindowHidden) {
  Fixture f;
  auto w = f.main();
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->is_visible());
  EXPECT_EQ(w->title(), "Réglages — Ostrel");
  // The configured `index.html` is turned into a full address on the app's own scheme, which is
  // the address tests use to return to local content.
  EXPECT_EQ(w->url(), "ostrel-app://localhost/index.html");
  EXPECT_EQ(w->config().width, 560);
  EXPECT_FALSE(w->config().resizable);
  EXPECT_TRUE(w->config().center);
  EXPECT_EQ(f.app->window_labels(), std::vector<std::string>{"main"});
}

// The arguments are compared as parsed JSON, so spacing does not matter while the values and the
// accented letter must survive both ways.
TEST(MemoryShell, BridgeRoundTrip) {
  Fixture f;
  auto reply = f.call(*f.main(), "get_view", R"({"probe":42,"text":"é"})");
  ASSERT_TRUE(reply.ok) << reply.json;
  json r = json::parse(reply.json);
  EXPECT_EQ(r["window"], "main");
  EXPECT_EQ(r["local"], true);
  EXPECT_EQ(r["args"], json::parse(R"({"probe":42,"text":"é"})"));
  // An answer given later, from another thread, comes back as well.
  auto later = f.call(*f.main(), "sync_now");
  EXPECT_TRUE(later.ok);
  EXPECT_EQ(later.json, "null");
}

// The refusal comes before dispatch: the page gets an error and the handler never runs.
TEST(MemoryShell, RefusedCommandsRunNoHandler) {
  Fixture f;
  struct Case { const char* cmd; const char* error; } cases[] = {
      {"set_folder", "Command set_folder not allowed by ACL"},
      {"no_such_command", "Command no_such_command not allowed by ACL"},
      {"Get_view", "Command Get_view not allowed by ACL"},
      {"plugin:window|set_title", "Command plugin:window|set_title not allowed by ACL"},
      {"plugin:dialog|open", "Command plugin:dialog|open not allowed by ACL"},
  };
  for (const auto& c : cases) {
    auto reply = f.call(*f.main(), c.cmd);
    EXPECT_FALSE(reply.ok) << c.cmd;
    // Errors travel as JSON strings, so the expected text is dumped as JSON to gain the same
    // quotes and escapes.
    EXPECT_EQ(reply.json, json(c.error).dump()) << c.cmd;
  }
  EXPECT_TRUE(f.seen().empty());
}

// `login` passes the access check, reaches the handler and is turned down there. The entry in
// `seen()` is what tells this case from a refusal by the access check.
TEST(MemoryShell, GrantedButUnhandledIsNotFound) {
  Fixture f;
  auto reply = f.call(*f.main(), "login");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json, json("Command login not found").dump());
  EXPECT_EQ(f.seen(), std::vector<std::string>{"login"});
}

// Commands beginning with `plugin:` are answered by the shell itself. Even `plugin:image|new`,
// which is granted but has no implementation here, never reaches the app's handler, so `seen()`
// stays empty.
TEST(MemoryShell, ShellCommandsOfTheDefaultSets) {
  Fixture f;
  EXPECT_EQ(f.call(*f.main(), "plugin:window|title").json, json("Réglages — Ostrel").dump());
  EXPECT_EQ(f.call(*f.main(), "plugin:app|version").json, json("0.1.25").dump());
  EXPECT_EQ(f.call(*f.main(), "plugin:app|name").json, json("Ostrel").dump());
  EXPECT_EQ(f.call(*f.main(), "plugin:deep-link|get_current").json, "null");
  auto granted_unknown = f.call(*f.main(), "plugin:image|new");
  EXPECT_EQ(granted_unknown.json, json("Command plugin:image|new not found").dump());
  EXPECT_TRUE(f.seen().empty());
}

TEST(MemoryShell, LabelAndOriginComeFromTheShell) {
  Fixture f;
  // A local page in another window gets nothing.
  auto web_local = open_window(*f.app, "web", "index.html", false);
  EXPECT_EQ(f.call(*web_local, "get_view").json, json("Command get_view not allowed by ACL").dump());
  // The window main showing a remote page gets nothing either.
  f.main()->navigate("https://srv.example/files/");
  EXPECT_EQ(f.call(*f.main(), "get_view").json, json("Command get_view not allowed by ACL").dump());
  // Whatever the message claims about its sender.
  f.main()->page_post(R"({"kind":"invoke","id":1,"cmd":"get_view","args":{},"window":"main","origin":"local"})");
  // Back on the local page, `main` has its grants again: the origin is judged by the page shown at
  // the time of the call. The single entry in `seen()` belongs to the call below, so the posted
  // message dispatched nothing.
  f.main()->navigate("ostrel-app://localhost/index.html");
  EXPECT_TRUE(f.call(*f.main(), "get_view").ok);
  EXPECT_TRUE(f.seen().size() == 1);
}

TEST(MemoryShell, RemoteGrantForTheWebWindow) {
  Fixture f;
  manifest::Capability grant;
  grant.identifier = "web-remote-https://srv.example";
  grant.local = false;
  grant.remote_urls = {"https://srv.example/*"};
  grant.windows = {"web"};
  grant.permissions = {"allow-sync-now", "allow-set-theme"};
  // The grant is added while the app is running and takes effect for a window opened later.
  ASSERT_TRUE(f.app->add_capability(grant).ok());
  auto web = open_window(*f.app, "web", "https://srv.example/files/", true);
  EXPECT_TRUE(f.call(*web, "sync_now").ok);
  EXPECT_EQ(f.call(*web, "get_view").json, json("Command get_view not allowed by ACL").dump());
  // Going to another host ends the grant at once, although the window and its label stay the same.
  // The next address starts with the granted host name but belongs to a different host.
  web->navigate("https://other.example/files/");
  EXPECT_EQ(f.call(*web, "sync_now").json, json("Command sync_now not allowed by ACL").dump());
  web->navigate("https://srv.example.other.example/files/");
  EXPECT_EQ(f.call(*web, "sync_now").json, json("Command sync_now not allowed by ACL").dump());
}

// Follows an argument error all the way: the handler passes the error text to `reject()`, and the
// page receives it unchanged as a JSON string.
TEST(MemoryShell, ArgumentErrorsReachThePage) {
  Fixture f;
  auto reply = f.call(*f.main(), "set_theme", "{}");
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json,
            json("invalid args `theme` for command `set_theme`: command set_theme missing required key theme").dump());
}

TEST(MemoryShell, RepliesForAnEarlierPageAreDropped) {
  // The promise carries the invocation out of the handler, so the test decides when to answer. It
  // is declared before the fixture because the handler refers to it and must not outlive it.
  std::promise<Invocation> held;
  AppOptions options;
  options.handlers.invoke_handler = [&](Invocation inv) {
    held.set_value(inv);
    return true;
  };
  Fixture f(std::move(options));
  auto pending = f.main()->page_invoke("get_view");
  // Waits until the command has been dispatched. Navigating earlier could drop the message before
  // any invocation exists, which would be another case.
  Invocation inv = held.get_future().get();
  f.main()->navigate("ostrel-app://localhost/index.html");
  inv.resolve("1");
  // The invocation counts as answered even though its page is gone, so a handler needs no special
  // treatment for this.
  EXPECT_TRUE(inv.answered());
  // An empty task waits for the work already queued on the UI thread. The second round covers work
  // that was queued during the first.
  f.app->run_ui_sync([] {});
  f.app->run_ui_sync([] {});
  // The old page's call went away with the page; the new page receives nothing.
  EXPECT_THROW(pending.get(), std::future_error);
  EXPECT_TRUE(f.main()->page_events().empty());
}

// Delivery depends on listening: `other` is open but has not subscribed to `view`, so it receives
// nothing.
TEST(MemoryShell, EventsReachListeningPagesOnly) {
  Fixture f;
  auto other = open_window(*f.app, "other", "index.html", false);
  ASSERT_TRUE(f.main()->page_listen("view").get().ok);
  std::vector<std::string> native;
  const auto id = f.app->listen("view", [&](const std::string& p) { native.push_back(p); });
  ASSERT_TRUE(f.app->emit("view", R"({"connected":true})").ok());
  // Nothing listens for `update-state`, so exactly one event must be recorded below.
  ASSERT_TRUE(f.app->emit("update-state", R"({"phase":"idle"})").ok());
  // Pages may receive events after `emit()` has returned, so the queue is emptied before anything
  // is counted.
  f.app->run_ui_sync([] {});
  auto events = f.main()->page_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "view");
  EXPECT_EQ(events[0].second, R"({"connected":true})");
  EXPECT_TRUE(other->page_events().empty());
  EXPECT_EQ(native, std::vector<std::string>{R"({"connected":true})"});
  // The callback writes to `native`, which is destroyed before the fixture because it is declared
  // after it. Removing the listener keeps later events, including any during shutdown, away from
  // the dead vector.
  f.app->unlisten(id);

  // emit_to reaches only the named window; a new page starts without listeners.
  ASSERT_TRUE(f.main()->page_listen("focus-section").get().ok);
  ASSERT_TRUE(f.app->emit_to("other", "focus-section", R"("ignored")").ok());
  ASSERT_TRUE(f.app->emit_to("main", "focus-section", R"("ignored")").ok());
  f.app->run_ui_sync([] {});
  EXPECT_TRUE(other->page_events().empty());
  // The page's record grows and is not cleared by reading: one `view` event from before and one
  // `focus-section` event now make two.
  ASSERT_EQ(f.main()->page_events().size(), 2u);
  EXPECT_EQ(f.main()->page_events()[1].second, R"("ignored")");
  // The subscriptions went away with the old page, so the next `view` event adds nothing and the
  // count stays at two.
  f.main()->navigate("ostrel-app://localhost/index.html");
  ASSERT_TRUE(f.app->emit("view", "{}").ok());
  f.app->run_ui_sync([] {});
  EXPECT_EQ(f.main()->page_events().size(), 2u);
  EXPECT_EQ(native.size(), 1u);

  // `emit()` checks its input and returns an error for a name with a blank in it and for a payload
  // that is not valid JSON.
  EXPECT_FALSE(f.app->emit("bad name", "{}").ok());
  EXPECT_FALSE(f.app->emit("view", "{not json").ok());
}

// Subscribing is itself a command and needs a grant. After the refusal no listener is left behind,
// as the emitted event shows.
TEST(MemoryShell, PagesOfOtherWindowsCannotListen) {
  Fixture f;
  auto web = open_window(*f.app, "web", "https://srv.example/files/", true);
  auto reply = web->page_listen("view").get();
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.json, json("Command plugin:event|listen not allowed by ACL").dump());
  ASSERT_TRUE(f.app->emit("view", "{}").ok());
  f.app->run_ui_sync([] {});
  EXPECT_TRUE(web->page_events().empty());
}

// `main` is taken by the configured window, and the second label is refused for its blank.
TEST(MemoryShell, WindowLabelsAreUnique) {
  Fixture f;
  WindowOptions config;
  config.label = "main";
  EXPECT_FALSE(f.app->create_window(config).ok());
  config.label = "bad label";
  EXPECT_FALSE(f.app->create_window(config).ok());
}

// `prevent_close()` keeps the window alive and the handler hides it instead, so the app goes on
// running with the window out of sight.
TEST(MemoryShell, CloseRequestsGoToTheWindowHandler) {
  AppOptions options;
  options.handlers.on_window_event = [](App& app, WindowEvent& e) {
    if (e.kind == WindowEvent::Kind::CloseRequested) {
      e.prevent_close();
      (void)app.window(e.label)->hide();
    }
  };
  Fixture f(std::move(options));
  // The window starts hidden, so it has to be shown first; otherwise the last check would hold
  // even if the handler had done nothing.
  ASSERT_TRUE(f.main()->show().ok());
  ASSERT_TRUE(f.main()->close().ok());
  // `close()` only files a request, which is handled on the UI thread. The empty task waits for
  // that.
  f.app->run_ui_sync([] {});
  ASSERT_NE(f.app->window("main"), nullptr);
  EXPECT_FALSE(f.main()->is_visible());
}

TEST(MemoryShell, SetupRunsOnTheUiThreadAndItsFailureIsReported) {
  {
    // The flag is atomic because it is written on the UI thread and read by the test. Reading it
    // right after `start()` relies on setup having finished by then.
    std::atomic<bool> on_ui{false};
    AppOptions options;
    options.handlers.setup = [&](App& app) -> Status {
      // Both conditions are part of what setup may count on: it runs on the UI thread, and the
      // configured window already exists.
      on_ui = app.on_ui_thread() && app.window("main") != nullptr;
      return {};
    };
    auto app = MemoryApp::build(make_context(), std::move(options)).value();
    EXPECT_TRUE(app->start().ok());
    EXPECT_TRUE(on_ui.load());
    // The code given to `exit()` comes back from `wait()`, where the caller turns it into the
    // process status.
    app->exit(7);
    EXPECT_EQ(app->wait(), 7);
  }
  // An error from setup comes back through `start()` with its text unchanged, so the caller can
  // report it and needs no running app.
  AppOptions options;
  options.handlers.setup = [](App&) -> Status { return ostrel::Error("menu impossible"); };
  auto app = MemoryApp::build(make_context(), std::move(options)).value();
  Status s = app->start();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "menu impossible");
}

// The first argument is the program path, so the link is the second. Its percent escapes stay as
// they are, and both the native call and the page command return a list, here with one link.
TEST(MemoryShell, DeepLinkOfTheLaunch) {
  AppOptions options;
  options.args = {"/usr/bin/ostrel-desktop", "ostrel://share?path=%2Ftmp%2Fa"};
  Fixture f(std::move(options));
  auto link = f.app->current_deep_link();
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(*link, std::vector<std::string>{"ostrel://share?path=%2Ftmp%2Fa"});
  EXPECT_EQ(f.call(*f.main(), "plugin:deep-link|get_current").json, R"(["ostrel://share?path=%2Ftmp%2Fa"])");
  EXPECT_EQ(f.app->deep_link_schemes(), std::vector<std::string>{"ostrel"});
}

// A launch counts as a link only if the link is the sole argument after the program path. The
// refused cases are another scheme, an extra argument, no argument and a scheme that merely begins
// with `ostrel`. The scheme may be written in capitals.
TEST(MemoryShell, DeepLinkOnlyForExactlyOneLinkArgument) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"/p", "https://x/"}, {"/p", "ostrel://a", "--mirror"}, {"/p"}, {"/p", "ostrelx://a"}}) {
    AppOptions options;
    options.args = args;
    Fixture f(std::move(options));
    EXPECT_FALSE(f.app->current_deep_link().has_value()) << args.size();
  }
  AppOptions options;
  options.args = {"/p", "OSTREL://a?path=x"};
  Fixture f(std::move(options));
  EXPECT_TRUE(f.app->current_deep_link().has_value());
}

// The argument is read as a URL: blanks around it are no part of it, and the
// link goes on in its serialised form.
TEST(MemoryShell, DeepLinkArgumentIsParsedAsAUrl) {
  struct Case {
    std::string arg;
    std::optional<std::string> link;
  };
  // Blanks and line breaks at the ends are removed, while an inner blank becomes `%20`: `a b`
  // turns into `a%20b`. The scheme is put in lower case. A scheme that contains a blank or begins
  // with a digit makes the text no URL, so there is no link.
  const Case cases[] = {
      {" ostrel://x?path=Documents/w", "ostrel://x?path=Documents/w"},
      {"ostrel://x?path=a b\n", "ostrel://x?path=a%20b"},
      {"OSTREL://x", "ostrel://x"},
      {"ostrel x://y", std::nullopt},
      {"1ostrel://x", std::nullopt},
  };
  for (const auto& c : cases) {
    AppOptions options;
    options.args = {"/p", c.arg};
    Fixture f(std::move(options));
    auto link = f.app->current_deep_link();
    if (!c.link) {
      EXPECT_FALSE(link.has_value()) << c.arg;
      continue;
    }
    ASSERT_TRUE(link.has_value()) << c.arg;
    EXPECT_EQ(*link, std::vector<std::string>{*c.link}) << c.arg;
  }
}

TEST(MemoryShell, SecondLaunchDeliversTheLinkThenCallsBack) {
  // The process number in the directory name keeps test runs at the same time from meeting each
  // other's lock.
  const auto dir = std::filesystem::temp_directory_path() / ("ostrel-si-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    std::promise<LaunchMessage> got;
    std::vector<std::string> order;
    AppOptions options;
    options.runtime_dir = dir;
    options.handlers.on_second_instance = [&](App&, LaunchMessage m) {
      // The entry is added before the promise is set, so once the test has the message from the
      // future it can read `order` without a lock.
      order.push_back("callback");
      got.set_value(std::move(m));
    };
    Fixture f(std::move(options));
    f.app->listen(std::string(kDeepLinkEvent), [&](const std::string& payload) { order.push_back(payload); });

    // What a later launch does: find the lock taken and hand its arguments over.
    auto later = SingleInstance::acquire(dir, "io.kestrun.ostrel.desktop", nullptr);
    ASSERT_TRUE(later.ok());
    // The fixture's app already holds the lock for this identifier and directory, so the second
    // `acquire()` succeeds but is not the primary one.
    ASSERT_FALSE(later.value()->primary());
    ASSERT_TRUE(later.value()->forward({{"/p", "ostrel://share?path=x"}, "/home/u"}).ok());
    LaunchMessage m = got.get_future().get();
    EXPECT_EQ(m.args, (std::vector<std::string>{"/p", "ostrel://share?path=x"}));
    EXPECT_EQ(m.cwd, "/home/u");
    // The link event goes out before the callback runs, so a callback can count on the link having
    // been delivered.
    EXPECT_EQ(order, (std::vector<std::string>{R"(["ostrel://share?path=x"])", "callback"}));
    // The running app also remembers the new link as its current one, although its own launch had
    // none.
    EXPECT_EQ(*f.app->current_deep_link(), std::vector<std::string>{"ostrel://share?path=x"});
  }
  // The block above has ended the app, so the directory is no longer in use when it is removed.
  std::filesystem::remove_all(dir);
}

// The messages go wrong in different ways: empty text, no JSON, an array, missing fields, a
// negative id, a command that is a number and an unknown kind. None may reach the handler or stop
// the bridge, which the valid call afterwards proves.
TEST(MemoryShell, MalformedPageMessagesAreIgnored) {
  Fixture f;
  for (const char* m : {"", "not json", "[]", R"({"kind":"invoke"})", R"({"kind":"invoke","id":-1,"cmd":"get_view"})",
                        R"({"kind":"invoke","id":1,"cmd":5})", R"({"kind":"other","id":1,"cmd":"get_view"})"}) {
    f.main()->page_post(m);
  }
  EXPECT_TRUE(f.call(*f.main(), "get_view").ok);
  EXPECT_EQ(f.seen().size(), 1u);
}

// A page message nested past 128 levels is answered with an error before
// anything copies or prints it (a copy or a print recurses once per level);
// 128 levels still go through.
TEST(MemoryShell, DeeplyNestedMessagesAreRefusedAtTheEntry) {
  Fixture f;
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The brackets sit inside the argument object and the message object, so 129 of them make 131
  // levels. The second size shows that the refusal also holds at a depth where a recursive walk
  // could use up the stack.
  for (std::size_t levels : {129u, 100000u}) {
    auto r = f.call(*f.main(), "get_view", R"({"deep":)" + nested(levels) + "}");
    EXPECT_FALSE(r.ok) << levels;
    EXPECT_NE(r.json.find("nested"), std::string::npos) << r.json;
  }
  for (const char* event : {"plugin:event|emit", "plugin:event|emit_to"}) {
    auto r = f.call(*f.main(), event, R"({"event":"x","target":"main","payload":)" + nested(100000) + "}");
    EXPECT_FALSE(r.ok) << event;
  }
  // The refusals above came before dispatch, so no command was noted.
  EXPECT_TRUE(f.seen().empty());
  // 127 levels of arguments inside the message's own object make 128.
  auto r = f.call(*f.main(), "get_view", R"({"deep":)" + nested(126) + "}");
  EXPECT_TRUE(r.ok) << r.json;
  EXPECT_EQ(f.seen().size(), 1u);
}

// A message longer than 16 MiB is dropped whole, key or not; one just below
// goes through. A message whose text lacks the key is dropped too, however it
// is written.
TEST(MemoryShell, OversizedOrKeylessMessagesAreDroppedUnread) {
  Fixture f;
  // `page_post` sends raw text, so the test has to put the window's key in by itself, in the form
  // `"key":"..."`.
  const std::string key = f.main()->bridge_key();
  // Builds a message with `filler` letters as an argument, with or without the key, so that length
  // and key can be tested apart from each other.
  auto message = [&](std::size_t filler, bool keyed) {
    return std::string(R"({"kind":"invoke","id":1,)") + (keyed ? R"("key":")" + key + R"(",)" : "") +
           R"("cmd":"get_view","args":{"x":")" + std::string(filler, 'a') + R"("}})";
  };
  // The filler alone is already longer than 16 MiB, or 16777216 bytes, so the message is too long
  // whatever the length of the key.
  f.main()->page_post(message((16u << 20) + 1, true));
  f.main()->page_post(message(1000, false));
  // This message has the right key, but the blanks around the colon differ from the expected text,
  // so it is dropped as keyless.
  f.main()->page_post(R"({"kind":"invoke","id":1,"key" : ")" + key + R"(","cmd":"get_view"})");
  // This call doubles as a marker. Once it is answered, the messages posted before it have had
  // their turn, so finding only `set_theme` means that they were dropped.
  EXPECT_TRUE(f.call(*f.main(), "set_theme", R"({"theme":"dark"})").ok);
  EXPECT_EQ(f.seen(), std::vector<std::string>{"set_theme"});
  // 200 bytes are left for the rest of the message, the key included, which keeps the whole just
  // under the limit.
  f.main()->page_post(message((16u << 20) - 200, true));
  EXPECT_TRUE(f.call(*f.main(), "set_theme", R"({"theme":"dark"})").ok);
  EXPECT_EQ(f.seen(), (std::vector<std::string>{"set_theme", "get_view", "set_theme"}));
}

// ---- argument rules ----

namespace {

// Stores replies in place of sending them, so argument rules can be tested with no app or window.
// Keeping a list and not just the last reply makes a second answer visible.
struct CaptureSink : ReplySink {
  std::vector<std::pair<bool, std::string>> replies;
  void deliver(bool ok, std::string json) override { replies.emplace_back(ok, std::move(json)); }
};

// A caller that wants to read the replies passes its own sink and keeps a pointer to it; otherwise
// a throwaway one is used. `bytes` marks a raw payload in place of JSON arguments.
Invocation make_inv(const std::string& cmd, const std::string& args, std::shared_ptr<CaptureSink> sink = nullptr,
                    bool bytes = false) {
  if (!sink) sink = std::make_shared<CaptureSink>();
  return Invocation(cmd, args, bytes, "main", manifest::CallOrigin::local_content(), sink);
}

}  // namespace

// A missing key and a null value give different errors for a required argument. Arguments that are
// an array count as having no keys. The messages name the type found and, for simple values, the
// value itself, since pages receive this text.
TEST(Invocation, RequiredArguments) {
  struct Case { const char* args; const char* key; bool boolean; const char* error; } cases[] = {
      {"{}", "theme", false, "invalid args `theme` for command `cmd`: command cmd missing required key theme"},
      {"[]", "theme", false, "invalid args `theme` for command `cmd`: command cmd missing required key theme"},
      {R"({"theme":null})", "theme", false, "invalid args `theme` for command `cmd`: invalid type: null, expected a string"},
      {R"({"theme":5})", "theme", false, "invalid args `theme` for command `cmd`: invalid type: integer `5`, expected a string"},
      {R"({"confirm":"yes"})", "confirm", true,
       "invalid args `confirm` for command `cmd`: invalid type: string \"yes\", expected a boolean"},
      {R"({"confirm":1.5})", "confirm", true,
       "invalid args `confirm` for command `cmd`: invalid type: floating point `1.5`, expected a boolean"},
      {R"({"confirm":{}})", "confirm", true, "invalid args `confirm` for command `cmd`: invalid type: map, expected a boolean"},
  };
  for (const auto& c : cases) {
    Invocation inv = make_inv("cmd", c.args);
    if (c.boolean) {
      auto r = inv.boolean(c.key);
      ASSERT_FALSE(r.ok()) << c.args;
      EXPECT_EQ(r.error().message(), c.error) << c.args;
    } else {
      auto r = inv.text(c.key);
      ASSERT_FALSE(r.ok()) << c.args;
      EXPECT_EQ(r.error().message(), c.error) << c.args;
    }
  }
  // Keys that the handler does not ask for are ignored.
  Invocation ok = make_inv("cmd", R"({"theme":"dark","confirm":true,"extra":1})");
  EXPECT_EQ(ok.text("theme").value(), "dark");
  EXPECT_TRUE(ok.boolean("confirm").value());
}

// For an optional argument, an absent key and a null both give an empty value. A wrong type is
// still an error; in a list the message names the element at fault, so `[1]` reports the integer
// and not the list.
TEST(Invocation, OptionalArguments) {
  Invocation inv = make_inv("mass_delete", R"({"folder":null,"list":["a","b"],"bad":[1],"num":3,"one":"x"})");
  EXPECT_FALSE(inv.optional_text("folder").value().has_value());
  EXPECT_FALSE(inv.optional_text("absent").value().has_value());
  EXPECT_EQ(inv.optional_texts("list").value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(inv.optional_text("num").error().message(),
            "invalid args `num` for command `mass_delete`: invalid type: integer `3`, expected a string");
  EXPECT_EQ(inv.optional_texts("bad").error().message(),
            "invalid args `bad` for command `mass_delete`: invalid type: integer `1`, expected a string");
  EXPECT_EQ(inv.optional_texts("one").error().message(),
            "invalid args `one` for command `mass_delete`: invalid type: string \"x\", expected a sequence");
  // An argument array has no keys, so an optional argument is simply absent.
  EXPECT_FALSE(make_inv("c", "[1]").optional_text("folder").value().has_value());
}

TEST(Invocation, BytesPayloadFailsEveryArgument) {
  Invocation inv = make_inv("add_folder", "", nullptr, true);
  EXPECT_EQ(inv.text("local").error().message(),
            "invalid args `local` for command `add_folder`: command add_folder expected a value for key local but the "
            "IPC call used a bytes payload");
  // An optional argument fails here as well: with a bytes payload there is no way to tell whether
  // it was left out.
  EXPECT_FALSE(inv.optional_text("folder").ok());
}

TEST(Invocation, OneReplyOnly) {
  auto sink = std::make_shared<CaptureSink>();
  Invocation inv = make_inv("cmd", "{}", sink);
  // Copies share one answered state. The copy answers first, so both later answers through the
  // original are dropped without an error.
  Invocation copy = inv;
  copy.resolve_text("first");
  inv.reject("second");
  inv.resolve("{not json");
  ASSERT_EQ(sink->replies.size(), 1u);
  EXPECT_TRUE(sink->replies[0].first);
  EXPECT_EQ(sink->replies[0].second, "\"first\"");

  // Text that is not valid JSON cannot be passed on as a result, so `resolve()` turns it into a
  // rejection and the page still gets its one reply.
  auto sink2 = std::make_shared<CaptureSink>();
  make_inv("cmd", "{}", sink2).resolve("{not json");
  ASSERT_EQ(sink2->replies.size(), 1u);
  EXPECT_FALSE(sink2->replies[0].first);
  EXPECT_EQ(not_found_message("x"), "Command x not found");
  EXPECT_EQ(json_string("a\"b\n"), R"("a\"b\n")");
}

TEST(MakeShell, MemoryWithoutADisplay) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // The values are copied, because changing the environment can invalidate the pointers that
  // `getenv` returned.
  const std::string saved_d = display ? display : "", saved_w = wayland ? wayland : "";
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  EXPECT_EQ(preferred_backend(), Backend::Memory);
  // Only a variable that was set before is restored, so an unset one does not come back as empty
  // text for later tests.
  if (display) setenv("DISPLAY", saved_d.c_str(), 1);
  if (wayland) setenv("WAYLAND_DISPLAY", saved_w.c_str(), 1);

  AppOptions options;
  options.handlers.setup = [](App& app) -> Status {
    // `run()` blocks until the app exits, so setup asks for the exit itself. The code 4 must come
    // back although the request was made during start-up.
    app.exit(4);
    return {};
  };
  auto app = make_shell(Backend::Memory, make_context(), std::move(options));
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(app.value()->run(), 4);
  // The desktop's own autostart is used when none is given.
  EXPECT_NE(dynamic_cast<XdgAutostart*>(&app.value()->autostart()), nullptr);
}
