/*
 * Cancels a tree of tokens by walking shared states: each state visited gets its flag set, its
 * waiting wakers taken and woken, and its live children queued for the same treatment. Parents
 * hold children weakly, so a dropped child is skipped.
 */
#include "runtime/cancel.hpp"

namespace ostrel {

CancelToken::CancelToken() : st_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  // Iterative over the tree of children, never holding two locks at once.
  std::vector<std::shared_ptr<State>> todo{st_};
  while (!todo.empty()) {
    auto s = std::move(todo.back());
    todo.pop_back();
    std::vector<detail::WakerPtr> ws;
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lk(s->m);
      // Whoever set the flag also took this state's children, so the walk need not go below it.
      if (s->cancelled) continue;
      s->cancelled = true;
      ws = s->wakers.take();
      kids = std::move(s->children);
      s->children.clear();
    }
    detail::wake_all(std::move(ws));
    for (auto& k : kids) {
      if (auto c = k.lock()) todo.push_back(std::move(c));
    }
  }
}

bool CancelToken::cancelled() const {
  std::lock_guard lk(st_->m);
  return st_->cancelled;
}

CancelToken CancelToken::child() const {
  auto c = std::make_shared<State>();
  bool parent_cancelled;
  {
    // Check and insertion share one lock: a concurrent cancel() either finds the new child in the
    // list or is seen here through the flag.
    std::lock_guard lk(st_->m);
    parent_cancelled = st_->cancelled;
    if (!parent_cancelled) {
      // Drop entries of children that are gone, so a long-lived parent does not grow.
      std::erase_if(st_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
      st_->children.push_back(c);
    }
  }
  CancelToken t(c);
  if (parent_cancelled) t.cancel();
  return t;
}

Task<void> CancelToken::wait() const {
  CancelToken self = *this;
  co_await wait_ready(self);
}

detail::Subscription CancelToken::subscribe(detail::WakerPtr w) const {
  return detail::subscribe_to(st_, std::move(w));
}

void CancelToken::blocking_wait() const { detail::block_until_ready(*this, nullptr, std::nullopt); }

}  // namespace ostrel
