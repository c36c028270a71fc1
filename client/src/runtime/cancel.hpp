// Cancellation tokens: a shared flag that asks cooperating tasks to stop.
//
// Copies of a token share one state (a copy is a "clone"). cancel() may be called
// from any thread and is permanent. A child token is cancelled with its parent (and
// its parent's parents) but cancelling a child leaves the parent alone. A token is
// an event source for select() and can be awaited with wait(), which may be raced
// against another wait: `co_await (token.wait() || rx.recv())`.
#pragma once

#include "runtime/select.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace ostrel {

class CancelToken {
 public:
  CancelToken();

  void cancel() const;
  bool cancelled() const;

  // A new token cancelled when this one is (at once if this one already is).
  CancelToken child() const;

  // Completes once the token is cancelled.
  Task<void> wait() const;

  // Event source: ready once cancelled.
  bool ready_now() const { return cancelled(); }
  detail::Subscription subscribe(detail::WakerPtr w) const;

  // Blocks a plain thread until cancelled.
  void blocking_wait() const;

  bool same_as(const CancelToken& o) const { return st_ == o.st_; }

  struct State {
    std::mutex m;
    bool cancelled = false;
    detail::WakerList wakers;
    std::vector<std::weak_ptr<State>> children;
  };

 private:
  explicit CancelToken(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

}  // namespace ostrel
