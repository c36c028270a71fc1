// In-memory plugins: they record what was asked of them.
#include "platform/plugins.hpp"

namespace ostrel::shell {

Status MemoryNotifier::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(mu_);
  // A refused notification is not added to shown_.
  if (fail_) return Error(*fail_);
  shown_.push_back({title, body});
  return {};
}
std::vector<MemoryNotifier::Shown> MemoryNotifier::shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}
void MemoryNotifier::fail_with(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  fail_ = std::move(message);
}

// Records the request and returns at once with the answer last set. That answer is not consumed,
// so repeated calls get the same one until set_answer() changes it.
std::optional<std::string> MemoryDialogs::pick_folder(const std::string& window, const std::string& title,
                                                      const std::optional<std::string>&) {
  std::lock_guard lock(mu_);
  windows_.push_back(window);
  titles_.push_back(title);
  return answer_;
}
void MemoryDialogs::set_answer(std::optional<std::string> answer) {
  std::lock_guard lock(mu_);
  answer_ = std::move(answer);
}
std::vector<std::string> MemoryDialogs::titles() const {
  std::lock_guard lock(mu_);
  return titles_;
}
std::vector<std::string> MemoryDialogs::windows() const {
  std::lock_guard lock(mu_);
  return windows_;
}

Status MemoryOpener::open_url(const std::string& url) { return answer("url", url); }
Status MemoryOpener::open_path(const std::string& path) { return answer("path", path); }
Status MemoryOpener::reveal(const std::string& path) { return answer("reveal", path); }
void MemoryOpener::open_url_then(const std::string& url, Done done) { answer_then("url", url, std::move(done)); }
void MemoryOpener::open_path_then(const std::string& path, Done done) { answer_then("path", path, std::move(done)); }
void MemoryOpener::reveal_then(const std::string& path, Done done) { answer_then("reveal", path, std::move(done)); }
std::vector<MemoryOpener::Action> MemoryOpener::actions() const {
  std::lock_guard lock(mu_);
  return actions_;
}
void MemoryOpener::fail_with(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  fail_ = std::move(message);
}
// From here on answer() blocks its caller and answer_then() parks its callback, until release().
void MemoryOpener::hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}
// Ends a hold for both kinds of caller. The outcome is read now, not when the request was made, so
// a fail_with() during the hold decides what the parked callbacks receive.
void MemoryOpener::release() {
  std::vector<Done> waiting;
  Status status;
  {
    std::lock_guard lock(mu_);
    held_ = false;
    // Taking the whole list under the lock ensures that each parked callback is run by one
    // release() only.
    waiting.swap(waiting_);
    status = answer_locked();
  }
  released_.notify_all();
  // Run without mu_, because a callback may use the opener again and would need that lock.
  for (auto& done : waiting) {
    if (done) done(status);
  }
}
// Blocking form: the action is recorded before the wait, so a test can see it in actions() while
// the caller is still held.
Status MemoryOpener::answer(std::string kind, const std::string& target) {
  std::unique_lock lock(mu_);
  actions_.push_back({std::move(kind), target});
  // The wait gives up mu_ while sleeping, which lets release() take it. The predicate is tested
  // again on waking, so a new hold() set in between keeps the caller waiting.
  released_.wait(lock, [this] { return !held_; });
  return answer_locked();
}
// Callback form: it never blocks on a hold. When nothing is held, the callback runs on the calling
// thread before this returns.
void MemoryOpener::answer_then(std::string kind, const std::string& target, Done done) {
  Status status;
  {
    std::lock_guard lock(mu_);
    actions_.push_back({std::move(kind), target});
    if (held_) {
      waiting_.push_back(std::move(done));
      return;
    }
    status = answer_locked();
  }
  if (done) done(std::move(status));
}
// The caller must already hold mu_, since fail_ is read here without locking.
Status MemoryOpener::answer_locked() const {
  if (fail_) return Error(*fail_);
  return {};
}

Status MemoryAutostart::enable() {
  std::lock_guard lock(mu_);
  enabled_ = true;
  // Counts each enable(), even when already enabled; disable() leaves the count alone.
  ++writes_;
  return {};
}
Status MemoryAutostart::disable() {
  std::lock_guard lock(mu_);
  enabled_ = false;
  return {};
}
Result<bool> MemoryAutostart::is_enabled() {
  std::lock_guard lock(mu_);
  return enabled_;
}
int MemoryAutostart::writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

Status MemorySchemeRegistrar::register_scheme(const std::string& scheme) {
  std::lock_guard lock(mu_);
  // Duplicates are kept, so registering one scheme twice gives two entries.
  schemes_.push_back(scheme);
  return {};
}
std::vector<std::string> MemorySchemeRegistrar::schemes() const {
  std::lock_guard lock(mu_);
  return schemes_;
}

}  // namespace ostrel::shell
