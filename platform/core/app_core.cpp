/*
 * Carries calls from a page to native handlers, and carries replies and events back. A page
 * message is checked against the window's bridge key, tied to a reply sink for the current page
 * load, tested against the access list, and then answered by a built-in command or the
 * application's handler. Replies and events become script text posted to the UI thread, where the
 * window is checked again because it may have closed or loaded another page. One mutex guards the
 * window registry, reserved labels, native listeners and current link; it is released before
 * listeners or window creation run, since both may call back into this class.
 */
#include "core/app_core.hpp"

#include <unistd.h>

#include <cctype>
#include <future>
#include <random>
#include <thread>
#include <nlohmann/json.hpp>

#include "text/url.hpp"

namespace ostrel::shell {

using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kShellVersion = "1.0.0";

// The leading test makes the script do nothing in a page without the bridge object. The dumped
// JSON doubles as a JavaScript literal, so no further quoting is needed.
std::string bridge_script(const json& message) {
  return "window.__OSTREL_IPC__&&window.__OSTREL_IPC__.receive(" + message.dump() + ");";
}

// Replies to one call of one page: dropped when the window is gone or shows another page.
class WindowReplySink : public ReplySink {
 public:
  // Both pointers are weak, so a call that is answered late or not at all keeps neither the window
  // nor the UI queue alive.
  WindowReplySink(std::weak_ptr<UiPoster> poster, std::weak_ptr<CoreWindow> window, std::uint64_t generation,
                  json id, json page)
      : poster_(std::move(poster)), window_(std::move(window)), generation_(generation), id_(std::move(id)),
        page_(std::move(page)) {}

  // Touches the window only inside the posted job, so a handler may answer from another thread.
  // With id 7, ok true and value "3", and no page, the message is
  // {"kind":"reply","id":7,"ok":true,"value":3}; text that does not parse is sent as null.
  void deliver(bool ok, std::string value) override {
    json msg = json::object();
    msg["kind"] = "reply";
    msg["id"] = id_;
    if (!page_.is_null()) msg["page"] = page_;
    msg["ok"] = ok;
    json v = json::parse(value, nullptr, false);
    if (v.is_discarded()) v = nullptr;
    msg[ok ? "value" : "error"] = std::move(v);
    auto poster = poster_.lock();
    if (!poster) return;
    // Captures copies rather than the sink itself, which may be destroyed before the job runs.
    poster->post([window = window_, generation = generation_, script = bridge_script(msg)] {
      auto w = window.lock();
      // Compared when the job runs, not when it is posted: a page that commits in between raises
      // the generation, and its bridge must not receive an answer to a call it did not make.
      if (w && w->generation() == generation) w->deliver(script);
    });
  }

 private:
  std::weak_ptr<UiPoster> poster_;
  std::weak_ptr<CoreWindow> window_;
  std::uint64_t generation_;
  json id_;
  json page_;
};

// How deep a page's message (and an event's payload) may nest: the bound of
// the project's own JSON reader. Copying or printing a value recurses once per
// level, so a deeper one is refused before anything copies or prints it.
constexpr int kMaxNesting = 128;
constexpr std::string_view kTooDeep = "message nested deeper than 128 levels";

// Parses `text` keeping nothing nested past kMaxNesting; `too_deep` tells
// whether something was left out for that. The parser itself does not recurse.
json parse_bounded(std::string_view text, bool& too_deep) {
  too_deep = false;
  return json::parse(
      text,
      [&too_deep](int depth, json::parse_event_t event, json&) {
        const bool opens = event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        // The outermost container arrives with depth 0, so depths 0 to 127 are kept, which makes
        // 128 levels, and a container at depth 128 is left out. Returning false drops that
        // container but parsing goes on, so the rest of the message is still read.
        if (opens && depth >= kMaxNesting) {
          too_deep = true;
          return false;
        }
        return true;
      },
      false);
}

// An event payload the windows can take: JSON, nested no deeper than the bound.
Status check_payload(std::string_view payload_json) {
  // Callers pass on the original text and deliver_event parses it again without a bound, so this
  // check has to come first.
  bool too_deep = false;
  if (parse_bounded(payload_json, too_deep).is_discarded()) return Error("event payload is not JSON");
  if (too_deep) return Error("event payload nested deeper than 128 levels");
  return {};
}

bool valid_label(std::string_view label) {
  if (label.empty()) return false;
  for (char c : label) {
    // The cast matters: isalnum is undefined for a negative char, which bytes above 127 can be.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

}  // namespace

// The outcome travels through a promise owned by the job: true after fn returns, its exception if
// it throws, false if the job is destroyed without running. Calling this on the UI thread would
// block the very loop that has to run the job.
bool post_and_wait(UiPoster& poster, std::function<void()> fn) {
  // Shared by the copies of the posted job: whichever copy is destroyed last without
  // the job having run tells the waiter it never will.
  struct Job {
    std::function<void()> fn;
    std::promise<bool> done;
    bool settled = false;
    ~Job() {
      if (!settled) done.set_value(false);
    }
    void run() {
      // Set before fn runs, so the destructor does not set the promise a second time, which would
      // throw out of a destructor.
      settled = true;
      try {
        fn();
      } catch (...) {
        done.set_exception(std::current_exception());
        return;
      }
      done.set_value(true);
    }
  };
  auto job = std::make_shared<Job>();
  job->fn = std::move(fn);
  // Taken before posting, because the job may run and be gone as soon as it is queued, and the
  // local pointer is given up below.
  std::future<bool> ran = job->done.get_future();
  poster.post([job] { job->run(); });
  // Gives up the waiter's own reference. If it were kept, a dropped job would not be destroyed
  // while this function waits, and get() would block forever.
  job.reset();
  return ran.get();
}

Error ui_loop_ended() { return Error("la boucle de l'interface est terminée"); }

// ---- CoreWindow ----

namespace {

// Eight 32-bit draws of eight hex digits each give 64 characters, lowest digit first: 0x1234abcd
// becomes "dcba4321". Hex digits need no JSON escaping, which lets handle_page_message look for
// the key in the raw message text.
std::string random_key() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string key;
  for (int i = 0; i < 8; ++i) {
    std::uint32_t v = rd();
    for (int j = 0; j < 8; ++j, v >>= 4) key += kHex[v & 0xF];
  }
  return key;
}

}  // namespace

CoreWindow::CoreWindow(std::string label) : label_(std::move(label)), bridge_key_(random_key()) {}

std::string CoreWindow::new_bridge_key() { return random_key(); }

std::string CoreWindow::bridge_key() const {
  std::lock_guard lock(mu_);
  return bridge_key_;
}

// Key, listeners and generation change together on a page load. The listeners hold handler numbers
// of the page being left, which mean nothing to the next one; raising the generation makes pending
// replies to the old page drop out.
void CoreWindow::page_changed(std::string key) {
  std::lock_guard lock(mu_);
  listeners_.clear();
  bridge_key_ = std::move(key);
  ++generation_;
}

bool CoreWindow::listens(std::string_view event) const {
  std::lock_guard lock(mu_);
  auto it = listeners_.find(event);
  return it != listeners_.end() && !it->second.empty();
}

void CoreWindow::add_listener(const std::string& event, std::uint64_t handler) {
  std::lock_guard lock(mu_);
  // The handlers form a set, so registering the same number twice leaves one entry and a single
  // removal ends it.
  listeners_[event].insert(handler);
}

void CoreWindow::remove_listener(const std::string& event, std::uint64_t handler) {
  std::lock_guard lock(mu_);
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(handler);
  if (it->second.empty()) listeners_.erase(it);
}

// ---- AppCore ----

AppCore::AppCore(manifest::Context context, AppOptions options)
    : context_(std::move(context)), options_(std::move(options)) {
  // Fills each plugin left unset with an in-memory one, so the accessors can dereference these
  // pointers without a null test.
  Plugins& p = options_.plugins;
  if (!p.notifier) p.notifier = std::make_shared<MemoryNotifier>();
  if (!p.dialogs) p.dialogs = std::make_shared<MemoryDialogs>();
  if (!p.opener) p.opener = std::make_shared<MemoryOpener>();
  if (!p.updater) p.updater = std::make_shared<MemoryUpdateInstaller>();
  if (!p.autostart) p.autostart = std::make_shared<MemoryAutostart>();
  if (!p.schemes) p.schemes = std::make_shared<MemorySchemeRegistrar>();
  if (auto it = context_.config.plugins.find("deep-link"); it != context_.config.plugins.end()) {
    // The plugin's configuration is JSON text. Malformed text or an unexpected shape leaves the
    // scheme list empty instead of failing construction, and entries that are not strings are
    // skipped.
    json cfg = json::parse(it->second, nullptr, false);
    if (cfg.is_object() && cfg.contains("desktop") && cfg["desktop"].is_object() &&
        cfg["desktop"].contains("schemes") && cfg["desktop"]["schemes"].is_array()) {
      for (const auto& s : cfg["desktop"]["schemes"]) {
        if (s.is_string()) schemes_.push_back(s.get<std::string>());
      }
    }
  }
}

AppCore::~AppCore() = default;

std::string AppCore::app_page_url(std::string_view page) {
  std::string p(page);
  // "index.html" and "/index.html" give the same address, and an empty page gives the root.
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  return std::string(kAppOrigin) + p;
}

namespace {

// A script that leaves `value` on the page's global object as `name`, for the
// bridge script to take off.
std::string hidden_global_script(std::string_view name, std::string_view value) {
  // Dumping the value as JSON yields a quoted and escaped script literal, whereas the name is
  // inserted as it stands and must be a plain identifier. The property is configurable so that the
  // bridge script can delete it, though it cannot be overwritten by assignment.
  return "Object.defineProperty(window,'" + std::string(name) + "',{value:" + json(std::string(value)).dump() +
         ",configurable:true,enumerable:false,writable:false});";
}

}  // namespace

std::string AppCore::bridge_key_script(std::string_view key) {
  return hidden_global_script("__OSTREL_BRIDGE_KEY__", key);
}

std::string AppCore::bridge_channel_script(std::string_view channel) {
  return hidden_global_script("__OSTREL_BRIDGE_CHANNEL__", channel);
}

manifest::CallOrigin AppCore::origin_of(std::string_view url) {
  const std::string own = std::string(kAppOrigin) + "/";
  if (url.substr(0, own.size()) == own) return manifest::CallOrigin::local_content();
  return manifest::CallOrigin::remote(std::string(url));
}

bool AppCore::valid_event_name(std::string_view event) { return valid_label(event); }

// Works in three steps: reserve the label under the lock, make the window without the lock, then
// register it under the lock. The reservation stops a second caller from taking the same label
// while the window is being made.
Result<std::shared_ptr<Window>> AppCore::create_window(WindowOptions config) {
  if (!valid_label(config.label)) {
    return Error("window labels must be alphanumeric characters, `-`, `/`, `:` or `_`: `" + config.label + "`");
  }
  {
    std::lock_guard lock(mu_);
    if (windows_.count(config.label) || reserved_.count(config.label)) {
      return Error("a webview with label `" + config.label + "` already exists");
    }
    reserved_.insert(config.label);
  }
  Result<std::shared_ptr<CoreWindow>> made = Error("");
  // On the UI thread the window is made directly, since posting and waiting there would deadlock.
  // Elsewhere the job may capture locals by reference because this call does not go on until the
  // job has run or been dropped.
  if (on_ui_thread()) {
    made = make_window(config);
  } else {
    if (!post_and_wait(*poster(), [&] { made = make_window(config); })) made = ui_loop_ended();
  }
  std::lock_guard lock(mu_);
  // Releasing the reservation and registering the window happen under one lock, so no other caller
  // sees the label free in between. After a failure only the reservation goes, and the label can
  // be used again.
  reserved_.erase(config.label);
  if (!made) return std::move(made).error();
  windows_[config.label] = made.value();
  return std::shared_ptr<Window>(made.value());
}

std::shared_ptr<Window> AppCore::window(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return nullptr;
  return it->second;
}

std::vector<std::string> AppCore::window_labels() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [k, _] : windows_) out.push_back(k);
  return out;
}

void AppCore::forget_window(const std::string& label) {
  std::lock_guard lock(mu_);
  // Drops the registry's reference only; the window object lives on while others hold it.
  windows_.erase(label);
}

void AppCore::deliver_event(const std::shared_ptr<CoreWindow>& w, const std::string& event,
                            const std::string& payload) {
  json msg = json::object();
  msg["kind"] = "event";
  msg["event"] = event;
  // Both callers have passed the payload through check_payload, so this parse is known to succeed
  // and to stay within the nesting bound.
  msg["payload"] = json::parse(payload, nullptr, false);
  auto p = poster();
  p->post([weak = std::weak_ptr<CoreWindow>(w), event, script = bridge_script(msg)] {
    auto win = weak.lock();
    // Listening is tested again because the page may have unsubscribed or changed since the job
    // was posted. The generation plays no part here: a newly loaded page that listens to the same
    // event receives it.
    if (win && win->listens(event)) win->deliver(script);
  });
}

// Native listeners run first, on the caller's thread and in order of registration; windows get the
// event later through the UI queue.
Status AppCore::emit(std::string_view event, std::string payload_json) {
  if (!valid_event_name(event)) return Error("invalid event name `" + std::string(event) + "`");
  if (Status payload = check_payload(payload_json); !payload) return payload;
  std::vector<std::function<void(const std::string&)>> natives;
  std::vector<std::shared_ptr<CoreWindow>> windows;
  {
    // Copies the targets so that the lock is not held while listeners run, which lets them call
    // listen, unlisten or emit. A listener removed by an earlier one in the same round is
    // therefore still called.
    std::lock_guard lock(mu_);
    for (const auto& [id, l] : native_listeners_) {
      if (l.first == event) natives.push_back(l.second);
    }
    for (const auto& [label, w] : windows_) windows.push_back(w);
  }
  for (const auto& fn : natives) fn(payload_json);
  const std::string name(event);
  for (const auto& w : windows) {
    if (w->listens(name)) deliver_event(w, name, payload_json);
  }
  return {};
}

// Reaches one window and no native listeners. An unknown label, or a window that does not listen,
// still counts as success.
Status AppCore::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
  if (!valid_event_name(event)) return Error("invalid event name `" + std::string(event) + "`");
  if (Status payload = check_payload(payload_json); !payload) return payload;
  std::shared_ptr<CoreWindow> w;
  {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it != windows_.end()) w = it->second;
  }
  const std::string name(event);
  if (w && w->listens(name)) deliver_event(w, name, payload_json);
  return {};
}

std::uint64_t AppCore::listen(std::string event, std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  // Numbers only grow, so an id is not handed out again after unlisten, and the map's order is the
  // order of registration.
  const std::uint64_t id = next_listener_++;
  native_listeners_.emplace(id, std::make_pair(std::move(event), std::move(fn)));
  return id;
}

void AppCore::unlisten(std::uint64_t id) {
  std::lock_guard lock(mu_);
  native_listeners_.erase(id);
}

Status AppCore::add_capability(const manifest::Capability& config) { return context_.acl.add_capability(config); }

std::optional<std::vector<std::string>> AppCore::current_deep_link() const {
  std::lock_guard lock(mu_);
  return current_link_;
}

Status AppCore::register_deep_link_schemes() {
  for (const auto& s : schemes_) {
    // Stops at the first failure; schemes registered before it are not undone.
    if (Status st = options_.plugins.schemes->register_scheme(s); !st) return st;
  }
  return {};
}

// The argument must parse as a URL, as the URL standard reads it (leading and
// trailing blanks ignored, the scheme lower-cased); the link is then handed on
// in its serialised form.
void AppCore::deliver_deep_link(const std::vector<std::string>& args) {
  if (args.size() != 2) return;
  auto url = parse_url(args[1]);
  if (!url) return;
  bool known = false;
  for (const auto& s : schemes_) known = known || s == url->scheme;
  if (!known) return;
  const std::string link = url->href();
  {
    // Stored before the event goes out, so a listener asking for the current link gets this one.
    // The lock ends with this block because emit takes the same mutex, which is not recursive.
    std::lock_guard lock(mu_);
    current_link_ = std::vector<std::string>{link};
  }
  (void)emit(kDeepLinkEvent, json::array({link}).dump());
}

void AppCore::on_launch_message(LaunchMessage msg) {
  // The link is delivered first, since the handler call below moves the message away.
  deliver_deep_link(msg.args);
  if (options_.handlers.on_second_instance) options_.handlers.on_second_instance(*this, std::move(msg));
}

Status AppCore::start_services() {
  // Single-instance mode is on only when the application handles second launches; otherwise each
  // launch runs on its own.
  if (options_.handlers.on_second_instance) {
    std::filesystem::path dir = options_.runtime_dir;
    if (dir.empty()) {
      auto d = private_runtime_dir(context_.config.identifier);
      if (!d) return std::move(d).error();
      dir = d.value();
    }
    std::weak_ptr<UiPoster> weak = poster();
    // Hands the message over to the UI thread. The weak pointer makes a message that arrives after
    // the UI queue is gone do nothing.
    auto si = SingleInstance::acquire(dir, context_.config.identifier, [this, weak](LaunchMessage m) {
      if (auto p = weak.lock()) p->post([this, m = std::move(m)]() mutable { on_launch_message(std::move(m)); });
    });
    if (!si) return std::move(si).error();
    single_instance_ = std::move(si).value();
    if (!single_instance_->primary()) {
      char buf[4096];
      // If getcwd fails, for example because the path does not fit the buffer, the primary
      // instance receives an empty directory.
      std::string cwd = getcwd(buf, sizeof buf) ? buf : "";
      (void)single_instance_->forward(LaunchMessage{options_.args, cwd});
      std::exit(0);
    }
  }
  // The link this process was started with becomes the current link; it is
  // announced now, before the setup routine could listen for it.
  deliver_deep_link(options_.args);
  return {};
}

// Windows come before setup so that setup can find them by label. The first window that fails ends
// the start without running setup.
Status AppCore::create_configured_windows_and_setup() {
  for (const auto& w : context_.config.windows) {
    if (!w.create) continue;
    auto made = create_window(WindowOptions::from_config(w));
    if (!made) return std::move(made).error();
  }
  if (options_.handlers.setup) return options_.handlers.setup(*this);
  return {};
}

void AppCore::fire_window_event(WindowEvent& event) {
  if (options_.handlers.on_window_event) options_.handlers.on_window_event(*this, event);
}

void AppCore::fire_menu_event(const std::string& id) {
  if (options_.handlers.on_menu_event) options_.handlers.on_menu_event(*this, id);
}

void AppCore::handle_page_message(const std::shared_ptr<CoreWindow>& window, std::string_view message) {
  // Only the top frame's bridge of the page now shown holds the key; another
  // frame's or another page's message is dropped unanswered (an answer would
  // reach the top frame's bridge). A message too long for any call, or whose
  // text does not hold the key as the bridge writes it, is dropped before it
  // is parsed: reading it would cost the UI thread its whole length.
  const std::string window_key = window->bridge_key();
  if (window_key.empty() || message.size() > kMaxPageMessage) return;
  // A cheap filter on the raw text, which requires the exact spelling with no blank after the
  // colon. It may also hit a key nested in the arguments, so the top-level member is compared
  // again after parsing.
  if (message.find("\"key\":\"" + window_key + "\"") == std::string_view::npos) return;
  bool too_deep = false;
  json msg = parse_bounded(message, too_deep);
  if (msg.is_discarded() || !msg.is_object()) return;
  auto key = msg.find("key");
  if (window_key.empty() || key == msg.end() || !key->is_string() ||
      key->get_ref<const std::string&>() != window_key) {
    return;
  }
  auto kind = msg.find("kind");
  auto id = msg.find("id");
  auto cmd = msg.find("cmd");
  // The id must be a non-negative integer: 7 is accepted, while -1, 1.5 or "7" drops the message
  // without an answer, as there is no usable id to reply to.
  if (kind == msg.end() || *kind != "invoke" || id == msg.end() || !id->is_number_unsigned() ||
      cmd == msg.end() || !cmd->is_string()) {
    return;
  }
  json page = nullptr;
  if (auto p = msg.find("page"); p != msg.end() && p->is_string()) page = *p;
  // Takes the generation now, which ties the reply to the page that made this call.
  auto sink = std::make_shared<WindowReplySink>(poster(), window, window->generation(), *id, std::move(page));
  // Key, id and command sit at the top level and survive the bounded parse, so a message nested
  // too deeply can still be answered with an error rather than silence.
  if (too_deep) {
    sink->deliver(false, json_string(kTooDeep));
    return;
  }
  json args = json::object();
  if (auto a = msg.find("args"); a != msg.end()) args = *a;
  // Who is calling, from where: the shell's own knowledge of the window.
  const manifest::CallOrigin origin = origin_of(window->url());
  Invocation inv(cmd->get<std::string>(), args.dump(), false, window->label(), origin, std::move(sink));
  dispatch(window, std::move(inv));
}

// Access is checked before the command is looked up, so an unknown command that is not granted is
// reported as not allowed, not as missing. Names starting with "plugin:" stay with the shell and
// do not reach the application's handler.
void AppCore::dispatch(const std::shared_ptr<CoreWindow>& window, Invocation inv) {
  const std::string& command = inv.command();
  if (!context_.acl.check(command, inv.window_label(), inv.window_label(), inv.origin())) {
    inv.reject(manifest::not_allowed_message(command));
    return;
  }
  if (command.rfind("plugin:", 0) == 0) {
    if (!handle_shell_command(window, inv)) inv.reject(not_found_message(command));
    return;
  }
  const auto& handler = options_.handlers.invoke_handler;
  // A handler returns true to claim the command; false leads to the not-found reply.
  if (!handler || !handler(inv)) inv.reject(not_found_message(command));
}

// Returns true once the call has been answered, rejections included, and false for a name it does
// not know, which dispatch then rejects. The form "return inv.reject(...), true" answers first and
// then yields true.
bool AppCore::handle_shell_command(const std::shared_ptr<CoreWindow>& window, const Invocation& inv) {
  const std::string& c = inv.command();
  // Reads the raw JSON of one argument. A missing key reads as null, and like a negative or
  // fractional number it is refused with a type error.
  auto number = [&](std::string_view key) -> Result<std::uint64_t> {
    json v = json::parse(inv.raw(key), nullptr, false);
    if (!v.is_number_unsigned()) {
      return Error(invalid_args_message(key, c, "invalid type: " + v.dump() + ", expected u32"));
    }
    return v.get<std::uint64_t>();
  };
  if (c == "plugin:event|listen") {
    auto event = inv.text("event");
    if (!event) return inv.reject(event.error().message()), true;
    if (!valid_event_name(*event)) return inv.reject("invalid event name `" + *event + "`"), true;
    auto handler = number("handler");
    if (!handler) return inv.reject(handler.error().message()), true;
    window->add_listener(*event, *handler);
    // The page's handler number doubles as the event id: listening with handler 12 replies 12, and
    // unlisten passes 12 back as "eventId".
    inv.resolve(std::to_string(*handler));
    return true;
  }
  if (c == "plugin:event|unlisten") {
    auto event = inv.text("event");
    if (!event) return inv.reject(event.error().message()), true;
    auto handler = number("eventId");
    if (!handler) return inv.reject(handler.error().message()), true;
    window->remove_listener(*event, *handler);
    inv.resolve_null();
    return true;
  }
  if (c == "plugin:event|emit" || c == "plugin:event|emit_to") {
    std::optional<std::string> target;
    if (c == "plugin:event|emit_to") {
      auto t = inv.text("target");
      if (!t) return inv.reject(t.error().message()), true;
      target = *t;
    }
    auto event = inv.text("event");
    if (!event) return inv.reject(event.error().message()), true;
    // A missing payload arrives as the text "null", which is a valid payload.
    Status s = target ? emit_to(*target, *event, inv.raw("payload")) : emit(*event, inv.raw("payload"));
    if (!s) return inv.reject(s.error().message()), true;
    inv.resolve_null();
    return true;
  }
  const auto& cfg = context_.config;
  if (c == "plugin:app|name") return inv.resolve_text(cfg.product_name), true;
  if (c == "plugin:app|version") return inv.resolve_text(cfg.version), true;
  if (c == "plugin:app|identifier") return inv.resolve_text(cfg.identifier), true;
  if (c == "plugin:app|shell_version") return inv.resolve_text(kShellVersion), true;
  if (c == "plugin:app|bundle_type") return inv.resolve_null(), true;
  if (c == "plugin:app|supports_multiple_windows") return inv.resolve("true"), true;
  if (c.rfind("plugin:window|", 0) == 0) {
    auto label = inv.optional_text("label");
    if (!label) return inv.reject(label.error().message()), true;
    // Without a label, or with a null one, the question is about the calling window. The label is
    // resolved before the command name is compared, so an unknown window is reported first.
    std::shared_ptr<Window> w = label->has_value() ? this->window(**label) : window;
    if (!w) return inv.reject("window not found"), true;
    if (c == "plugin:window|title") return inv.resolve_text(w->title()), true;
    if (c == "plugin:window|is_visible") return inv.resolve(w->is_visible() ? "true" : "false"), true;
    if (c == "plugin:window|is_focused") return inv.resolve(w->is_focused() ? "true" : "false"), true;
    if (c == "plugin:window|is_minimized") return inv.resolve(w->is_minimized() ? "true" : "false"), true;
    return false;
  }
  if (c == "plugin:deep-link|get_current") {
    auto link = current_deep_link();
    inv.resolve(link ? json(*link).dump() : "null");
    return true;
  }
  return false;
}

// ---- shared helpers of shell.hpp ----

WindowOptions WindowOptions::from_config(const manifest::WindowConfig& c) {
  WindowOptions s;
  s.label = c.label;
  s.url = c.url;
  s.title = c.title;
  s.width = c.width;
  s.height = c.height;
  s.center = c.center;
  s.resizable = c.resizable;
  s.visible = c.visible;
  s.focus = c.focus;
  return s;
}

namespace {

// Runs one opener call on a thread of its own and hands its status to `done`;
// an opener held by a shared pointer stays alive until then.
void answer_later(Opener& opener, std::function<Status(Opener&)> call, Opener::Done done) {
  // A null keep means that no shared pointer holds the opener, and its owner must then keep it
  // alive until the thread ends. The callback runs on this new thread, not on the caller's or the
  // UI thread.
  std::thread([keep = opener.weak_from_this().lock(), &opener, call = std::move(call), done = std::move(done)] {
    Status s = call(opener);
    if (done) done(std::move(s));
  }).detach();
}

}  // namespace

// The text is copied into the job, as the caller's string may be gone before the thread reads it.
void Opener::open_url_then(const std::string& url, Done done) {
  answer_later(*this, [url](Opener& o) { return o.open_url(url); }, std::move(done));
}
void Opener::open_path_then(const std::string& path, Done done) {
  answer_later(*this, [path](Opener& o) { return o.open_path(path); }, std::move(done));
}
void Opener::reveal_then(const std::string& path, Done done) {
  answer_later(*this, [path](Opener& o) { return o.reveal(path); }, std::move(done));
}

// A missing tray or an image that cannot be decoded leaves the icon as it was, without reporting
// anything.
void set_tray_icon_png(App& app, std::string_view id, std::span<const std::uint8_t> png) {
  auto tray = app.tray_by_id(id);
  if (!tray) return;
  auto image = decode_png(png);
  if (!image) return;
  (void)tray->set_icon(std::move(image).value());
}

// Leaves the notifier and the dialogs unset; unless the caller fills them, the AppCore constructor
// puts in the in-memory ones. Autostart and scheme registration share one executable path.
Plugins default_linux_plugins(const manifest::Context& ctx, std::vector<std::string> autostart_args) {
  Plugins p;
  const std::string exe = current_exe();
  p.autostart = std::make_shared<XdgAutostart>(xdg_config_home(), "ostrel", ctx.config.product_name, exe,
                                               std::move(autostart_args));
  p.schemes = std::make_shared<XdgSchemeRegistrar>(xdg_data_home(), xdg_config_home(), "ostrel",
                                                   ctx.config.product_name, exe);
  p.opener = std::make_shared<XdgOpener>();
  p.updater = std::make_shared<AppImageInstaller>(AppImageInstaller::running_appimage());
  return p;
}

}  // namespace ostrel::shell
