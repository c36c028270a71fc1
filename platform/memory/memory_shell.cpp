/*
 * Runs the application shell on one dedicated thread fed by a locked queue, with windows and trays
 * that are plain state in memory. Page messages, close requests, navigation and clicks become jobs
 * on that thread, so they run one at a time in posting order, while simple setters and getters
 * just lock the object's own mutex. A page call registers a promise, posts its message, and is
 * completed when deliver() parses the matching reply. The thread must be started before jobs can
 * run, and exit() ends it for good.
 */
#include "memory/memory_shell.hpp"

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace ostrel::shell {

using json = nlohmann::ordered_json;

// ---- the UI thread ----

class MemoryApp::Executor : public UiPoster {
 public:
  void start() {
    std::lock_guard lock(mu_);
    // A second start() while the thread exists does nothing, so there is a single consumer of the
    // queue.
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { loop(); });
  }
  void post(std::function<void()> fn) override {
    // Locals are destroyed in reverse order, so this must stay declared before the guard:
    // destroying a job can run code that needs mu_ again.
    std::function<void()> dropped;  // destroyed once the lock is released
    std::lock_guard lock(mu_);
    if (stopped_) {
      dropped = std::move(fn);
      return;
    }
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }
  void exit(int code) {
    // What is still queued never runs: destroyed here (outside the lock), which
    // releases whoever waits for one of these jobs.
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mu_);
    // The first code wins: after exit(3), the exit(0) made by the application's destructor still
    // leaves 3.
    if (!code_) code_ = code;
    stopped_ = true;
    dropped.swap(queue_);
    cv_.notify_all();
  }
  int wait() {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return code_.has_value(); });
    }
    join();
    std::lock_guard lock(mu_);
    return *code_;
  }
  // Can be called more than once: the handle is moved out under the lock, so one caller gets it
  // and later ones find nothing to join. The join happens without mu_, which the loop needs in
  // order to notice stopped_.
  void join() {
    std::thread t;
    {
      std::lock_guard lock(mu_);
      t = std::move(thread_);
    }
    // A thread cannot join itself, so a call made from a job on the UI thread detaches instead.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
  }
  // A default id equals that of no running thread, so this is false before the loop starts and
  // after it ends.
  bool on_thread() const { return std::this_thread::get_id() == id_; }
  std::optional<int> code() const {
    std::lock_guard lock(mu_);
    return code_;
  }

 private:
  void loop() {
    id_ = std::this_thread::get_id();
    // Once the loop is over no thread is the UI thread (a later thread may get the same id).
    struct Forget {
      std::atomic<std::thread::id>& id;
      ~Forget() { id = std::thread::id(); }
    } forget{id_};
    while (true) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
        // Tested before the queue is touched, so a stop takes precedence over remaining work.
        if (stopped_) return;  // exit ends the loop (and dropped what was still queued)
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without mu_, so a job may post others or call exit(). The job is destroyed at the end
      // of this turn, before the next wait, which frees what it captured.
      fn();
    }
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::thread thread_;
  std::atomic<std::thread::id> id_;
  bool stopped_ = false;
  std::optional<int> code_;
};

// ---- windows ----

MemoryWindow::MemoryWindow(MemoryApp& app, WindowOptions config, std::string url)
    : CoreWindow(config.label), app_(app), config_(std::move(config)), url_(std::move(url)), visible_(config_.visible) {
  // A window created hidden is not focused, whatever its focus option says.
  focused_ = config_.visible && config_.focus;
}

Status MemoryWindow::show() {
  std::lock_guard lock(mu_);
  visible_ = true;
  return {};
}
Status MemoryWindow::hide() {
  std::lock_guard lock(mu_);
  visible_ = false;
  focused_ = false;
  return {};
}
Status MemoryWindow::unminimize() {
  std::lock_guard lock(mu_);
  minimized_ = false;
  return {};
}
Status MemoryWindow::set_focus() {
  std::lock_guard lock(mu_);
  // Focus is ignored on a hidden or minimized window, yet the call still succeeds. After hide(),
  // the order must be show() and then set_focus().
  if (visible_ && !minimized_) focused_ = true;
  return {};
}
void MemoryWindow::minimize() {
  std::lock_guard lock(mu_);
  minimized_ = true;
  focused_ = false;
}
// Only queues the request, so success does not mean the window is closed. On the UI thread the
// handlers may set close_prevented, which leaves the window in place; otherwise it is forgotten
// first and Destroyed is fired after that.
Status MemoryWindow::close() {
  // The job uses this, so it holds a shared reference that keeps the window alive until it has
  // run.
  auto self = std::static_pointer_cast<MemoryWindow>(app_.window(label()));
  app_.post_ui([this, self] {
    if (!self) return;
    WindowEvent ev{label(), WindowEvent::Kind::CloseRequested};
    app_.fire_window_event(ev);
    if (ev.close_prevented) return;
    WindowEvent destroyed{label(), WindowEvent::Kind::Destroyed};
    app_.forget_window(label());
    app_.fire_window_event(destroyed);
  });
  return {};
}
Status MemoryWindow::eval(std::string script) {
  std::lock_guard lock(mu_);
  scripts_.push_back(std::move(script));
  return {};
}
Status MemoryWindow::load_page(std::string url) {
  std::lock_guard lock(mu_);
  loaded_pages_.push_back(std::move(url));
  return {};
}
bool MemoryWindow::is_visible() const {
  std::lock_guard lock(mu_);
  return visible_;
}
bool MemoryWindow::is_minimized() const {
  std::lock_guard lock(mu_);
  return minimized_;
}
bool MemoryWindow::is_focused() const {
  std::lock_guard lock(mu_);
  return focused_;
}
std::string MemoryWindow::title() const { return config_.title; }
std::string MemoryWindow::url() const {
  std::lock_guard lock(mu_);
  return url_;
}

// Plays the page's receiving side: extracts the JSON argument from the script, then completes a
// pending call or stores an event. Text that does not have this shape is ignored.
void MemoryWindow::deliver(const std::string& script) {
  const std::size_t open = script.find("receive(");
  const std::size_t close = script.rfind(");");
  if (open == std::string::npos || close == std::string::npos || close < open) return;
  // The 8 is the length of "receive(". For a.receive({}); open is 2 and close is 12, so the 2
  // characters from index 10 are parsed. The false argument makes bad JSON a discarded value
  // instead of an exception, and the object test below rejects it.
  json msg = json::parse(script.substr(open + 8, close - open - 8), nullptr, false);
  if (!msg.is_object()) return;
  std::lock_guard lock(mu_);
  if (msg["kind"] == "reply") {
    auto it = pending_.find(msg["id"].get<std::uint64_t>());
    // A reply can come after navigate() has cleared the calls of the old page; it is dropped.
    if (it == pending_.end()) return;
    const bool ok = msg["ok"].get<bool>();
    // Indexing a missing member creates a null, so a reply without a value yields the text "null".
    it->second.set_value(PageReply{ok, msg[ok ? "value" : "error"].dump()});
    pending_.erase(it);
  } else if (msg["kind"] == "event") {
    events_.emplace_back(msg["event"].get<std::string>(), msg["payload"].dump());
  }
}

// Sends a command as the page would. The promise is stored before the message is posted, so even
// an immediate reply finds its entry.
std::future<MemoryWindow::PageReply> MemoryWindow::page_invoke(std::string command, std::string args_json) {
  std::future<PageReply> fut;
  json msg = json::object();
  {
    std::lock_guard lock(mu_);
    const std::uint64_t id = next_call_++;
    fut = pending_[id].get_future();
    msg["kind"] = "invoke";
    msg["id"] = id;
  }
  msg["key"] = bridge_key();
  msg["cmd"] = command;
  // The arguments go into the text as given, as a page's JSON.stringify would
  // write them: however deeply they nest, nothing here copies or prints them.
  std::string text = msg.dump();
  // Removes the closing brace so that the arguments can be appended as the last member:
  // {"cmd":"x"} becomes {"cmd":"x","args":{}}.
  text.pop_back();
  // Arguments that are not valid JSON are sent as null, which keeps the whole message parseable.
  text += ",\"args\":" + (json::accept(args_json) ? args_json : std::string("null")) + "}";
  page_post(std::move(text));
  return fut;
}

std::future<MemoryWindow::PageReply> MemoryWindow::page_listen(std::string event) {
  std::uint64_t handler;
  {
    std::lock_guard lock(mu_);
    // Handlers and calls share one counter: on a new window the first listener takes 1 and the
    // call that registers it takes 2.
    handler = next_call_++;
  }
  json args = json::object();
  args["event"] = event;
  args["handler"] = handler;
  return page_invoke("plugin:event|listen", args.dump());
}

void MemoryWindow::page_post(std::string message) {
  auto self = std::static_pointer_cast<CoreWindow>(app_.memory_window(label()));
  // A window the application has forgotten can no longer post, and its message is dropped.
  if (!self) return;
  app_.post_ui([this, self, message = std::move(message)] { app_.handle_page_message(self, message); });
}

std::vector<std::pair<std::string, std::string>> MemoryWindow::page_events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<std::string> MemoryWindow::evaluated_scripts() const {
  std::lock_guard lock(mu_);
  return scripts_;
}
std::vector<std::string> MemoryWindow::loaded_pages() const {
  std::lock_guard lock(mu_);
  return loaded_pages_;
}

// Clearing the pending promises breaks them, so a future still waiting ends with std::future_error
// when read. The lock is released before page_changed(), because url() needs it too.
void MemoryWindow::navigate(std::string url) {
  // On the UI thread, in order with the page's messages, as a web view would.
  app_.run_ui_sync([&] {
    {
      std::lock_guard lock(mu_);
      url_ = std::move(url);
      // The old page is gone with its pending calls.
      pending_.clear();
    }
    page_changed();
  });
}

// ---- tray ----

Status MemoryTray::set_icon(Image icon) {
  std::lock_guard lock(mu_);
  options_.icon = std::move(icon);
  // Counts calls, including those that set the same image again.
  ++icon_changes_;
  return {};
}
Status MemoryTray::set_tooltip(std::string tooltip) {
  std::lock_guard lock(mu_);
  options_.tooltip = std::move(tooltip);
  return {};
}
Status MemoryTray::set_menu(std::shared_ptr<Menu> menu) {
  std::lock_guard lock(mu_);
  options_.menu = std::move(menu);
  return {};
}
Image MemoryTray::icon() const {
  std::lock_guard lock(mu_);
  return options_.icon;
}
std::string MemoryTray::tooltip() const {
  std::lock_guard lock(mu_);
  return options_.tooltip;
}
std::shared_ptr<Menu> MemoryTray::menu() const {
  std::lock_guard lock(mu_);
  return options_.menu;
}
int MemoryTray::icon_changes() const {
  std::lock_guard lock(mu_);
  return icon_changes_;
}
void MemoryTray::click_item(const std::string& id) {
  app_.post_ui([this, id] {
    std::function<void(const std::string&)> fn;
    {
      std::lock_guard lock(mu_);
      // Copied so that the handler runs without mu_ and can change the tray's icon, tooltip or
      // menu.
      fn = options_.on_menu_event;
    }
    if (fn) fn(id);
    app_.fire_menu_event(id);
  });
}
void MemoryTray::icon_event(const TrayIconEvent& event) {
  app_.post_ui([this, event] {
    std::function<void(const TrayIconEvent&)> fn;
    {
      std::lock_guard lock(mu_);
      fn = options_.on_icon_event;
    }
    if (fn) fn(event);
  });
}

// ---- the application ----

MemoryApp::MemoryApp(manifest::Context context, AppOptions options)
    : AppCore(std::move(context), std::move(options)), executor_(std::make_shared<Executor>()) {}

// The thread is stopped and joined here, before the members and the base are destroyed, because
// jobs use the application through plain references.
MemoryApp::~MemoryApp() {
  executor_->exit(0);
  executor_->join();
}

Result<std::unique_ptr<MemoryApp>> MemoryApp::build(manifest::Context context, AppOptions options) {
  std::unique_ptr<MemoryApp> app(new MemoryApp(std::move(context), std::move(options)));
  // On failure the half-built application is destroyed on return, and the caller gets only the
  // error.
  if (Status s = app->start_services(); !s) return std::move(s).error();
  return app;
}

Status MemoryApp::start() {
  executor_->start();
  // Stays the result if the job is dropped because the loop has already ended. Capturing it by
  // reference works because start() waits for the job.
  Status s = ui_loop_ended();
  (void)post_and_wait(*executor_, [&] { s = create_configured_windows_and_setup(); });
  return s;
}

int MemoryApp::wait() { return executor_->wait(); }

int MemoryApp::run() {
  if (Status s = start(); !s) {
    std::fprintf(stderr, "Failed to setup app: %s\n", s.error().full().c_str());
    return 101;
  }
  return wait();
}

void MemoryApp::post_ui(std::function<void()> fn) { executor_->post(std::move(fn)); }
bool MemoryApp::on_ui_thread() const { return executor_->on_thread(); }
std::shared_ptr<UiPoster> MemoryApp::poster() const { return executor_; }

bool MemoryApp::run_ui_sync(std::function<void()> fn) {
  // On the UI thread the function runs inline: waiting for the queue there would block the only
  // thread that empties it.
  if (on_ui_thread()) {
    fn();
    return true;
  }
  return post_and_wait(*executor_, std::move(fn));
}

Result<std::shared_ptr<CoreWindow>> MemoryApp::make_window(const WindowOptions& config) {
  std::string url = config.external ? config.url : app_page_url(config.url);
  return std::shared_ptr<CoreWindow>(std::make_shared<MemoryWindow>(*this, config, std::move(url)));
}

Status MemoryApp::set_app_menu(std::shared_ptr<Menu> menu) {
  std::lock_guard lock(state_mu_);
  app_menu_ = std::move(menu);
  return {};
}

Result<std::shared_ptr<Tray>> MemoryApp::create_tray(TrayOptions options) {
  std::lock_guard lock(state_mu_);
  // The test and the insertion share one lock, so two calls with the same id cannot both succeed.
  if (trays_.count(options.id)) return Error("tray icon `" + options.id + "` already exists");
  auto tray = std::make_shared<MemoryTray>(*this, options);
  trays_[options.id] = tray;
  return std::shared_ptr<Tray>(tray);
}

std::shared_ptr<Tray> MemoryApp::tray_by_id(std::string_view id) { return memory_tray(id); }

std::shared_ptr<MemoryTray> MemoryApp::memory_tray(std::string_view id) {
  std::lock_guard lock(state_mu_);
  // The map's transparent comparator allows a lookup by string_view without building a string.
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

std::shared_ptr<MemoryWindow> MemoryApp::memory_window(std::string_view label) {
  // The unchecked cast relies on the windows being those built by make_window().
  return std::static_pointer_cast<MemoryWindow>(window(label));
}

std::shared_ptr<Menu> MemoryApp::app_menu() const {
  std::lock_guard lock(state_mu_);
  return app_menu_;
}

void MemoryApp::set_theme(Theme theme) {
  std::lock_guard lock(state_mu_);
  theme_ = theme;
}

Theme MemoryApp::theme() const {
  std::lock_guard lock(state_mu_);
  return theme_;
}

void MemoryApp::exit(int code) { executor_->exit(code); }
std::optional<int> MemoryApp::exit_code() const { return executor_->code(); }

void MemoryApp::click_menu_item(const std::string& id) {
  post_ui([this, id] { fire_menu_event(id); });
}

}  // namespace ostrel::shell
