#include "engine/save_flushes.hpp"

#include <exception>
#include <thread>
#include <utility>

namespace ostrel {

namespace {

// Runs `work` on a new thread that is never joined; false when no thread could be made.
template <class F>
bool on_own_thread(F work) {
  try {
    std::thread(std::move(work)).detach();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

OneshotReceiver<Status> flush_on_own_thread(std::function<Status()> flush) {
  auto [done, outcome] = make_oneshot<Status>();
  auto sender = std::make_shared<OneshotSender<Status>>(std::move(done));
  auto run = [flush = std::move(flush), sender]() mutable {
    Status s = flush();
    flush = nullptr;  // what it owns goes before the outcome: whoever gets it may use that again
    sender->send(std::move(s));
  };
  if (!on_own_thread(std::move(run))) sender->send(Error("background task failed", Error("no thread for the flush")));
  return std::move(outcome);
}

OneshotReceiver<Status> flush_on_own_thread(std::shared_ptr<SaveFlushes> flushes) {
  return flush_on_own_thread([flushes = std::move(flushes)]() -> Status {
    if (Status s = flushes->reads.flush(); !s) return s;
    return flushes->folders.flush();
  });
}

void release_on_own_thread(std::shared_ptr<SaveFlushes> flushes) {
  if (!flushes) return;
  auto release = [flushes]() mutable { flushes.reset(); };
  if (!on_own_thread(std::move(release))) flushes.reset();
}

}  // namespace ostrel
