/*
 * Keeps a single running instance per name and passes later launches on to it. A file lock in
 * acquire decides who is primary: the primary binds a Unix socket and serves it from a thread of
 * its own, while another process gets an object whose forward sends its arguments and working
 * directory there. A message travels as a four-byte little-endian length and the body made by
 * encode, one per connection, and is complete when the sender closes. The launch callback runs on
 * the serving thread.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ostrel::shell {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxMessage = 1u << 20;

std::string sys_error(const std::string& what) { return what + " : " + std::strerror(errno); }

// lstat does not follow a symbolic link, so a link to a directory is refused. Mode 0700 passes;
// 0750 leaves 050 after the mask and fails.
bool private_dir_ok(const fs::path& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

// Lowest byte first: 258 becomes 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

bool get_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(in[i])) << (8 * i);
  in.remove_prefix(4);
  return true;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // One send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a vanished
    // reader into an error instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

}  // namespace

Result<fs::path> private_runtime_dir(const std::string& name) {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/' && private_dir_ok(xdg)) return fs::path(xdg);
  fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(getuid()));
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error(sys_error("impossible de créer " + dir.string()));
  if (!private_dir_ok(dir)) return Error("dossier d'exécution non privé : " + dir.string());
  return dir;
}

// The working directory goes last as one more text, hence the count of args plus one. For args
// {"a"} and cwd "/": count 2, length 1, a, length 1, /, which is 14 bytes.
std::string SingleInstance::encode(const LaunchMessage& m) {
  std::string out;
  put_u32(out, std::uint32_t(m.args.size() + 1));
  for (const auto& a : m.args) {
    put_u32(out, std::uint32_t(a.size()));
    out += a;
  }
  put_u32(out, std::uint32_t(m.cwd.size()));
  out += m.cwd;
  return out;
}

Result<LaunchMessage> SingleInstance::decode(std::string_view in) {
  std::uint32_t count = 0;
  // At least one text must be there, the working directory. Each takes four bytes or more, so a
  // count above the number of bytes left cannot be right and is refused before the loop.
  if (!get_u32(in, count) || count == 0 || count > in.size()) return Error("message de lancement illisible");
  std::vector<std::string> texts;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t len = 0;
    if (!get_u32(in, len) || len > in.size()) return Error("message de lancement illisible");
    texts.emplace_back(in.substr(0, len));
    in.remove_prefix(len);
  }
  if (!in.empty()) return Error("message de lancement illisible");
  LaunchMessage m;
  m.cwd = std::move(texts.back());
  texts.pop_back();
  m.args = std::move(texts);
  return m;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const fs::path& dir, const std::string& name,
                                                                  Callback on_launch) {
  std::unique_ptr<SingleInstance> si(new SingleInstance());
  si->socket_path_ = dir / (name + ".sock");
  const fs::path lock_path = dir / (name + ".lock");
  if (si->socket_path_.string().size() >= sizeof(sockaddr_un{}.sun_path)) {
    return Error("chemin de socket trop long : " + si->socket_path_.string());
  }
  si->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (si->lock_fd_ < 0) return Error(sys_error("impossible d'ouvrir " + lock_path.string()));
  // The kernel drops the lock once the descriptor is gone, even after a crash, so a leftover lock
  // file blocks nobody and is not deleted.
  if (flock(si->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return Error(sys_error("verrou impossible sur " + lock_path.string()));
    si->primary_ = false;  // another instance holds the lock
    return si;
  }
  // Only the lock's holder may go on to remove the socket file; done earlier, it would cut off a
  // live primary.
  si->primary_ = true;
  si->callback_ = std::move(on_launch);
  ::unlink(si->socket_path_.c_str());  // a socket left by an instance that died
  si->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (si->listen_fd_ < 0) return Error(sys_error("socket"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, si->socket_path_.c_str(), sizeof addr.sun_path - 1);
  // Makes the socket file accessible to its owner alone. The mask belongs to the whole process, so
  // it is put back right after bind.
  const mode_t old = umask(077);
  const int rc = ::bind(si->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (rc != 0) return Error(sys_error("bind " + si->socket_path_.string()));
  if (::listen(si->listen_fd_, 8) != 0) return Error(sys_error("listen"));
  if (::pipe2(si->wake_fd_, O_CLOEXEC) != 0) return Error(sys_error("pipe"));
  // Started last, when the descriptors and callback that serve reads are in place. The raw pointer
  // holds because the object stays on the heap and its destructor joins the thread.
  si->thread_ = std::thread([p = si.get()] { p->serve(); });
  return si;
}

// The thread must be gone before the descriptors it polls are closed. The lock goes last, so a new
// primary cannot bind its socket before ours is unlinked and lose it to that unlink.
SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    (void)!::write(wake_fd_[1], "x", 1);
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  for (int fd : wake_fd_) {
    if (fd >= 0) ::close(fd);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

// Only a failed connect is retried, every 100 ms up to 50 times, or about five seconds. Success
// means the bytes were sent; no reply is read.
Status SingleInstance::forward(const LaunchMessage& message) const {
  // The primary may still be setting up its socket: try for a little while.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error(sys_error("socket"));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path_.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string body = encode(message);
      std::string framed;
      put_u32(framed, std::uint32_t(body.size()));
      framed += body;
      const bool ok = write_all(fd, framed);
      ::close(fd);
      if (!ok) return Error(sys_error("envoi à l'instance en cours"));
      return {};
    }
    ::close(fd);
    usleep(100 * 1000);
  }
  return Error("l'instance en cours ne répond pas");
}

namespace {

// One accepted connection of a later launch, read without blocking.
struct Incoming {
  int fd = -1;
  std::string data;
  std::chrono::steady_clock::time_point deadline;
};

// Reads what the peer has sent so far. True once the connection is done with:
// the peer closed it (the message is complete), failed, or sent too much;
// `complete` tells the first case apart.
bool read_available(Incoming& in, bool& complete) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(in.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n < 0) return true;
    if (n == 0) {
      complete = true;
      return true;
    }
    in.data.append(buf, std::size_t(n));
    if (in.data.size() > kMaxMessage + 4) return true;
  }
}

}  // namespace

// Connections are served side by side: a peer that connects and stays silent
// is dropped after kReadLimit, and never holds up another launch meanwhile.
void SingleInstance::serve() {
  using Clock = std::chrono::steady_clock;
  // Counted from the accept and not extended by data that trickles in.
  constexpr auto kReadLimit = std::chrono::seconds(5);
  std::vector<Incoming> open;
  while (true) {
    std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    for (const auto& in : open) fds.push_back({in.fd, POLLIN, 0});
    int timeout_ms = -1;
    if (!open.empty()) {
      auto first = open.front().deadline;
      for (const auto& in : open) first = std::min(first, in.deadline);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()).count();
      // The cast rounds down, so one is added: 2.7 ms left becomes 3, and poll does not wake just
      // short of the deadline and spin. With no connection open, -1 waits without limit.
      timeout_ms = static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;

    // The connections first, then new ones (fds[2 + i] is open[i]).
    std::vector<Incoming> still;
    const auto now = Clock::now();
    for (std::size_t i = 0; i < open.size(); ++i) {
      Incoming& in = open[i];
      bool complete = false;
      bool done = false;
      if (fds[2 + i].revents) done = read_available(in, complete);
      if (!done && now >= in.deadline) done = true;
      if (!done) {
        still.push_back(std::move(in));
        continue;
      }
      ::close(in.fd);
      if (!complete) continue;
      std::string_view view(in.data);
      std::uint32_t size = 0;
      // The prefix must match the bytes received exactly, so a message cut off halfway is ignored.
      if (!get_u32(view, size) || size != view.size()) continue;
      auto msg = decode(view);
      if (msg && callback_) callback_(std::move(msg).value());
    }
    open = std::move(still);

    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    // Only the same user may hand over a launch.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
      ::close(fd);
      continue;
    }
    open.push_back(Incoming{fd, {}, Clock::now() + kReadLimit});
  }
  for (const auto& in : open) ::close(in.fd);
}

}  // namespace ostrel::shell
