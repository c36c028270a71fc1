/*
 * Wraps the ordinary event filter and splits each batch: watch-limit events end here, at most one
 * of them as a log line, and the others go on to the filter in their order.
 */
#include "engine/watch_callback.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "engine/pass_workers.hpp"
#include "engine/path_text.hpp"
#include "engine/engine_log.hpp"
#include "support/log.hpp"

namespace ostrel {

namespace {

bool is_limit(const WatchEvent& ev) { return ev.kind == WatchKind::watch_limit; }

}  // namespace

WatchCallback engine_watch_callback(std::filesystem::path root, ExclusionRules rules, Sender<Unit> trigger) {
  auto send = [trigger = std::move(trigger)] { trigger.send(Unit{}); };  // a closed channel is ignored
  WatchCallback filter = watcher_filter(root, std::move(rules), std::move(send));
  // Held by shared pointer so that copies of the callback share one flag.
  auto warned = std::make_shared<std::atomic<bool>>(false);
  return [filter = std::move(filter), warned, root = std::move(root)](const std::vector<WatchEvent>& events) {
    // The usual batch goes through whole, without copying its events.
    if (std::none_of(events.begin(), events.end(), is_limit)) {
      filter(events);
      return;
    }
    std::vector<WatchEvent> rest;
    for (const auto& ev : events) {
      if (!is_limit(ev)) {
        rest.push_back(ev);
        continue;
      }
      // exchange returns the old value, so only the first limit event gets past, even within one
      // batch.
      if (warned->exchange(true)) continue;
      log::warn(kEngineTarget,
                "surveillance incomplète de {} : {} ; les changements non surveillés seront vus au passage complet",
                path_text(root), ev.detail);
    }
    if (!rest.empty()) filter(rest);
  };
}

}  // namespace ostrel
