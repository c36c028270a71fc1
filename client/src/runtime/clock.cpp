/*
 * Supplies time and one-shot timers in two forms, one driven by the system clocks and an
 * io_context, the other moved by hand. In both, a timer already due fires inside schedule() and
 * yields id 0, while a later one gets an id that cancel() accepts. The real clock keeps its timers
 * on a strand and settles races between firing and cancelling through a locked set of live ids.
 * The manual clock runs callbacks from advance_to(), on the calling thread, in due order.
 */
#include "runtime/clock.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <unordered_map>
#include <vector>

namespace ostrel {

std::int64_t unix_secs(WallTime t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Times before the epoch become 0; otherwise the fraction is cut off, so 1999 ms gives 1.
  return s < 0 ? 0 : s;
}

std::int64_t unix_now_secs() { return unix_secs(std::chrono::system_clock::now()); }

std::int64_t unix_ms(WallTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

// ---- RealClock ----------------------------------------------------------------
//
// Every timer operation runs on one strand, so steady_timer objects are never
// touched from two threads at once; schedule() and cancel() only post to it.

struct RealClock::Impl : std::enable_shared_from_this<RealClock::Impl> {
  explicit Impl(boost::asio::io_context& io) : strand(boost::asio::make_strand(io)) {}

  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  std::mutex m;
  // Starts at 1 because schedule() returns 0 for a callback it already ran.
  TimerId next_id = 1;
  // Ids scheduled and neither fired nor cancelled (guarded by m).
  std::unordered_map<TimerId, bool> live;
  // Owned by the strand.
  std::unordered_map<TimerId, std::unique_ptr<boost::asio::steady_timer>> timers;
};

RealClock::RealClock(boost::asio::io_context& io) : impl_(std::make_shared<Impl>(io)) {}

RealClock::~RealClock() {
  // Pending timers end with operation_aborted; their handlers keep Impl alive.
  auto impl = impl_;
  boost::asio::post(impl->strand, [impl] {
    for (auto& [id, t] : impl->timers) t->cancel();
  });
}

MonoTime RealClock::now() const { return std::chrono::steady_clock::now(); }

WallTime RealClock::wall_now() const { return std::chrono::system_clock::now(); }

Clock::TimerId RealClock::schedule(MonoTime at, std::function<void()> fire) const {
  if (at <= now()) {
    // Runs on the caller's thread before schedule() returns, so the caller must not hold a lock
    // that the callback takes.
    fire();
    return 0;
  }
  TimerId id;
  {
    std::lock_guard lk(impl_->m);
    id = impl_->next_id++;
    // Must precede the post: the posted step treats an id missing from `live` as cancelled.
    impl_->live.emplace(id, true);
  }
  auto impl = impl_;
  boost::asio::post(impl->strand, [impl, id, at, fire = std::move(fire)]() mutable {
    {
      std::lock_guard lk(impl->m);
      if (!impl->live.count(id)) return;  // cancelled before it was armed
    }
    auto timer = std::make_unique<boost::asio::steady_timer>(impl->strand, at);
    auto* raw = timer.get();
    impl->timers.emplace(id, std::move(timer));
    raw->async_wait([impl, id, fire = std::move(fire)](const boost::system::error_code& ec) {
      impl->timers.erase(id);
      bool was_live;
      {
        std::lock_guard lk(impl->m);
        was_live = impl->live.erase(id) > 0;
      }
      // The error code alone is not enough: a timer may expire and queue this handler without
      // error just before cancel() removes the id.
      if (!ec && was_live) fire();
    });
  });
  return id;
}

void RealClock::cancel(TimerId id) const {
  if (id == 0) return;
  auto impl = impl_;
  {
    std::lock_guard lk(impl->m);
    // Handler and cancel() both erase the id under the lock, and whichever succeeds decides
    // whether the callback runs. A callback already started is not waited for.
    if (impl->live.erase(id) == 0) return;  // fired or cancelled already
  }
  boost::asio::post(impl->strand, [impl, id] {
    auto it = impl->timers.find(id);
    if (it != impl->timers.end()) {
      it->second->cancel();
    }
    // Otherwise it already fired: posts run in order, so schedule's post that
    // armed it came first. Its handler sees the id gone from `live` either way.
  });
}

// ---- ManualClock --------------------------------------------------------------

ManualClock::ManualClock(WallTime wall)
    : mono_(MonoTime(std::chrono::hours(1000))), wall_(wall) {}

MonoTime ManualClock::now() const {
  std::lock_guard lk(m_);
  return mono_;
}

WallTime ManualClock::wall_now() const {
  std::lock_guard lk(m_);
  return wall_;
}

Clock::TimerId ManualClock::schedule(MonoTime at, std::function<void()> fire) const {
  {
    std::lock_guard lk(m_);
    if (at > mono_) {
      TimerId id = next_id_++;
      // The id in the key keeps timers with the same due time apart; `due_` maps an id back to its
      // time so that cancel() can rebuild the key.
      timers_.emplace(std::make_pair(at, id), std::move(fire));
      due_.emplace(id, at);
      return id;
    }
  }
  fire();
  return 0;
}

void ManualClock::cancel(TimerId id) const {
  std::lock_guard lk(m_);
  auto it = due_.find(id);
  if (it == due_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  due_.erase(it);
}

void ManualClock::advance(Duration d) { advance_to(now() + d); }

void ManualClock::advance_to(MonoTime target) {
  std::function<void()> settle;
  {
    std::lock_guard lk(m_);
    settle = settle_;
  }
  // Let anything already woken act before time moves.
  if (settle) settle();
  // Time stops at each due timer on the way. With timers 2 s and 5 s ahead and a target 4 s ahead,
  // the first fires with now() at 2 s, then time ends at 4 s and the second stays pending. The
  // first entry is looked up afresh each round, so a timer added by a callback within the target
  // fires in this call too.
  for (;;) {
    std::function<void()> fire;
    {
      std::lock_guard lk(m_);
      auto it = timers_.begin();
      if (it == timers_.end() || it->first.first > target) break;
      MonoTime at = it->first.first;
      if (at > mono_) {
        wall_ += at - mono_;
        mono_ = at;
      }
      fire = std::move(it->second);
      due_.erase(it->first.second);
      timers_.erase(it);
    }
    // Called without the lock, so the callback can use schedule(), cancel() or now() on this
    // clock.
    fire();
    if (settle) settle();
  }
  {
    std::lock_guard lk(m_);
    // A target in the past leaves both clocks where they are.
    if (target > mono_) {
      wall_ += target - mono_;
      mono_ = target;
    }
  }
  if (settle) settle();
}

void ManualClock::advance_wall(Duration d) {
  std::lock_guard lk(m_);
  // Moves wall time alone, like a system clock being adjusted; timers follow monotonic time and do
  // not fire.
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard lk(m_);
  wall_ = t;
}

void ManualClock::set_settle(std::function<void()> settle) {
  std::lock_guard lk(m_);
  settle_ = std::move(settle);
}

std::size_t ManualClock::pending() const {
  std::lock_guard lk(m_);
  return timers_.size();
}

std::optional<MonoTime> ManualClock::next_due() const {
  std::lock_guard lk(m_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

}  // namespace ostrel
