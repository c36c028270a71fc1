// Bringing one server file into the synced folder.
//
// download_to_file fetches the content into its partial file beside the target
// (partial_names.hpp; folders on the way created one at a time, never through a
// link), hashes it as it arrives, flushes it to disk, proves it against the
// listed hash and the target against the pass's scan, gives it the server's
// time and write permission, and puts it in place with one rename. A body
// larger than the listed size is cut off and counts as content that did not
// prove out.
//
// Endings: installed (base recorded, `down` counted, "↓ {}" logged, a recent
// `down` event); thrown away (content or local file did not match: partial
// removed, `again` set, nothing else); an error (transfer failure: partial
// removed; finishing failure: partial left for the next attempt).
//
// Never lost: over a scanned local file the install exchanges the two, so an
// edit made since the proof is displaced, not overwritten. The displaced
// version waits under its displaced name, which no download truncates or
// removes, until it is dropped (still the scanned version) or kept as a
// conflict copy; after a crash, a kill or a failed rename at any step, the
// next pass finds it through the scan and settles it (settle_displaced).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <optional>
#include <string_view>

#include "engine/issues.hpp"
#include "engine/partial_names.hpp"
#include "engine/scan.hpp"
#include "support/error.hpp"

namespace ostrel {

struct Engine;
struct Entry;

enum class DownloadOutcome { installed, content_mismatch, local_changed };


// scan: the pass's record of rel, or none when the scan had no file there (or
// the caller has just moved it away). probe: called before each side effect; at
// the steps of the install ("download:rename", "download:exchange",
// "download:displaced") a test probe may throw std::system_error to make that
// step fail with that error.
boost::asio::awaitable<Result<DownloadOutcome>> download_to_file(
    Engine& engine, PassStats& stats, std::string_view rel, const Entry& entry, const std::optional<LocalFile>& scan,
    boost::asio::thread_pool& pool, const std::function<void(std::string_view)>& probe = {});

// A local version found under displaced_rel, the displaced name of rel, left by
// an install that did not finish: dropped when its content is rel's base
// version or its listed server version (both are on the server), kept as a
// conflict copy of rel otherwise. On an error it stays where it is.
boost::asio::awaitable<Status> settle_displaced(Engine& engine, PassStats& stats, std::string_view rel,
                                                std::string_view displaced_rel,
                                                const std::optional<std::string>& base_hash,
                                                const std::optional<std::string>& listed_hash,
                                                boost::asio::thread_pool& pool,
                                                const std::function<void(std::string_view)>& probe = {});

}  // namespace ostrel
