// In-memory plugins: they record what was asked of them.
#include "platform/plugins.hpp"

namespace ostrel::shell {

Status MemoryNotifier::notify(const std::string& title, const std::string& body) {
  std::lock_guard lock(mu_);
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

std::optional<std::string> MemoryDialogs::pick_folder(const std::string& title, const std::optional<std::string>&) {
  std::lock_guard lock(mu_);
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

Status MemoryOpener::open_url(const std::string& url) {
  std::lock_guard lock(mu_);
  actions_.push_back({"url", url});
  return {};
}
Status MemoryOpener::open_path(const std::string& path) {
  std::lock_guard lock(mu_);
  actions_.push_back({"path", path});
  return {};
}
Status MemoryOpener::reveal(const std::string& path) {
  std::lock_guard lock(mu_);
  actions_.push_back({"reveal", path});
  return {};
}
void MemoryOpener::open_url_then(const std::string& url, Done done) {
  Status s = open_url(url);
  if (done) done(std::move(s));
}
void MemoryOpener::open_path_then(const std::string& path, Done done) {
  Status s = open_path(path);
  if (done) done(std::move(s));
}
void MemoryOpener::reveal_then(const std::string& path, Done done) {
  Status s = reveal(path);
  if (done) done(std::move(s));
}
std::vector<MemoryOpener::Action> MemoryOpener::actions() const {
  std::lock_guard lock(mu_);
  return actions_;
}

Status MemoryAutostart::enable() {
  std::lock_guard lock(mu_);
  enabled_ = true;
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
  schemes_.push_back(scheme);
  return {};
}
std::vector<std::string> MemorySchemeRegistrar::schemes() const {
  std::lock_guard lock(mu_);
  return schemes_;
}

}  // namespace ostrel::shell
