// The in-memory layer of the updater's installation: it records what it was given.
#include "platform/updater.hpp"

namespace ostrel::shell {


Status MemoryUpdateInstaller::install(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mu_);
  // Checked before recording: a refused install leaves no entry in installed().
  if (fail_) return Error(*fail_);
  // The explicit length keeps zero bytes inside the payload, and the string owns its copy once the
  // caller's span is gone.
  installed_.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return {};
}

Status MemoryUpdateInstaller::restart(const std::vector<std::string>&) {
  std::lock_guard lock(mu_);
  ++restarts_;
  return {};
}

// The message applies to each later install() until nullopt clears it; restart() does not consult
// it.
void MemoryUpdateInstaller::fail_with(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  fail_ = std::move(message);
}

std::vector<std::string> MemoryUpdateInstaller::installed() const {
  std::lock_guard lock(mu_);
  return installed_;
}

int MemoryUpdateInstaller::restarts() const {
  std::lock_guard lock(mu_);
  return restarts_;
}

}  // namespace ostrel::shell
