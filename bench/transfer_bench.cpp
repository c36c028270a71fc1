// The transfer benchmark: the first sync of a tree to the local test server and
// the download of the same tree into an empty folder, each by the real sync
// pass (open_sync_folder, make_sync_pass, run_pass), against curl moving the
// same files one by one to and from the same server.
#include <stdlib.h>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include "api/api_client.hpp"
#include "config/client_config.hpp"
#include "engine/engine.hpp"
#include "engine/pass_wrapper.hpp"
#include "engine/status.hpp"
#include "engine/sync_pass.hpp"
#include "local_benches.hpp"
#include "server/test_server.hpp"
#include "hash/blake3.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::bench {

namespace fs = std::filesystem;
namespace ts = test_server;

namespace {

constexpr const char* kUser = "bench";

// `count` files of pseudo-random bytes making `total` bytes, in folders of 100.
fs::path ensure_transfer_tree(const fs::path& data_dir, std::uint64_t total, std::uint64_t count,
                              std::vector<std::string>& rels) {
  count = std::max<std::uint64_t>(1, count);
  const std::string name = "xfer-" + std::to_string(total) + "-" + std::to_string(count);
  const fs::path root = data_dir / name;
  const fs::path done = data_dir / (name + ".done");
  char buf[64];
  for (std::uint64_t i = 0; i < count; ++i) {
    std::snprintf(buf, sizeof buf, "g%02llu/f%04llu.bin", static_cast<unsigned long long>(i / 100),
                  static_cast<unsigned long long>(i));
    rels.push_back(buf);
  }
  if (fs::exists(done)) return root;
  fs::remove_all(root);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  std::vector<std::uint64_t> block;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t size = total / count + (i < total % count ? 1 : 0);
    const fs::path p = root / rels[i];
    fs::create_directories(p.parent_path());
    block.resize(size / 8 + 1);
    for (auto& w : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      w = x;
    }
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(size));
    if (!out) {
      std::fprintf(stderr, "transfer: cannot write %s\n", p.c_str());
      std::exit(1);
    }
  }
  std::ofstream(done).put('\n');
  return root;
}

// One pass over (local, remote) by the product's own path; false on failure.
bool sync_once(const ts::TestServer& server, const std::string& token, const std::string& device_id,
               const fs::path& local, const std::string& remote, const std::string& folder_id, PassStats* stats) {
  ClientConfig config;
  config.server = server.base_url();
  config.login = kUser;
  config.token = token;
  config.device_id = device_id;
  config.instance_id = server.instance_id();
  config.device_name = "bench";
  SyncFolder folder;
  folder.id = folder_id;
  folder.local = local;
  folder.remote = remote;
  config.folders = {folder};
  auto engine = open_sync_folder(config, folder);
  if (!engine) {
    std::fprintf(stderr, "transfer: %s\n", engine.error().full().c_str());
    return false;
  }
  Runtime rt{2, 2};
  auto [tx, rx] = make_watch(FolderStatus{});
  const SyncPassFn inner = make_sync_pass(rt.blocking());
  PassStats captured;
  // The pass itself, its statistics kept on the way out.
  const SyncPassFn pass = [&inner, &captured](Engine& e) -> boost::asio::awaitable<Result<PassStats>> {
    auto r = co_await inner(e);
    if (r) captured = *r;
    co_return r;
  };
  auto again = rt.block_on(run_pass(*engine, tx, pass));
  if (!again) {
    std::fprintf(stderr, "transfer: %s\n", again.error().full().c_str());
    return false;
  }
  *stats = captured;
  if (!engine->pass_errors.empty()) {
    std::fprintf(stderr, "transfer: %zu item errors, first %s: %s\n", engine->pass_errors.size(),
                 engine->pass_errors[0].path.c_str(), engine->pass_errors[0].message.c_str());
    return false;
  }
  return true;
}

bool same_tree(const fs::path& a, const fs::path& b, const std::vector<std::string>& rels) {
  for (const auto& rel : rels) {
    auto ha = blake3_file_hex((a / rel).string());
    auto hb = blake3_file_hex((b / rel).string());
    if (!ha || !hb || *ha != *hb) {
      std::fprintf(stderr, "transfer: %s differs\n", rel.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

Outcome bench_transfer(const fs::path& data_dir, const Sizes& sizes) {
  Outcome out;
  if (!have_program("curl")) {
    std::fprintf(stderr, "transfer: curl not found; skipped\n");
    return out;
  }
  std::vector<std::string> rels;
  const fs::path source = ensure_transfer_tree(data_dir, sizes.transfer_bytes, sizes.transfer_files, rels);
  const fs::path work = data_dir / "xfer-run";
  fs::remove_all(work);
  fs::create_directories(work / "config");
  ::setenv("OSTREL_CLIENT_DIR", (work / "config").c_str(), 1);

  ts::ServerOptions o;
  o.data_dir = (work / "server").string();
  o.users = {{kUser, "secret"}};
  ts::TestServer server(o);
  std::string device_id;
  auto token = server.sign_in(kUser, "bench", &device_id);
  if (!token) {
    std::fprintf(stderr, "transfer: %s\n", token.error().full().c_str());
    out.failed = true;
    return out;
  }
  const std::string auth = "Authorization: Bearer " + *token;
  const std::string base = server.base_url() + "/api/files/";
  if (!server.make_dir(kUser, "Up") || !server.make_dir(kUser, "Curl")) {
    out.failed = true;
    return out;
  }
  const double mb = double(sizes.transfer_bytes) / 1e6;

  // Upload: the pass, then curl (PUT of each file).
  PassStats stats;
  auto t0 = Clock::now();
  if (!sync_once(server, *token, device_id, source, "Up", "0123456789ab", &stats)) {
    out.failed = true;
    return out;
  }
  const double ours_up = seconds_since(t0);
  std::size_t on_server = 0;
  for (const auto& e : server.entries(kUser)) on_server += !e.is_dir && e.path.starts_with("Up/");
  if (on_server != rels.size()) {
    std::fprintf(stderr, "transfer: %zu files on the server of %zu (%llu sent)\n", on_server, rels.size(),
                 static_cast<unsigned long long>(stats.up));
    out.failed = true;
    return out;
  }
  t0 = Clock::now();
  for (const auto& rel : rels) {
    auto r = run_child({"curl", "-sS", "-f", "-o", "/dev/null", "-H", auth, "-H", "Expect:", "-T",
                        (source / rel).string(), base + "Curl/" + rel});
    if (!r.ran) {
      std::fprintf(stderr, "transfer: curl upload of %s failed\n", rel.c_str());
      out.failed = true;
      return out;
    }
  }
  const double curl_up = seconds_since(t0);

  // Download into empty folders: the pass, then curl (GET of each file).
  const fs::path down = work / "down";
  fs::create_directories(down);
  t0 = Clock::now();
  if (!sync_once(server, *token, device_id, down, "Up", "0123456789ac", &stats)) {
    out.failed = true;
    return out;
  }
  const double ours_down = seconds_since(t0);
  const fs::path curl_down = work / "curl-down";
  t0 = Clock::now();
  for (const auto& rel : rels) {
    auto r = run_child({"curl", "-sS", "-f", "--create-dirs", "-o", (curl_down / rel).string(), "-H", auth,
                        base + "Up/" + rel});
    if (!r.ran) {
      std::fprintf(stderr, "transfer: curl download of %s failed\n", rel.c_str());
      out.failed = true;
      return out;
    }
  }
  const double curl_dl = seconds_since(t0);
  if (!same_tree(source, down, rels) || !same_tree(source, curl_down, rels)) {
    std::fprintf(stderr, "transfer: the downloaded tree differs (%llu files received)\n",
                 static_cast<unsigned long long>(stats.down));
    out.failed = true;
    return out;
  }
  server.stop();
  ::unsetenv("OSTREL_CLIENT_DIR");

  const std::string what = std::to_string(sizes.transfer_bytes >> 20) + " MiB in " + std::to_string(rels.size()) +
                           " files";
  Row up;
  up.label = "first sync up, " + what;
  up.ours = fmt("%.0f MB/s", mb / ours_up);
  up.reference = fmt("%.0f MB/s curl", mb / curl_up);
  up.ratio = curl_up / ours_up;
  up.target = ">= 0.9";
  up.met = up.ratio >= 0.9;
  Row dl;
  dl.label = "download into empty folder, " + what;
  dl.ours = fmt("%.0f MB/s", mb / ours_down);
  dl.reference = fmt("%.0f MB/s curl", mb / curl_dl);
  dl.ratio = curl_dl / ours_down;
  dl.target = ">= 0.9";
  dl.met = dl.ratio >= 0.9;
  out.rows = {up, dl};
  fs::remove_all(work);
  return out;
}

}  // namespace ostrel::bench
