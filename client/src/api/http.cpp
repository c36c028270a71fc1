// The libcurl transfer engine: one multi handle on a thread of its own.
//
// Requests are handed to the engine thread through a command queue (woken with
// curl_multi_wakeup); callbacks run on that thread only. A reply's head is delivered at the
// end of the engine's round in which the header block of the final (non-1xx, non-followed)
// response ends, with what of the body came in that round (a small reply comes whole, in
// one hand-over, and is read without waiting again); its body is kept in
// a bounded buffer, and the transfer is paused while the reader lags behind, so a large
// download never piles up in memory. A reply streamed to a sink hands it the bytes held,
// then every later piece straight from the write callback. Redirects are followed here
// rather than by curl, so that the rules on methods, bodies, origins and schemes are ours.
// A request of a sequence waits on the engine thread for the end of the one before it and
// is started there, in the same round, once that one succeeded.
#include "api/http.hpp"

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "api/url_text.hpp"
#include "runtime/runtime.hpp"
#include "client_version.hpp"
#include "text/ascii.hpp"
#include "text/url.hpp"

namespace asio = boost::asio;

namespace ostrel {

const char* method_name(HttpMethod m) {
  switch (m) {
    case HttpMethod::Get: return "GET";
    case HttpMethod::Post: return "POST";
    case HttpMethod::Put: return "PUT";
    case HttpMethod::Delete: return "DELETE";
  }
  return "GET";
}

namespace {

std::mutex g_options_mutex;
HttpOptions g_default_options;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

// A header value may hold any byte but the control characters (tab excepted).
bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool valid_header_name(std::string_view n) {
  if (n.empty()) return false;
  return std::all_of(n.begin(), n.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The proxy for a URL of that scheme, as the environment names it ("" for none).
std::string proxy_for(std::string_view scheme) {
  std::optional<std::string> p;
  if (scheme == "https") {
    p = env("HTTPS_PROXY");
    if (!p) p = env("https_proxy");
  } else {
    // HTTP_PROXY in upper case is ignored under CGI, where a request header could set it.
    if (!env("REQUEST_METHOD")) p = env("HTTP_PROXY");
    if (!p) p = env("http_proxy");
  }
  if (!p) p = env("ALL_PROXY");
  if (!p) p = env("all_proxy");
  return p.value_or("");
}

std::string no_proxy() {
  auto p = env("NO_PROXY");
  if (!p) p = env("no_proxy");
  return p.value_or("");
}

Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot open " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error("cannot read " + path);
  return ss.str();
}

}  // namespace

void set_default_http_options(HttpOptions options) {
  std::lock_guard lock(g_options_mutex);
  g_default_options = std::move(options);
}

HttpOptions default_http_options() {
  std::lock_guard lock(g_options_mutex);
  return g_default_options;
}

BodySource memory_body(std::string bytes) {
  auto data = std::make_shared<std::string>(std::move(bytes));
  auto pos = std::make_shared<std::size_t>(0);
  BodySource src;
  src.length = data->size();
  src.read = [data, pos](std::span<char> buf) -> Result<std::size_t> {
    std::size_t n = std::min(buf.size(), data->size() - *pos);
    std::memcpy(buf.data(), data->data() + *pos, n);
    *pos += n;
    return n;
  };
  src.rewind = [pos]() -> Status {
    *pos = 0;
    return {};
  };
  return src;
}

namespace http_detail {

// One operation waiting for the engine: its handler, its cancellation slot and the work
// that keeps its executor alive.
template <class T>
struct Pending {
  asio::any_completion_handler<void(T)> handler;
  asio::cancellation_slot slot;
  asio::any_io_executor work;
  detail::RuntimeService* runtime;  // of the executor's context

  // Runs the handler on its own executor. Once the handler has run, the
  // runtime may end at once, while this thread still holds copies of the
  // executor (the post makes some): the runtime waits for the count of such
  // posts to come back to zero before it goes.
  void complete(T value) {
    runtime->foreign_post_started();
    {
      const asio::any_io_executor ex = std::move(work);
      asio::post(ex, [h = std::move(handler), slot = slot, v = std::move(value), w = ex]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(h)(std::move(v));
      });
    }
    runtime->foreign_post_finished();
  }
};

template <class T, class Handler>
Pending<T> make_pending(Handler&& handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  asio::any_io_executor ex = asio::get_associated_executor(handler);
  asio::any_io_executor work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  detail::RuntimeService* runtime = &detail::service_of(work);
  return Pending<T>{asio::any_completion_handler<void(T)>(std::forward<Handler>(handler)), slot, std::move(work),
                    runtime};
}

using HeadResult = Result<HttpResponse>;
using ChunkResult = Result<std::optional<std::string>>;
using SinkResult = Result<bool>;

constexpr std::size_t kBufferCap = 256 * 1024;    // body bytes held before the transfer pauses
constexpr std::size_t kDrainLimit = 256 * 1024;   // rest of a dropped reply read to keep the connection
constexpr long kUploadBuffer = 256 * 1024;       // libcurl's upload buffer, filled by one read of the body
constexpr long kMinUploadBuffer = 16 * 1024;     // the smallest upload buffer libcurl takes
constexpr long kReceiveBuffer = 256 * 1024;      // libcurl's receive buffer: large reads, large pieces
constexpr int kMaxRedirects = 10;

Error canceled_error() { return Error("operation was canceled"); }

// The mark of a request of a sequence that was never sent.
struct NotSent {};
Error not_sent_error() { return Error::with("request not sent: the request before it failed", NotSent{}); }

class Core;

struct Transfer : std::enable_shared_from_this<Transfer> {
  // The request, fixed when sent.
  std::shared_ptr<Engine> engine;
  std::weak_ptr<Core> core;
  std::shared_ptr<const HttpOptions> options;
  std::shared_ptr<const std::string> ca_blob;
  HttpMethod method = HttpMethod::Get;
  std::string url;       // the URL of the current hop
  std::string origin;    // scheme://host:port of the first URL
  bool first_https = false;
  std::vector<HttpHeader> headers;
  std::optional<std::string> authorization;
  std::shared_ptr<BodySource> body;
  std::uint64_t body_sent = 0;  // of the current hop (engine thread)
  int redirects = 0;
  bool same_origin_redirects = false;

  // Engine-thread state of the current hop.
  CURL* easy = nullptr;
  curl_slist* slist = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::vector<HttpHeader> hop_headers;
  bool redirecting = false;
  // The final reply's head has ended; it is handed over at the end of the
  // engine's round, with whatever of the body (and its end) came in that round.
  bool head_due = false;
  long last_status = 0;
  std::string location;
  std::optional<Error> source_error;
  // The body's consumer once stream_to attached it, the wait for its end, and the
  // error it failed with.
  BodySink sink;
  std::optional<Pending<SinkResult>> sink_done;
  std::optional<Error> sink_error;
  // Paused to let the engine's commands run (a sink's body may keep the engine in
  // curl for as long as it keeps coming); resumed once they ran.
  bool yielded = false;
  const std::atomic<bool>* commands_waiting = nullptr;
  // Its place in a sequence: the transfer it goes out after, until it is started;
  // once it ended, whether its exchange succeeded (a 2xx reply received whole);
  // the transfers waiting to go out after it.
  std::shared_ptr<Transfer> after;
  bool ended = false;
  bool succeeded = false;
  std::vector<std::shared_ptr<Transfer>> followers;

  // Shared between the engine thread and the reader, under `m`.
  std::mutex m;
  std::optional<Pending<HeadResult>> head;
  std::optional<Pending<ChunkResult>> reader;
  bool head_delivered = false;
  // A started request's head (or failure) that came before its sender awaited it,
  // and whether the sender let go of it unawaited.
  std::optional<HeadResult> early_head;
  bool forsaken = false;
  std::string buffer;
  bool paused = false;
  bool finished = false;
  bool dropped = false;
  std::size_t drained = 0;
  std::optional<Error> failure;

  ~Transfer() {
    if (slist) curl_slist_free_all(slist);
    if (easy) curl_easy_cleanup(easy);
  }

  void post_to_core(std::function<void(Core&)> fn);
  void deliver_head();
  void fail(const Error& e);
  void end_sink(SinkResult r);
};

// The engine thread's world: the multi handle, the running transfers, the command queue.
class Core : public std::enable_shared_from_this<Core> {
 public:
  CURLM* multi = nullptr;

  ~Core() {
    if (multi) curl_multi_cleanup(multi);
  }

  void post(std::function<void(Core&)> fn) {
    {
      std::lock_guard lock(qm_);
      queue_.push_back(std::move(fn));
      commands_waiting_.store(true, std::memory_order_relaxed);
    }
    curl_multi_wakeup(multi);
  }

  void stop() {
    {
      std::lock_guard lock(qm_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi);
  }

  void run();
  // Starts the transfer, or, in a sequence, leaves it to the end of the one before.
  void start(const std::shared_ptr<Transfer>& t);
  void cancel(const std::shared_ptr<Transfer>& t);
  void unpause(const std::shared_ptr<Transfer>& t);
  void attach_sink(const std::shared_ptr<Transfer>& t, BodySink sink, Pending<SinkResult> done);
  void resume(const std::shared_ptr<Transfer>& t);
  void resume_yielded();

 private:
  void on_done(CURL* easy, CURLcode code);
  void deliver_due_heads();
  void follow(const std::shared_ptr<Transfer>& t);
  void detach(const std::shared_ptr<Transfer>& t);
  void abandon(const std::shared_ptr<Transfer>& t, const Error& e);
  void begin(const std::shared_ptr<Transfer>& t);
  void release(const std::shared_ptr<Transfer>& t, bool succeeded);

  std::mutex qm_;
  std::deque<std::function<void(Core&)>> queue_;
  std::atomic<bool> commands_waiting_{false};
  bool stopping_ = false;
  std::map<CURL*, std::shared_ptr<Transfer>> active_;
};

void Transfer::post_to_core(std::function<void(Core&)> fn) {
  if (auto c = core.lock()) c->post(std::move(fn));
}

// Builds the reply head from the current hop and hands it to the sender.
void Transfer::deliver_head() {
  HttpResponse r;
  r.engine_ = engine;
  r.transfer_ = shared_from_this();
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  r.status_ = static_cast<std::uint16_t>(code);
  r.url_ = url;
  r.headers_ = hop_headers;
  std::optional<Pending<HeadResult>> h;
  std::optional<HeadResult> unwanted;  // let go of outside the lock
  {
    std::lock_guard lock(m);
    head_delivered = true;
    h = std::move(head);
    head.reset();
    if (!h) {
      if (forsaken) unwanted.emplace(std::move(r));
      else early_head.emplace(std::move(r));
    }
  }
  if (h) h->complete(std::move(r));
}

// Ends the transfer with an error, wherever it stands.
void Transfer::fail(const Error& e) {
  std::optional<Pending<HeadResult>> h;
  std::optional<Pending<ChunkResult>> rd;
  {
    std::lock_guard lock(m);
    finished = true;
    if (!head_delivered) {
      h = std::move(head);
      head.reset();
      head_delivered = true;
      if (!h && !forsaken) early_head.emplace(e);
    } else {
      failure = e;
      rd = std::move(reader);
      reader.reset();
    }
  }
  if (h) h->complete(e);
  if (rd) rd->complete(e);
  end_sink(e);
}

// The sink's wait completed, the sink let go: it is never called again.
void Transfer::end_sink(SinkResult r) {
  sink = nullptr;
  if (!sink_done) return;
  Pending<SinkResult> done = std::move(*sink_done);
  sink_done.reset();
  done.complete(std::move(r));
}

class Engine {
 public:
  static Result<std::shared_ptr<Engine>> instance();

  Engine(std::shared_ptr<Core> core) : core_(std::move(core)) {
    thread_ = std::thread([c = core_] { c->run(); });
  }
  ~Engine() {
    core_->stop();
    if (std::this_thread::get_id() == thread_.get_id()) {
      thread_.detach();  // the last handle went away on the engine thread itself
    } else {
      thread_.join();
    }
  }
  const std::shared_ptr<Core>& core() const { return core_; }

 private:
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

Result<std::shared_ptr<Engine>> Engine::instance() {
  static std::once_flag once;
  static CURLcode init = CURLE_OK;
  std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (init != CURLE_OK) return Error("builder error", Error(curl_easy_strerror(init)));

  static std::mutex mu;
  static std::weak_ptr<Engine> current;
  std::lock_guard lock(mu);
  if (auto e = current.lock()) return e;
  auto core = std::make_shared<Core>();
  core->multi = curl_multi_init();
  if (!core->multi) return Error("builder error", Error("curl_multi_init failed"));
  curl_multi_setopt(core->multi, CURLMOPT_MAXCONNECTS, 64L);
  auto e = std::make_shared<Engine>(core);
  current = e;
  return e;
}

namespace {

std::string hop_error_text(const Transfer& t, CURLcode code) {
  std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  return detail;
}

size_t header_cb(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t total = size * n;
  std::string_view line(p, total);
  if (line.starts_with("HTTP/")) {
    t->hop_headers.clear();
    t->redirecting = false;
    t->head_due = false;
    t->location.clear();
    return total;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 100 && code < 200) return total;  // an interim reply; the real one follows
    t->last_status = code;
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    if (redirect) {
      for (const auto& [name, value] : t->hop_headers) {
        if (name == "location") {
          t->location = value;
          t->redirecting = true;
          break;
        }
      }
    }
    if (!t->redirecting) t->head_due = true;
    return total;
  }
  if (line.front() == ' ' || line.front() == '\t') return total;  // obsolete line folding
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  t->hop_headers.emplace_back(ascii_lowercase(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
  return total;
}

size_t write_cb(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t total = size * n;
  if (t->redirecting) return total;  // the body of a redirect is dropped
  if (t->sink_error) return 0;  // the sink failed: nothing more is taken
  bool sink_stopped = false;
  if (t->sink && total > 0) {
    if (t->commands_waiting->load(std::memory_order_relaxed)) {
      t->yielded = true;
      return CURL_WRITEFUNC_PAUSE;  // the piece comes again once the commands ran
    }
    Result<bool> more = t->sink(std::span<const char>(p, total));
    if (!more) {
      t->sink_error = std::move(more).error();
      return 0;  // curl ends the transfer: a write error, the sink's error its cause
    }
    if (*more) return total;
    // The rest, this piece included, is drained as that of a dropped reply.
    t->end_sink(false);
    sink_stopped = true;
  }
  std::optional<Pending<ChunkResult>> rd;
  std::string piece;
  {
    std::lock_guard lock(t->m);
    if (sink_stopped) t->dropped = true;
    if (t->dropped) {
      t->drained += total;
      return t->drained > kDrainLimit ? 0 : total;
    }
    if (t->buffer.size() >= kBufferCap) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // Pieces gathering while the reader is busy get room for a whole buffer
    // at once: growing by doubling would copy the bytes held again at each
    // step. A reply that comes in one piece keeps its own size.
    if (!t->buffer.empty() && t->buffer.capacity() - t->buffer.size() < total)
      t->buffer.reserve(std::max(t->buffer.size() + total, kBufferCap + static_cast<std::size_t>(kReceiveBuffer)));
    t->buffer.append(p, total);
    if (t->reader) {
      rd = std::move(t->reader);
      t->reader.reset();
      piece.swap(t->buffer);
    }
  }
  if (rd) rd->complete(std::optional<std::string>(std::move(piece)));
  return total;
}

// The body, held to the length announced: no byte past it goes out, and a
// source that ends sooner fails the transfer, where the server would wait for
// the rest until the stall limit.
size_t read_cb(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  if (!t->body) return 0;
  const std::uint64_t left = t->body->length - t->body_sent;
  if (left == 0) return 0;
  auto r = t->body->read(std::span<char>(buf, static_cast<std::size_t>(std::min<std::uint64_t>(size * n, left))));
  if (!r) {
    t->source_error = r.error();
    return CURL_READFUNC_ABORT;
  }
  if (*r == 0) {
    t->source_error = Error("the request body ended before its announced length");
    return CURL_READFUNC_ABORT;
  }
  t->body_sent += *r;
  return *r;
}

int seek_cb(void* ud, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(ud);
  if (!t->body || offset != 0 || origin != SEEK_SET || !t->body->rewind) return CURL_SEEKFUNC_CANTSEEK;
  if (!t->body->rewind()) return CURL_SEEKFUNC_FAIL;
  t->body_sent = 0;
  return CURL_SEEKFUNC_OK;
}

// Sets up the easy handle of the transfer's current hop.
Status setup_easy(Transfer& t) {
  CURL* e = curl_easy_init();
  if (!e) return Error("curl_easy_init failed");
  t.easy = e;
  t.errbuf[0] = 0;
  t.body_sent = 0;  // each hop sends the body from its start
  t.hop_headers.clear();
  t.redirecting = false;
  t.head_due = false;
  t.location.clear();
  const HttpOptions& o = *t.options;
  std::string ua = std::string("ostrel-client/").append(kClientVersion);
  curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_USERAGENT, ua.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count() * 1000));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(1, o.stall_limit.count())));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (t.ca_blob) {
    curl_blob blob{const_cast<char*>(t.ca_blob->data()), t.ca_blob->size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
  }
  std::string scheme = ascii_lowercase(t.url.substr(0, t.url.find(':')));
  std::string proxy = proxy_for(scheme);
  std::string noproxy = no_proxy();
  curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, noproxy.c_str());
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);

  bool has_content_type = false;
  curl_slist* sl = nullptr;
  auto add = [&sl](const std::string& line) { sl = curl_slist_append(sl, line.c_str()); };
  // Authorization goes only to the origin it was given for (the first hop's
  // URL is the one that origin was taken from).
  if (t.authorization && (t.redirects == 0 || url_origin(t.url) == t.origin))
    add("Authorization: " + *t.authorization);
  for (const auto& [name, value] : t.headers) {
    if (name == "content-type") has_content_type = true;
    // curl drops "name:" without a value; "name;" sends the header empty.
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  add("Expect:");

  switch (t.method) {
    case HttpMethod::Get:
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      break;
    case HttpMethod::Post:
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      if (!has_content_type) add("Content-Type:");
      if (t.body) {
        curl_easy_setopt(e, CURLOPT_READFUNCTION, read_cb);
        curl_easy_setopt(e, CURLOPT_READDATA, &t);
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, seek_cb);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body->length));
      } else {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, "");
      }
      break;
    case HttpMethod::Put:
    case HttpMethod::Delete:
      if (t.method == HttpMethod::Delete) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
      if (t.method == HttpMethod::Put || t.body) {
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        // No larger than the body needs: a small file costs no large buffer.
        curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE,
                         static_cast<long>(std::clamp<std::uint64_t>(t.body ? t.body->length : 0, kMinUploadBuffer,
                                                                     kUploadBuffer)));
        curl_easy_setopt(e, CURLOPT_READFUNCTION, read_cb);
        curl_easy_setopt(e, CURLOPT_READDATA, &t);
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, seek_cb);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                         static_cast<curl_off_t>(t.body ? t.body->length : 0));
      }
      break;
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, sl);
  t.slist = sl;
  return {};
}

}  // namespace

void Core::run() {
  for (;;) {
    std::deque<std::function<void(Core&)>> cmds;
    bool stopping;
    {
      std::lock_guard lock(qm_);
      cmds.swap(queue_);
      commands_waiting_.store(false, std::memory_order_relaxed);
      stopping = stopping_;
    }
    for (auto& c : cmds) c(*this);
    if (stopping) break;
    resume_yielded();
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) on_done(msg->easy_handle, msg->data.result);
    }
    deliver_due_heads();
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  auto rest = std::move(active_);
  for (auto& [easy, t] : rest) {
    curl_multi_remove_handle(multi, easy);
    t->fail(Error("HTTP client stopped"));
    release(t, false);
  }
}

void Core::detach(const std::shared_ptr<Transfer>& t) {
  if (!t->easy) return;
  curl_multi_remove_handle(multi, t->easy);
  active_.erase(t->easy);
  curl_easy_cleanup(t->easy);
  t->easy = nullptr;
  if (t->slist) curl_slist_free_all(t->slist);
  t->slist = nullptr;
}

void Core::start(const std::shared_ptr<Transfer>& t) {
  if (t->ended) return;  // abandoned before it could start
  if (std::shared_ptr<Transfer> before = std::move(t->after)) {
    if (!before->ended) {
      before->followers.push_back(t);
      return;
    }
    if (!before->succeeded) return abandon(t, not_sent_error());
  }
  if (t->body && t->body->check) {
    if (Status ready = t->body->check(); !ready) return abandon(t, Error("request not sent", std::move(ready).error()));
  }
  begin(t);
}

// The current hop on the wire.
void Core::begin(const std::shared_ptr<Transfer>& t) {
  if (auto st = setup_easy(*t); !st) {
    t->fail(Error("error sending request for url (" + t->url + ")", st.error()));
    release(t, false);
    return;
  }
  t->commands_waiting = &commands_waiting_;
  active_[t->easy] = t;
  curl_multi_add_handle(multi, t->easy);
}

// The transfer has ended: those waiting to follow it go out now, or never.
void Core::release(const std::shared_ptr<Transfer>& t, bool succeeded) {
  t->ended = true;
  t->succeeded = succeeded;
  for (auto& next : std::exchange(t->followers, {})) {
    if (succeeded) start(next);
    else abandon(next, not_sent_error());
  }
  t->engine.reset();
}

void Core::cancel(const std::shared_ptr<Transfer>& t) {
  if (!t->ended) abandon(t, canceled_error());
}

void Core::abandon(const std::shared_ptr<Transfer>& t, const Error& e) {
  detach(t);
  t->fail(e);
  release(t, false);
}

// The bytes held go to the sink first, then, while the transfer runs, every piece
// from the write callback.
void Core::attach_sink(const std::shared_ptr<Transfer>& t, BodySink sink, Pending<SinkResult> done) {
  std::string held;
  bool unpause = false;
  bool finished = false;
  std::optional<Error> failure;
  {
    std::lock_guard lock(t->m);
    held.swap(t->buffer);
    unpause = t->paused;
    t->paused = false;
    finished = t->finished;
    failure = t->failure;
  }
  t->sink = std::move(sink);
  t->sink_done.emplace(std::move(done));
  if (failure) return t->end_sink(std::move(*failure));
  if (!held.empty()) {
    Result<bool> more = t->sink(std::span<const char>(held));
    if (!more) {
      Error e("request or response body error", std::move(more).error());
      if (finished) return t->end_sink(std::move(e));
      return abandon(t, e);
    }
    if (!*more) {
      t->end_sink(false);
      if (finished) return;
      {
        std::lock_guard lock(t->m);
        t->dropped = true;
        t->drained += held.size();
      }
    }
  }
  if (finished) return t->end_sink(true);
  if (unpause) resume(t);
}

void Core::resume_yielded() {
  std::vector<std::shared_ptr<Transfer>> yielded;
  for (auto& [easy, t] : active_) {
    if (t->yielded) yielded.push_back(t);
  }
  for (auto& t : yielded) {
    t->yielded = false;
    if (t->easy) resume(t);
  }
}

// A paused transfer goes on. What it held comes through the write callback at
// once, and a piece refused there (by the sink, or past the drain limit) ends
// the transfer here: curl reports it from this call only.
void Core::resume(const std::shared_ptr<Transfer>& t) {
  const CURLcode rc = curl_easy_pause(t->easy, CURLPAUSE_CONT);
  if (rc == CURLE_OK) return;
  abandon(t, Error("request or response body error", t->sink_error ? *t->sink_error : Error(curl_easy_strerror(rc))));
}

void Core::unpause(const std::shared_ptr<Transfer>& t) {
  if (t->easy) resume(t);
}

void Core::on_done(CURL* easy, CURLcode code) {
  auto it = active_.find(easy);
  if (it == active_.end()) {
    curl_multi_remove_handle(multi, easy);
    return;
  }
  std::shared_ptr<Transfer> t = it->second;
  if (code == CURLE_OK && t->redirecting) {
    detach(t);
    follow(t);
    return;
  }
  bool delivered;
  {
    std::lock_guard lock(t->m);
    delivered = t->head_delivered;
  }
  const bool succeeded = code == CURLE_OK && t->last_status >= 200 && t->last_status < 300;
  if (code == CURLE_OK) {
    std::optional<Pending<ChunkResult>> rd;
    std::string rest;
    {
      std::lock_guard lock(t->m);
      t->finished = true;
      if (t->reader) {
        rd = std::move(t->reader);
        t->reader.reset();
        rest.swap(t->buffer);
      }
    }
    // A head not handed over yet goes with its whole body and its end: the
    // sender reads them all without waiting again.
    if (!delivered) t->deliver_head();
    if (rd) {
      if (rest.empty()) rd->complete(std::optional<std::string>());
      else rd->complete(std::optional<std::string>(std::move(rest)));
    }
    t->end_sink(true);
  } else {
    // A head that came in full before the failure is handed over first: what
    // failed is then the body, as it would have been a round later.
    if (!delivered && t->head_due) {
      t->deliver_head();
      delivered = true;
    }
    Error cause = t->source_error ? *t->source_error
                  : t->sink_error   ? *t->sink_error
                                    : Error(hop_error_text(*t, code));
    if (delivered) {
      t->fail(Error("request or response body error", cause));
    } else {
      t->fail(Error("error sending request for url (" + t->url + ")", cause));
    }
  }
  detach(t);
  release(t, succeeded);
}

void Core::deliver_due_heads() {
  for (auto& [easy, t] : active_) {
    if (!t->head_due) continue;
    t->head_due = false;
    bool delivered;
    {
      std::lock_guard lock(t->m);
      delivered = t->head_delivered;
    }
    if (!delivered) t->deliver_head();
  }
}

void Core::follow(const std::shared_ptr<Transfer>& t) {
  auto fail = [&](std::string why) {
    t->fail(Error("error following redirect for url (" + t->url + ")", Error(std::move(why))));
    release(t, false);
  };
  if (++t->redirects > kMaxRedirects) return fail("too many redirects");
  auto next = resolve_url(t->url, t->location);
  if (!next) return fail(next.error().full());
  std::string scheme = ascii_lowercase(next->substr(0, next->find(':')));
  if (scheme != "http" && scheme != "https") return fail("redirect to an unsupported scheme");
  if (scheme == "http" && (t->first_https || t->url.starts_with("https:")))
    return fail("redirect from https to http refused");
  if (t->same_origin_redirects && url_origin(*next) != t->origin) return fail("redirect to another origin refused");
  long code = t->last_status;
  bool to_get = code == 303 ? true : ((code == 301 || code == 302) && t->method == HttpMethod::Post);
  if (to_get) {
    t->method = HttpMethod::Get;
    t->body.reset();
    std::erase_if(t->headers, [](const HttpHeader& h) {
      return h.first == "content-type" || h.first == "content-length" || h.first == "transfer-encoding";
    });
  } else if (t->body) {
    if (!t->body->rewind) return fail("the request body cannot be sent again");
    if (auto st = t->body->rewind(); !st) return fail(st.error().full());
  }
  t->url = *next;
  begin(t);
}

}  // namespace http_detail

using namespace http_detail;

Result<HttpClient> make_http_client(HttpOptions options) {
  auto engine = Engine::instance();
  if (!engine) return engine.error();
  HttpClient c;
  if (options.extra_ca_file) {
    // The extra roots come after the system's own bundle, which stays trusted.
    std::string blob;
    std::string bundle = "/etc/ssl/certs/ca-certificates.crt";
    if (CURL* probe = curl_easy_init()) {
      char* path = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path) bundle = path;
      curl_easy_cleanup(probe);
    }
    if (auto sys = read_file(bundle)) blob = std::move(*sys) + "\n";
    auto extra = read_file(*options.extra_ca_file);
    if (!extra) return Error("builder error", extra.error());
    blob += *extra;
    c.ca_blob_ = std::make_shared<const std::string>(std::move(blob));
  }
  c.engine_ = std::move(*engine);
  c.options_ = std::make_shared<const HttpOptions>(std::move(options));
  return c;
}

Result<HttpClient> make_http_client() { return make_http_client(default_http_options()); }

HttpRequest::HttpRequest(HttpClient client, HttpMethod method, std::string url)
    : client_(std::move(client)), method_(method), url_(std::move(url)) {}

HttpRequest& HttpRequest::query(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string q;
  for (const auto& [k, v] : pairs) {
    if (!q.empty()) q.push_back('&');
    q += form_urlencode(k);
    q.push_back('=');
    q += form_urlencode(v);
  }
  url_ = append_query(url_, q);
  return *this;
}

HttpRequest& HttpRequest::header(std::string_view name, std::string value) {
  headers_.emplace_back(ascii_lowercase(name), std::move(value));
  return *this;
}

bool HttpRequest::has_header(std::string_view name) const {
  return std::any_of(headers_.begin(), headers_.end(), [&](const HttpHeader& h) { return ascii_iequals(h.first, name); });
}

HttpRequest& HttpRequest::authorization(std::string value) {
  authorization_ = std::move(value);
  return *this;
}

HttpRequest& HttpRequest::same_origin_redirects() {
  same_origin_redirects_ = true;
  return *this;
}

HttpRequest& HttpRequest::body(std::string bytes, std::string_view content_type) {
  if (!content_type.empty() && !has_header("content-type")) header("content-type", std::string(content_type));
  body_ = std::make_shared<BodySource>(memory_body(std::move(bytes)));
  return *this;
}

HttpRequest& HttpRequest::body(BodySource source) {
  body_ = std::make_shared<BodySource>(std::move(source));
  return *this;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers_) {
    if (ascii_iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    this->~HttpResponse();
    new (this) HttpResponse(std::move(other));
  }
  return *this;
}

HttpResponse::~HttpResponse() {
  if (!transfer_) return;
  auto t = std::move(transfer_);
  bool unpause = false;
  {
    std::lock_guard lock(t->m);
    if (t->finished) return;
    t->dropped = true;
    t->drained += t->buffer.size();
    t->buffer.clear();
    std::string().swap(t->buffer);
    unpause = t->paused;
    t->paused = false;
  }
  if (unpause) t->post_to_core([t](Core& c) { c.unpause(t); });
}

namespace {

// Cancellation of a pending operation: the transfer is taken off the engine thread.
struct Canceller {
  std::weak_ptr<Transfer> transfer;
  void operator()(asio::cancellation_type) {
    if (auto t = transfer.lock()) t->post_to_core([t](Core& c) { c.cancel(t); });
  }
};

}  // namespace

Error body_too_large(std::size_t cap) {
  return Error("request or response body error",
               Error("the reply body is larger than " + std::to_string(cap) + " bytes"));
}

namespace {

// What a reader of the body can take at once, if anything: the bytes held, else
// the failure, else the end. Called under the transfer's lock; `unpause` tells
// whether the engine is to resume the transfer.
std::optional<ChunkResult> take_ready(Transfer& t, bool& unpause) {
  if (!t.buffer.empty()) {
    std::string piece;
    piece.swap(t.buffer);
    unpause = t.paused;
    t.paused = false;
    return ChunkResult(std::optional<std::string>(std::move(piece)));
  }
  if (t.failure) return ChunkResult(*t.failure);
  if (t.finished) return ChunkResult(std::optional<std::string>());
  return std::nullopt;
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> HttpResponse::chunk() {
  if (!transfer_) co_return std::optional<std::string>();
  auto t = transfer_;
  // What is there already is taken without a wait (a small reply comes whole).
  {
    bool unpause = false;
    std::optional<ChunkResult> now;
    {
      std::lock_guard lock(t->m);
      now = take_ready(*t, unpause);
    }
    if (now) {
      if (unpause) t->post_to_core([t](Core& c) { c.unpause(t); });
      co_return std::move(*now);
    }
  }
  // The initiation is a named object: a capturing temporary inside a co_await expression
  // is destroyed twice by g++ 12.
  auto init = [t](auto handler) {
        auto p = make_pending<ChunkResult>(std::move(handler));
        std::optional<ChunkResult> now;
        bool unpause = false;
        {
          std::lock_guard lock(t->m);
          now = take_ready(*t, unpause);
          if (!now) {
            if (p.slot.is_connected()) p.slot.template emplace<Canceller>(Canceller{t});
            t->reader.emplace(std::move(p));
          }
        }
        if (now) p.complete(std::move(*now));
        if (unpause) t->post_to_core([t](Core& c) { c.unpause(t); });
      };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(ChunkResult)>(init, asio::use_awaitable);
}

asio::awaitable<Result<std::string>> HttpResponse::bytes(std::size_t cap) {
  std::string all;
  // Room for the announced length at once: growing a large listing by doubling
  // would hold up to three times its size while it is copied.
  if (auto length = header("content-length")) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec == std::errc() && end == length->data() + length->size() && n <= cap) all.reserve(n);
  }
  for (;;) {
    auto piece = co_await chunk();
    if (!piece) co_return std::move(piece).error();
    if (!*piece) co_return all;
    if ((*piece)->size() > cap - all.size()) co_return body_too_large(cap);
    all += **piece;
  }
}

asio::awaitable<Result<bool>> HttpResponse::stream_to(BodySink sink) {
  if (!transfer_) co_return true;
  auto t = transfer_;
  auto init = [t, &sink](auto handler) {
        auto p = make_pending<SinkResult>(std::move(handler));
        if (p.slot.is_connected()) p.slot.template emplace<Canceller>(Canceller{t});
        // A command of the queue is copied: what it carries is shared.
        auto carried = std::make_shared<std::pair<BodySink, std::optional<Pending<SinkResult>>>>(std::move(sink),
                                                                                                 std::move(p));
        t->post_to_core([t, carried](Core& c) { c.attach_sink(t, std::move(carried->first), std::move(*carried->second)); });
      };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(SinkResult)>(init, asio::use_awaitable);
}

StartedRequest start(HttpRequest request, const StartedRequest* after) {
  StartedRequest s;
  auto refused = [&s](Error e) {
    s.refused_ = std::move(e);
    return std::move(s);
  };
  if (!request.client_.valid()) return refused(Error("builder error", Error("no HTTP client")));
  auto url = request_url(request.url_);
  if (!url) return refused(Error("builder error", url.error()));
  for (const auto& [name, value] : request.headers_) {
    if (!valid_header_name(name)) return refused(Error("builder error", Error("invalid HTTP header name")));
    if (!valid_header_value(value)) return refused(Error("builder error", Error("failed to parse header value")));
  }
  if (request.authorization_ && !valid_header_value(*request.authorization_))
    return refused(Error("builder error", Error("failed to parse header value")));
  if (after && !after->transfer_) return refused(not_sent_error());

  auto t = std::make_shared<Transfer>();
  t->engine = request.client_.engine_;
  t->core = request.client_.engine_->core();
  t->options = request.client_.options_;
  t->ca_blob = request.client_.ca_blob_;
  t->method = request.method_;
  t->url = std::move(url->url);
  t->origin = std::move(url->origin);
  t->first_https = t->url.starts_with("https:");
  t->headers = std::move(request.headers_);
  t->authorization = std::move(request.authorization_);
  t->body = std::move(request.body_);
  t->same_origin_redirects = request.same_origin_redirects_;
  if (t->body && t->body->rewind) {
    if (auto st = t->body->rewind(); !st) return refused(Error("builder error", st.error()));
  }
  if (after) t->after = after->transfer_;
  s.transfer_ = t;
  t->post_to_core([t](Core& c) { c.start(t); });
  return s;
}

bool is_not_sent(const Error& e) { return e.find<NotSent>() != nullptr; }

StartedRequest& StartedRequest::operator=(StartedRequest&& other) noexcept {
  if (this != &other) {
    this->~StartedRequest();
    new (this) StartedRequest(std::move(other));
  }
  return *this;
}

StartedRequest::~StartedRequest() {
  if (!transfer_ || awaited_) return;
  auto t = std::move(transfer_);
  std::optional<HeadResult> early;
  {
    std::lock_guard lock(t->m);
    t->forsaken = true;
    early = std::move(t->early_head);
    t->early_head.reset();
  }
  early.reset();
  t->post_to_core([t](Core& c) { c.cancel(t); });
}

asio::awaitable<Result<HttpResponse>> StartedRequest::reply() {
  if (refused_) co_return *refused_;
  if (!transfer_ || awaited_) co_return Error("builder error", Error("no request to await"));
  awaited_ = true;
  auto t = transfer_;
  // The initiation is a named object: a capturing temporary inside a co_await expression
  // is destroyed twice by g++ 12.
  auto init = [t](auto handler) {
        auto p = make_pending<HeadResult>(std::move(handler));
        std::optional<HeadResult> early;
        {
          std::lock_guard lock(t->m);
          if (t->early_head) {
            early = std::move(t->early_head);
            t->early_head.reset();
          } else {
            if (p.slot.is_connected()) p.slot.template emplace<Canceller>(Canceller{t});
            t->head.emplace(std::move(p));
          }
        }
        if (early) p.complete(std::move(*early));
      };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(HeadResult)>(init, asio::use_awaitable);
}

asio::awaitable<Result<HttpResponse>> send(HttpRequest request) {
  StartedRequest started = start(std::move(request));
  co_return co_await started.reply();
}

}  // namespace ostrel
