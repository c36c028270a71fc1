// The callback that the run loop gives the watcher of its synced folder.
//
// It is watcher_filter feeding the engine's trigger channel, with one change for
// this platform: when the kernel's limit on watches is met below the synced
// folder (the folder itself is always watched, or the watcher would not have
// started), a warning is logged once and no pass is asked for. The engine then
// goes on, and changes in the folders left unwatched are found by the periodic
// full passes. Everything else is watcher_filter's: one trigger per relevant
// event, none for excluded paths, partial downloads or watcher errors, one for
// a lost event queue. Runs on the watcher's thread and never blocks.
#pragma once

#include <filesystem>

#include "engine/exclusions.hpp"
#include "runtime/channel.hpp"
#include "watcher/fs_watcher.hpp"

namespace ostrel {

WatchCallback engine_watch_callback(std::filesystem::path root, ExclusionRules rules, Sender<Unit> trigger);

}  // namespace ostrel
