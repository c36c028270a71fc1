// Bringing one server file into the synced folder.
//
// download_to_file fetches the content into ".{name}.ostrel-part" beside the
// target (folders on the way created one at a time, never through a link),
// hashes it as it arrives, flushes it to disk, proves it against the listed
// hash and the target against the pass's scan, gives it the server's time and
// write permission, and puts it in place with one rename. A body larger than the
// listed size is cut off and counts as content that did not prove out.
//
// Endings: installed (base recorded, `down` counted, "↓ {}" logged, a recent
// `down` event); thrown away (content or local file did not match: partial
// removed, `again` set, nothing else); an error (transfer failure: partial
// removed; finishing failure: partial left for the next attempt).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <optional>
#include <string_view>

#include "engine/issues.hpp"
#include "engine/scan.hpp"
#include "support/error.hpp"

namespace ostrel {

struct Engine;
struct Entry;

enum class DownloadOutcome { installed, content_mismatch, local_changed };

// The partial file's name for a target name: ".{name}.ostrel-part".
std::string partial_name(std::string_view target_name);

// scan: the pass's record of rel, or none when the scan had no file there (or
// the caller has just moved it away). probe: called before each side effect.
boost::asio::awaitable<Result<DownloadOutcome>> download_to_file(
    Engine& engine, PassStats& stats, std::string_view rel, const Entry& entry, const std::optional<LocalFile>& scan,
    boost::asio::thread_pool& pool, const std::function<void(std::string_view)>& probe = {});

}  // namespace ostrel
