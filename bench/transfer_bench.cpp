// The transfer benchmark: the first sync of a tree to the local test server and
// the download of the same tree into an empty folder, each by the real sync
// pass (open_sync_folder, make_sync_pass, run_pass), against one curl process
// moving the same files over one kept-alive connection (its hashing by b3sum
// included in its time, as the client hashes before it sends). A download
// flushes every file it installs and curl does not: the download is also set
// against the same curl followed by a flush of each file it wrote (the durable
// reference). A first sync of
// many small files shows the per-file cost, and how that cost holds from the
// first tenth of the files to the last.
#include <fcntl.h>
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "api/api_client.hpp"
#include "bench_account.hpp"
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

// The bytes of memory the kernel deems available (MemAvailable); 0 when unknown.
std::uint64_t available_memory() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kib = 0;
  std::string unit;
  while (in >> key >> kib) {
    std::getline(in, unit);
    if (key == "MemAvailable:") return kib * 1024;
  }
  return 0;
}

// Where the test server keeps what it is sent. The server stands for a remote
// machine: the writes it makes belong to that machine's disk, not this
// computer's to make durable. Beside the synced folder, on its file system,
// they would be: a pass syncs the file system of the content it records before
// each save, and would wait there for the server's gigabyte of unwritten
// uploads as if they were the user's own, a wait no real server puts on its
// clients. So the server's data goes to a file system of its own where one is
// at hand (the tmpfs at /dev/shm, when it and the memory have room for `need`
// bytes and a margin), else into `fallback`. The download rows measure the same
// either way: the server reads files it holds in memory (the page cache or the
// tmpfs), and the client writes and flushes its own.
fs::path server_data_dir(const fs::path& fallback, std::uint64_t need) {
  const fs::path shm = "/dev/shm";
  constexpr std::uint64_t kMargin = 1ull << 30;
  struct statfs sf {};
  if (::statfs(shm.c_str(), &sf) != 0 || sf.f_type != TMPFS_MAGIC) return fallback;
  const std::uint64_t room = static_cast<std::uint64_t>(sf.f_bavail) * static_cast<std::uint64_t>(sf.f_bsize);
  if (room < need + kMargin || available_memory() < need + kMargin) return fallback;
  return shm / ("ostrel-bench-server-" + std::to_string(::getpid()));
}

// Removes a folder and all it holds when it goes.
struct RemovedOnExit {
  fs::path path;
  ~RemovedOnExit() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The bytes that `count` files making `total` bytes take on a file system of
// 4 KiB pages.
std::uint64_t paged_bytes(std::uint64_t total, std::uint64_t count) { return total + count * 4096; }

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
// `upload_times`, when given, receives the instant at which each upload starts.
bool sync_once(const ts::TestServer& server, const std::string& token, const std::string& device_id,
               const fs::path& local, const std::string& remote, const std::string& folder_id, PassStats* stats,
               std::vector<Clock::time_point>* upload_times = nullptr) {
  const ClientConfig config =
      one_folder_config({server.base_url(), token, device_id, server.instance_id()}, folder_id, local, remote);
  auto engine = open_sync_folder(config, config.folders.front());
  if (!engine) {
    std::fprintf(stderr, "transfer: %s\n", engine.error().full().c_str());
    return false;
  }
  Runtime rt;  // the program's own: its workers and its blocking pool
  auto [tx, rx] = make_watch(FolderStatus{});
  auto memory = std::make_shared<PassMemory>();
  if (upload_times) {
    upload_times->clear();
    memory->probe = [upload_times](std::string_view step) {
      if (step == "upload") upload_times->push_back(Clock::now());
    };
  }
  const SyncPassFn inner = make_sync_pass(rt.blocking(), memory);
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

// The b3sum hashes of the files, in order, run in batches of paths; the
// time is the caller's to take.
bool b3sum_hashes(const fs::path& root, const std::vector<std::string>& rels, std::vector<std::string>& out) {
  out.clear();
  constexpr std::size_t kBatch = 2000;
  for (std::size_t at = 0; at < rels.size(); at += kBatch) {
    std::vector<std::string> argv = {"b3sum", "--no-names"};
    for (std::size_t i = at; i < std::min(rels.size(), at + kBatch); ++i) argv.push_back((root / rels[i]).string());
    auto r = run_child(argv, Output::capture);
    if (!r.ran) return false;
    std::istringstream in(r.out);
    std::string h;
    while (in >> h) out.push_back(h);
  }
  return out.size() == rels.size();
}

// One curl process running the transfers of a config file in order, over the
// connection it keeps alive; the time of each transfer (from its
// --write-out) lands in `times`.
bool run_curl_config(const fs::path& config, std::vector<double>* times) {
  auto r = run_child({"curl", "--config", config.string()}, Output::capture);
  if (!r.ran) return false;
  if (times) {
    times->clear();
    std::istringstream in(r.out);
    double t = 0;
    while (in >> t) times->push_back(t);
  }
  return true;
}

// The reference for a first sync up: b3sum hashes the files, then one curl
// sends them all, with the headers the server takes (hash, time, empty base).
// Returns the seconds, or a negative value on failure.
double curl_upload_all(const fs::path& root, const std::vector<std::string>& rels, const std::string& base,
                       const std::string& auth, const fs::path& config, std::vector<double>* times = nullptr) {
  const auto t0 = Clock::now();
  std::vector<std::string> hashes;
  if (!b3sum_hashes(root, rels, hashes)) {
    std::fprintf(stderr, "transfer: b3sum failed\n");
    return -1;
  }
  {
    std::ofstream cfg(config, std::ios::trunc);
    for (std::size_t i = 0; i < rels.size(); ++i) {
      const fs::path file = root / rels[i];
      struct stat st {};
      if (::stat(file.c_str(), &st) != 0) return -1;
      const long long ms = static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
      if (i > 0) cfg << "next\n";
      cfg << "silent\nshow-error\nfail\noutput = \"/dev/null\"\nwrite-out = \"%{time_total}\\n\"\n";
      cfg << "header = \"" << auth << "\"\nheader = \"Expect:\"\n";
      cfg << "header = \"x-ostrel-hash: " << hashes[i] << "\"\nheader = \"x-ostrel-mtime: " << ms << "\"\n";
      cfg << "header = \"x-ostrel-base;\"\n";
      cfg << "upload-file = \"" << file.string() << "\"\nurl = \"" << base << rels[i] << "\"\n";
    }
    if (!cfg) return -1;
  }
  if (!run_curl_config(config, times)) {
    std::fprintf(stderr, "transfer: curl upload failed\n");
    return -1;
  }
  return seconds_since(t0);
}

// The reference for a download: one curl fetching every file into `dest`.
double curl_download_all(const std::vector<std::string>& rels, const std::string& base, const std::string& auth,
                         const fs::path& dest, const fs::path& config) {
  const auto t0 = Clock::now();
  {
    std::ofstream cfg(config, std::ios::trunc);
    for (std::size_t i = 0; i < rels.size(); ++i) {
      if (i > 0) cfg << "next\n";
      cfg << "silent\nshow-error\nfail\ncreate-dirs\nheader = \"" << auth << "\"\n";
      cfg << "output = \"" << (dest / rels[i]).string() << "\"\nurl = \"" << base << rels[i] << "\"\n";
    }
    if (!cfg) return -1;
  }
  if (!run_curl_config(config, nullptr)) {
    std::fprintf(stderr, "transfer: curl download failed\n");
    return -1;
  }
  return seconds_since(t0);
}

// The seconds taken to flush each file to the disk, one after the other, as
// a download does; a negative value on failure.
double flush_each(const fs::path& root, const std::vector<std::string>& rels) {
  const auto t0 = Clock::now();
  for (const auto& rel : rels) {
    const int fd = ::open((root / rel).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const bool flushed = ::fdatasync(fd) == 0;
    ::close(fd);
    if (!flushed) return -1;
  }
  return seconds_since(t0);
}

std::size_t files_under(const ts::TestServer& server, const std::string& folder) {
  std::size_t n = 0;
  for (const auto& e : server.entries(kUser)) n += !e.is_dir && e.path.starts_with(folder + "/");
  return n;
}

// Seconds spent on the first and on the last tenth of a series of per-file
// instants.
struct Tenths {
  double first = 0;
  double last = 0;
};

Tenths tenths_of_instants(const std::vector<Clock::time_point>& t) {
  Tenths out;
  const std::size_t k = t.size() / 10;
  if (k == 0) return out;
  out.first = std::chrono::duration<double>(t[k] - t[0]).count();
  out.last = std::chrono::duration<double>(t[t.size() - 1] - t[t.size() - 1 - k]).count();
  return out;
}

}  // namespace

Outcome bench_transfer(const fs::path& data_dir, const Sizes& sizes) {
  Outcome out;
  if (!have_program("curl") || !have_program("b3sum")) {
    std::fprintf(stderr, "transfer: curl or b3sum not found; skipped\n");
    return out;
  }
  const fs::path work = data_dir / "xfer-run";
  fs::remove_all(work);
  fs::create_directories(work / "config");
  ::setenv("OSTREL_CLIENT_DIR", (work / "config").c_str(), 1);

  // The server holds two copies (ours and curl's) of each row's files.
  std::uint64_t need = paged_bytes(sizes.transfer_bytes, sizes.transfer_files);
  if (sizes.small_files > 0) need += paged_bytes(sizes.small_files * sizes.small_size, sizes.small_files);
  if (sizes.linear_files > 0) need += paged_bytes(sizes.linear_files * 1024, sizes.linear_files);
  const RemovedOnExit server_data{server_data_dir(work / "server", 2 * need)};
  std::printf("transfer: the server keeps its files in %s\n", server_data.path.c_str());

  ts::ServerOptions o;
  o.data_dir = server_data.path.string();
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
  int folder_serial = 0;
  // A fresh pair of server folders (ours, curl's) for each measure.
  const auto folders = [&](std::string& ours, std::string& theirs) {
    ++folder_serial;
    ours = "Up" + std::to_string(folder_serial);
    theirs = "Curl" + std::to_string(folder_serial);
    return server.make_dir(kUser, ours).ok() && server.make_dir(kUser, theirs).ok();
  };
  const auto fail = [&](const char* what) {
    std::fprintf(stderr, "transfer: %s\n", what);
    out.failed = true;
    return out;
  };

  // 1. Large files: upload, then download into an empty folder.
  {
    std::vector<std::string> rels;
    const fs::path source = ensure_transfer_tree(data_dir, sizes.transfer_bytes, sizes.transfer_files, rels);
    std::string up_dir, curl_dir;
    if (!folders(up_dir, curl_dir)) return fail("cannot make the server folders");
    const double mb = double(sizes.transfer_bytes) / 1e6;
    PassStats stats;
    settle_disk();
    auto t0 = Clock::now();
    if (!sync_once(server, *token, device_id, source, up_dir, "0123456789ab", &stats)) return fail("upload pass");
    const double ours_up = seconds_since(t0);
    if (files_under(server, up_dir) != rels.size()) return fail("files missing on the server after the pass");
    settle_disk();
    const double curl_up = curl_upload_all(source, rels, base + curl_dir + "/", auth, work / "curl-up.cfg");
    if (curl_up < 0 || files_under(server, curl_dir) != rels.size()) return fail("curl upload");

    const fs::path down = work / "down";
    fs::create_directories(down);
    settle_disk();
    t0 = Clock::now();
    if (!sync_once(server, *token, device_id, down, up_dir, "0123456789ac", &stats)) return fail("download pass");
    const double ours_down = seconds_since(t0);
    const fs::path curl_down = work / "curl-down";
    settle_disk();
    const double curl_dl = curl_download_all(rels, base + up_dir + "/", auth, curl_down, work / "curl-down.cfg");
    if (curl_dl < 0) return fail("curl download");
    const double curl_flush = flush_each(curl_down, rels);
    if (curl_flush < 0) return fail("flush of curl's files");
    const double curl_durable = curl_dl + curl_flush;
    if (!same_tree(source, down, rels) || !same_tree(source, curl_down, rels)) return fail("the trees differ");
    fs::remove_all(down);
    fs::remove_all(curl_down);

    const std::string what =
        std::to_string(sizes.transfer_bytes >> 20) + " MiB in " + std::to_string(rels.size()) + " files";
    Row up;
    up.label = "first sync up, " + what;
    up.ours = fmt("%.0f MB/s", mb / ours_up);
    up.reference = fmt("%.0f MB/s 1 curl", mb / curl_up);
    up.ratio = curl_up / ours_up;
    up.target = ">= 0.8";
    up.met = up.ratio >= 0.8;
    Row dl;
    dl.label = "download into empty folder, " + what;
    dl.ours = fmt("%.0f MB/s", mb / ours_down);
    dl.reference = fmt("%.0f MB/s 1 curl", mb / curl_dl);
    dl.ratio = curl_dl / ours_down;
    dl.target = ">= 0.8";
    dl.met = dl.ratio >= 0.8;
    Row durable;
    durable.label = "download into empty folder, " + what + ", durable reference";
    durable.ours = dl.ours;
    durable.reference = fmt("%.0f MB/s 1 curl + flush", mb / curl_durable);
    durable.ratio = curl_durable / ours_down;
    durable.target = ">= 0.9";
    durable.met = durable.ratio >= 0.9;
    out.rows.push_back(up);
    out.rows.push_back(dl);
    out.rows.push_back(durable);
  }

  // 2. Many small files, against curl.
  if (sizes.small_files > 0) {
    std::vector<std::string> rels;
    const fs::path source =
        ensure_transfer_tree(data_dir, sizes.small_files * sizes.small_size, sizes.small_files, rels);
    std::string up_dir, curl_dir;
    if (!folders(up_dir, curl_dir)) return fail("cannot make the server folders");
    PassStats stats;
    settle_disk();
    const auto t0 = Clock::now();
    if (!sync_once(server, *token, device_id, source, up_dir, "0123456789ad", &stats)) return fail("small pass");
    const double ours = seconds_since(t0);
    if (files_under(server, up_dir) != rels.size()) return fail("small files missing on the server");
    settle_disk();
    const double curl = curl_upload_all(source, rels, base + curl_dir + "/", auth, work / "curl-small.cfg");
    if (curl < 0 || files_under(server, curl_dir) != rels.size()) return fail("curl small upload");
    Row r;
    r.label = "first sync up, " + std::to_string(rels.size()) + " files of " +
              std::to_string(sizes.small_size >> 10) + " KiB";
    r.ours = fmt("%.1f s", ours);
    r.reference = fmt("%.1f s 1 curl", curl);
    r.ratio = curl / ours;
    // Many small files: the per-file cost, which must not exceed curl's.
    r.target = ">= 1.0";
    r.met = r.ratio >= 1.0;
    out.rows.push_back(r);
  }

  // 3. A long first sync of tiny files: the cost per file of the last tenth
  // against the first.
  if (sizes.linear_files > 0) {
    std::vector<std::string> rels;
    const fs::path source = ensure_transfer_tree(data_dir, sizes.linear_files * 1024, sizes.linear_files, rels);
    std::string up_dir, curl_dir;
    if (!folders(up_dir, curl_dir)) return fail("cannot make the server folders");
    PassStats stats;
    std::vector<Clock::time_point> starts;
    settle_disk();
    const auto t0 = Clock::now();
    if (!sync_once(server, *token, device_id, source, up_dir, "0123456789ae", &stats, &starts))
      return fail("long pass");
    const double ours = seconds_since(t0);
    if (files_under(server, up_dir) != rels.size() || starts.size() != rels.size())
      return fail("long pass: files missing on the server");
    const Tenths t = tenths_of_instants(starts);
    const double per = 1e3 / double(rels.size() / 10);
    std::printf("transfer: %zu files of 1 KiB in %.1f s; first tenth %.3f ms per file, last tenth %.3f ms\n",
                rels.size(), ours, t.first * per, t.last * per);
    Row r;
    r.label = "first sync up, " + std::to_string(rels.size()) + " files of 1 KiB: last tenth / first";
    r.ours = fmt("%.3f ms/file", t.last * per);
    r.reference = fmt("%.3f ms/file first", t.first * per);
    r.ratio = t.first > 0 ? t.last / t.first : 0;
    r.target = "<= 1.2";
    r.met = t.first > 0 && r.ratio <= 1.2;
    out.rows.push_back(r);
  }

  server.stop();
  ::unsetenv("OSTREL_CLIENT_DIR");
  fs::remove_all(work);
  return out;
}

}  // namespace ostrel::bench
