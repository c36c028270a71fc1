// BLAKE3. Input is split into 1024-byte chunks of sixteen 64-byte blocks; each
// chunk is compressed block by block into a chaining value, and chunk values are
// merged pairwise into a binary tree whose root, compressed with the ROOT flag,
// is the hash.
//
// Runs of whole chunks in the caller's buffer are hashed many at a time by the
// selected kernel (one chunk per SIMD lane), then reduced to one value per
// aligned power-of-two subtree, again many parents at a time; those subtree
// values enter the same stack of pending subtrees that single chunks use, so
// pieces of any size give the same tree. The portable compression here is the
// reference the SIMD kernels are tested against.
#include "hash/blake3.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hash/blake3_impl.hpp"

namespace ostrel {
namespace {

using Cv = std::array<std::uint32_t, 8>;
using blake3_internal::kChunkEnd;
using blake3_internal::kChunkStart;
using blake3_internal::kParent;
using blake3_internal::kRoot;
using blake3_internal::Kernels;

constexpr Cv kIv = {blake3_internal::kIv[0], blake3_internal::kIv[1], blake3_internal::kIv[2],
                    blake3_internal::kIv[3], blake3_internal::kIv[4], blake3_internal::kIv[5],
                    blake3_internal::kIv[6], blake3_internal::kIv[7]};

// Message word order of each of the seven rounds: round r uses the message
// permutation applied r times.
struct Schedule {
  std::uint8_t idx[7][16];
};
constexpr Schedule make_schedule() {
  constexpr std::uint8_t perm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  Schedule s{};
  for (int i = 0; i < 16; ++i) s.idx[0][i] = static_cast<std::uint8_t>(i);
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i) s.idx[r][i] = s.idx[r - 1][perm[i]];
  return s;
}
constexpr Schedule kSchedule = make_schedule();

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void store32(std::uint8_t* p, std::uint32_t w) {
  p[0] = static_cast<std::uint8_t>(w);
  p[1] = static_cast<std::uint8_t>(w >> 8);
  p[2] = static_cast<std::uint8_t>(w >> 16);
  p[3] = static_cast<std::uint8_t>(w >> 24);
}

#define OSTREL_B3_G(a, b, c, d, x, y) \
  do {                                \
    a = a + b + (x);                  \
    d = rotr(d ^ a, 16);              \
    c = c + d;                        \
    b = rotr(b ^ c, 12);              \
    a = a + b + (y);                  \
    d = rotr(d ^ a, 8);               \
    c = c + d;                        \
    b = rotr(b ^ c, 7);               \
  } while (0)

// One round on the state words, with the message word order of round R.
template <int R>
inline void round_fn(std::uint32_t& v0, std::uint32_t& v1, std::uint32_t& v2, std::uint32_t& v3,
                     std::uint32_t& v4, std::uint32_t& v5, std::uint32_t& v6, std::uint32_t& v7,
                     std::uint32_t& v8, std::uint32_t& v9, std::uint32_t& v10, std::uint32_t& v11,
                     std::uint32_t& v12, std::uint32_t& v13, std::uint32_t& v14, std::uint32_t& v15,
                     const std::uint32_t m[16]) {
  constexpr const std::uint8_t* s = kSchedule.idx[R];
  OSTREL_B3_G(v0, v4, v8, v12, m[s[0]], m[s[1]]);
  OSTREL_B3_G(v1, v5, v9, v13, m[s[2]], m[s[3]]);
  OSTREL_B3_G(v2, v6, v10, v14, m[s[4]], m[s[5]]);
  OSTREL_B3_G(v3, v7, v11, v15, m[s[6]], m[s[7]]);
  OSTREL_B3_G(v0, v5, v10, v15, m[s[8]], m[s[9]]);
  OSTREL_B3_G(v1, v6, v11, v12, m[s[10]], m[s[11]]);
  OSTREL_B3_G(v2, v7, v8, v13, m[s[12]], m[s[13]]);
  OSTREL_B3_G(v3, v4, v9, v14, m[s[14]], m[s[15]]);
}

// The compression function on its 16-word state; m holds the block's words.
inline void compress_state(const std::uint32_t cv[8], const std::uint32_t m[16], std::uint64_t counter,
                           std::uint32_t block_len, std::uint32_t flags, std::uint32_t out[16]) {
  std::uint32_t v0 = cv[0], v1 = cv[1], v2 = cv[2], v3 = cv[3];
  std::uint32_t v4 = cv[4], v5 = cv[5], v6 = cv[6], v7 = cv[7];
  std::uint32_t v8 = kIv[0], v9 = kIv[1], v10 = kIv[2], v11 = kIv[3];
  std::uint32_t v12 = static_cast<std::uint32_t>(counter);
  std::uint32_t v13 = static_cast<std::uint32_t>(counter >> 32);
  std::uint32_t v14 = block_len, v15 = flags;
#define OSTREL_B3_ROUND(R) \
  round_fn<R>(v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, v15, m)
  OSTREL_B3_ROUND(0);
  OSTREL_B3_ROUND(1);
  OSTREL_B3_ROUND(2);
  OSTREL_B3_ROUND(3);
  OSTREL_B3_ROUND(4);
  OSTREL_B3_ROUND(5);
  OSTREL_B3_ROUND(6);
#undef OSTREL_B3_ROUND
  out[0] = v0 ^ v8;
  out[1] = v1 ^ v9;
  out[2] = v2 ^ v10;
  out[3] = v3 ^ v11;
  out[4] = v4 ^ v12;
  out[5] = v5 ^ v13;
  out[6] = v6 ^ v14;
  out[7] = v7 ^ v15;
  out[8] = v8 ^ cv[0];
  out[9] = v9 ^ cv[1];
  out[10] = v10 ^ cv[2];
  out[11] = v11 ^ cv[3];
  out[12] = v12 ^ cv[4];
  out[13] = v13 ^ cv[5];
  out[14] = v14 ^ cv[6];
  out[15] = v15 ^ cv[7];
}
#undef OSTREL_B3_G

inline void load_block(const std::uint8_t* block, std::uint32_t m[16]) {
  for (int i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
}

// The inputs of one compression whose result is not yet known to be a chaining
// value or the root: kept so that finalize can add the ROOT flag.
struct Output {
  Cv cv;
  std::uint8_t block[64];
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Cv chaining_value(const Kernels& k) const {
    std::uint32_t out[16];
    k.compress(cv.data(), block, counter, block_len, flags, out);
    Cv r;
    for (int i = 0; i < 8; ++i) r[i] = out[i];
    return r;
  }
};

Output parent_output(const Cv& left, const Cv& right) {
  Output o;
  o.cv = kIv;
  for (int i = 0; i < 8; ++i) {
    store32(o.block + 4 * i, left[i]);
    store32(o.block + 32 + 4 * i, right[i]);
  }
  o.counter = 0;
  o.block_len = Blake3::kBlockLen;
  o.flags = kParent;
  return o;
}

Cv parent_cv(const Kernels& k, const Cv& left, const Cv& right) {
  return parent_output(left, right).chaining_value(k);
}

Cv load_cv(const std::uint8_t* bytes) {
  Cv cv;
  for (int i = 0; i < 8; ++i) cv[i] = load32(bytes + 4 * i);
  return cv;
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

// --- Kernels and their selection -------------------------------------------

namespace blake3_internal {

void compress_portable(const std::uint32_t cv[8], const std::uint8_t block[64],
                       std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags,
                       std::uint32_t out[16]) {
  std::uint32_t m[16];
  load_block(block, m);
  compress_state(cv, m, counter, block_len, flags, out);
}

void hash_many_portable(const std::uint8_t* base, std::size_t stride, std::size_t lanes,
                        std::size_t blocks, std::uint64_t counter, bool counter_per_lane,
                        std::uint32_t flags, std::uint32_t first_flags, std::uint32_t last_flags,
                        std::uint8_t* out) {
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    std::uint32_t cv[8];
    for (int i = 0; i < 8; ++i) cv[i] = kIv[i];
    for (std::size_t b = 0; b < blocks; ++b) {
      std::uint32_t f = flags;
      if (b == 0) f |= first_flags;
      if (b + 1 == blocks) f |= last_flags;
      std::uint32_t words[16];
      compress_portable(cv, base + Blake3::kBlockLen * b, counter, Blake3::kBlockLen, f, words);
      for (int i = 0; i < 8; ++i) cv[i] = words[i];
    }
    for (int i = 0; i < 8; ++i) store32(out + 4 * i, cv[i]);
    base += stride;
    if (counter_per_lane) ++counter;
    out += 32;
  }
}

namespace {

constexpr Kernels kPortable{Blake3Impl::portable, compress_portable, hash_many_portable};
#if defined(OSTREL_BLAKE3_X86)
constexpr Kernels kSse41{Blake3Impl::sse41, compress_sse41, hash_many_sse41};
constexpr Kernels kAvx2{Blake3Impl::avx2, compress_sse41, hash_many_avx2};
constexpr Kernels kAvx512{Blake3Impl::avx512, compress_avx512, hash_many_avx512};
#endif

const Kernels* kernels_for(Blake3Impl impl) {
  switch (impl) {
    case Blake3Impl::portable:
      return &kPortable;
#if defined(OSTREL_BLAKE3_X86)
    case Blake3Impl::sse41:
      return &kSse41;
    case Blake3Impl::avx2:
      return &kAvx2;
    case Blake3Impl::avx512:
      return &kAvx512;
#else
    default:
      break;
#endif
  }
  return nullptr;
}

const Kernels* best_kernels() {
  for (Blake3Impl impl : {Blake3Impl::avx512, Blake3Impl::avx2, Blake3Impl::sse41})
    if (blake3_impl_supported(impl)) return kernels_for(impl);
  return &kPortable;
}

std::atomic<const Kernels*> g_kernels{nullptr};

}  // namespace

const Kernels& active_kernels() {
  const Kernels* k = g_kernels.load(std::memory_order_acquire);
  if (k == nullptr) {
    const Kernels* best = best_kernels();
    // Keep a choice made meanwhile by blake3_set_impl.
    if (g_kernels.compare_exchange_strong(k, best, std::memory_order_acq_rel)) k = best;
  }
  return *k;
}

}  // namespace blake3_internal

bool blake3_impl_supported(Blake3Impl impl) {
  switch (impl) {
    case Blake3Impl::portable:
      return true;
#if defined(OSTREL_BLAKE3_X86)
    // The processor's feature bits, with the operating system's support for the
    // wider registers (checked by the compiler's runtime through XGETBV).
    case Blake3Impl::sse41:
      __builtin_cpu_init();
      return __builtin_cpu_supports("sse4.1");
    case Blake3Impl::avx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("avx2");
    case Blake3Impl::avx512:
      __builtin_cpu_init();
      return __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("avx2") &&
             __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
#else
    default:
      return false;
#endif
  }
  return false;
}

bool blake3_set_impl(Blake3Impl impl) {
  if (!blake3_impl_supported(impl)) return false;
  blake3_internal::g_kernels.store(blake3_internal::kernels_for(impl), std::memory_order_release);
  return true;
}

Blake3Impl blake3_current_impl() { return blake3_internal::active_kernels().impl; }

const char* blake3_impl_name(Blake3Impl impl) {
  switch (impl) {
    case Blake3Impl::portable:
      return "portable";
    case Blake3Impl::sse41:
      return "sse41";
    case Blake3Impl::avx2:
      return "avx2";
    case Blake3Impl::avx512:
      return "avx512";
  }
  return "?";
}

// --- The hasher ----------------------------------------------------------------

namespace {
constexpr std::size_t kBlocksPerChunk = Blake3::kChunkLen / Blake3::kBlockLen;
// Whole chunks hashed per pass of hash_whole_chunks: their values, and the
// parents reduced in place over them, take 32 bytes each on the stack.
constexpr std::size_t kChunksPerPass = 512;
}  // namespace

Blake3::Blake3() : chunk_cv_(kIv) {}

void Blake3::compress_block_in_chunk(const std::uint8_t* block) {
  const std::uint32_t flags = blocks_compressed_ == 0 ? kChunkStart : 0u;
  std::uint32_t out[16];
  blake3_internal::active_kernels().compress(chunk_cv_.data(), block, chunk_counter_, kBlockLen,
                                             flags, out);
  for (int i = 0; i < 8; ++i) chunk_cv_[i] = out[i];
  ++blocks_compressed_;
}

// The stack holds one value per set bit of chunk_counter_, the highest first.
// A subtree of 2^level chunks starts where chunk_counter_ has no bit below
// `level`; adding it carries through the run of set bits from `level` up, each
// carry merging the top of the stack with the new value into their parent.
// The merged values are never the root, since more input follows them.
void Blake3::push_subtree_cv(const Cv& subtree, unsigned level) {
  const Kernels& k = blake3_internal::active_kernels();
  Cv cv = subtree;
  std::uint64_t units = (chunk_counter_ >> level) + 1;
  while ((units & 1) == 0) {
    cv = parent_cv(k, stack_[--stack_len_], cv);
    units >>= 1;
  }
  stack_[stack_len_++] = cv;
  chunk_counter_ += std::uint64_t{1} << level;
  chunk_cv_ = kIv;
  blocks_compressed_ = 0;
  buf_len_ = 0;
}

// Hashes the chunks of each pass side by side, then splits the pass into
// power-of-two subtrees aligned on the chunk counter (as the tree requires) and
// reduces them all together one level at a time: the nodes of the subtrees not
// yet reduced to one value lie side by side, each subtree with an even count,
// so one call hashes every pair of the level.
void Blake3::hash_whole_chunks(const std::uint8_t* in, std::size_t n) {
  const Kernels& k = blake3_internal::active_kernels();
  alignas(64) std::uint8_t nodes[kChunksPerPass * 32];
  // At most two subtrees per bit of the pass size.
  constexpr std::size_t kMaxSubtrees = 2 * 64;
  std::size_t count[kMaxSubtrees];
  unsigned level[kMaxSubtrees];
  Cv value[kMaxSubtrees];
  while (n > 0) {
    const std::size_t pass = std::min(n, kChunksPerPass);
    k.hash_many(in, kChunkLen, pass, kBlocksPerChunk, chunk_counter_, true, 0, kChunkStart,
                kChunkEnd, nodes);

    std::size_t subtrees = 0;
    std::uint64_t at = chunk_counter_;
    for (std::size_t done = 0; done < pass; ++subtrees) {
      std::size_t size = std::bit_floor(pass - done);
      if (at != 0) size = std::min<std::size_t>(size, std::uint64_t{1} << std::countr_zero(at));
      count[subtrees] = size;
      level[subtrees] = static_cast<unsigned>(std::countr_zero(size));
      done += size;
      at += size;
    }

    for (;;) {
      // Take out the subtrees now down to one value, close the gaps they leave.
      std::size_t read = 0, write = 0;
      for (std::size_t i = 0; i < subtrees; ++i) {
        if (count[i] == 0) continue;  // taken out at an earlier level
        if (count[i] == 1) {
          value[i] = load_cv(nodes + 32 * read);
          count[i] = 0;
          read += 1;
          continue;
        }
        if (write != read) std::memmove(nodes + 32 * write, nodes + 32 * read, 32 * count[i]);
        write += count[i];
        read += count[i];
      }
      if (write == 0) break;
      k.hash_many(nodes, 64, write / 2, 1, 0, false, kParent, 0, 0, nodes);
      for (std::size_t i = 0; i < subtrees; ++i) count[i] /= 2;
    }
    for (std::size_t i = 0; i < subtrees; ++i) push_subtree_cv(value[i], level[i]);
    in += pass * kChunkLen;
    n -= pass;
  }
}

void Blake3::update(const void* data, std::size_t len) {
  const auto* in = static_cast<const std::uint8_t*>(data);
  while (len > 0) {
    // A chunk is only closed once we know more input follows it, since the
    // last chunk of the input may turn out to be the root.
    if (blocks_compressed_ == kBlocksPerChunk - 1 && buf_len_ == kBlockLen) {
      std::uint32_t out[16];
      blake3_internal::active_kernels().compress(chunk_cv_.data(), buf_.data(), chunk_counter_,
                                                 kBlockLen, kChunkEnd, out);
      Cv cv;
      for (int i = 0; i < 8; ++i) cv[i] = out[i];
      push_subtree_cv(cv, 0);
    }

    // Whole chunks straight from the input, while more input follows them.
    if (blocks_compressed_ == 0 && buf_len_ == 0 && len > kChunkLen) {
      const std::size_t n = (len - 1) / kChunkLen;
      hash_whole_chunks(in, n);
      in += n * kChunkLen;
      len -= n * kChunkLen;
    }

    // A full buffered block followed by more input is not the chunk's last.
    if (buf_len_ == kBlockLen) {
      compress_block_in_chunk(buf_.data());
      buf_len_ = 0;
    }
    // Whole blocks from the input, keeping the chunk's last block buffered.
    while (buf_len_ == 0 && len > kBlockLen && blocks_compressed_ < kBlocksPerChunk - 1) {
      compress_block_in_chunk(in);
      in += kBlockLen;
      len -= kBlockLen;
    }
    const std::size_t take = std::min<std::size_t>(kBlockLen - buf_len_, len);
    std::memcpy(buf_.data() + buf_len_, in, take);
    buf_len_ = static_cast<std::uint8_t>(buf_len_ + take);
    in += take;
    len -= take;
  }
}

std::array<std::uint8_t, 32> Blake3::finalize() const {
  const Kernels& k = blake3_internal::active_kernels();
  Output out;
  out.cv = chunk_cv_;
  std::memset(out.block, 0, sizeof out.block);
  std::memcpy(out.block, buf_.data(), buf_len_);
  out.counter = chunk_counter_;
  out.block_len = buf_len_;
  out.flags = kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0u);
  for (std::size_t i = stack_len_; i > 0; --i)
    out = parent_output(stack_[i - 1], out.chaining_value(k));

  std::uint32_t words[16];
  k.compress(out.cv.data(), out.block, out.counter, out.block_len, out.flags | kRoot, words);
  std::array<std::uint8_t, 32> digest{};
  for (int i = 0; i < 8; ++i) store32(digest.data() + 4 * i, words[i]);
  return digest;
}

std::string hex_lower(const std::array<std::uint8_t, 32>& digest) {
  std::string s(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    s[2 * i] = kHexDigits[digest[i] >> 4];
    s[2 * i + 1] = kHexDigits[digest[i] & 0x0F];
  }
  return s;
}

std::string Blake3::finalize_hex() const { return hex_lower(finalize()); }

std::string blake3_hex(std::string_view data) {
  Blake3 h;
  h.update(data);
  return h.finalize_hex();
}

namespace {
Error system_error_here(int err) {
  std::error_code ec(err, std::system_category());
  return Error::with(ec.message(), ec);
}
}  // namespace

namespace {

// The SIGBUS guard of mapped hashing. A page of a mapped file that no longer
// exists (the file was shortened after it was mapped) raises SIGBUS when it is
// touched. The handler, installed once for the process, acts only when the
// faulting thread is inside a guarded region and the address lies in it: it
// then jumps back to the region's start, which reports the fault. Any other
// SIGBUS goes to the handler that was there before (or to the default action).
struct MapGuard {
  sigjmp_buf jump;
  const std::uint8_t* begin;
  const std::uint8_t* end;
};

// Read by the signal handler of the same thread: initial-exec TLS is safe there.
__attribute__((tls_model("initial-exec"))) thread_local MapGuard* t_map_guard = nullptr;

struct sigaction g_previous_sigbus;

void on_sigbus(int sig, siginfo_t* info, void* context) {
  MapGuard* g = t_map_guard;
  const auto* addr = static_cast<const std::uint8_t*>(info ? info->si_addr : nullptr);
  if (g && addr >= g->begin && addr < g->end) {
    t_map_guard = nullptr;
    siglongjmp(g->jump, 1);
  }
  const struct sigaction& prev = g_previous_sigbus;
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction) {
      prev.sa_sigaction(sig, info, context);
      return;
    }
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
    prev.sa_handler(sig);
    return;
  }
  // The default action: with it restored, the faulting access runs again on
  // return and ends the process as it would have without us.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGBUS, &dfl, nullptr);
  if (info && info->si_code <= 0) ::raise(SIGBUS);  // sent by a process, not a fault
}

bool install_sigbus_guard() {
  static const bool installed = [] {
    struct sigaction sa {};
    sa.sa_sigaction = on_sigbus;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    return ::sigaction(SIGBUS, &sa, &g_previous_sigbus) == 0;
  }();
  return installed;
}

// Mapped input is hashed in slices, and the pages of the slice after the one
// being hashed are touched first (one byte each) so that they are mapped
// before the kernels' prefetches reach them: a prefetch of a page not yet
// mapped is dropped, and the first loads of that page then wait for memory.
// Touching faults them in as the hashing itself would, a fault around each
// touched page mapping its neighbours too; populating a whole window in one
// call instead costs more system time than these faults, and leaves the page
// tables long out of the cache by the time the hashing reaches them.
constexpr std::size_t kMapSlice = 4u << 20;
constexpr std::size_t kTouchStep = 4096;

void touch_pages(const std::uint8_t* data, std::size_t len) {
  for (std::size_t at = 0; at < len; at += kTouchStep) (void)*static_cast<const volatile std::uint8_t*>(data + at);
}

// h.update over [data, data + len) inside the guard; false when it faulted.
// Kept out of line so that nothing of the caller lives across the jump.
__attribute__((noinline)) bool guarded_update(Blake3* h, const std::uint8_t* data, std::size_t len) {
  MapGuard guard;
  guard.begin = data;
  guard.end = data + len;
  if (sigsetjmp(guard.jump, 1) != 0) return false;
  t_map_guard = &guard;
  touch_pages(data, std::min(len, kMapSlice));
  for (std::size_t at = 0; at < len; at += kMapSlice) {
    const std::size_t n = std::min(kMapSlice, len - at);
    if (at + n < len) touch_pages(data + at + n, std::min(kMapSlice, len - at - n));
    h->update(data + at, n);
  }
  t_map_guard = nullptr;
  return true;
}

// Files at least this big are mapped rather than read: below it, mapping and
// unmapping cost more than the copy they save.
constexpr std::uint64_t kMapMinimum = 1u << 20;
// The file is mapped this much at a time, so that a huge file never takes
// more address space or page tables than this. The window is read once, in
// order: the kernel is told so, which reads ahead of a file not yet in the
// page cache and does not count the pages as recently used when they are
// unmapped.
constexpr std::uint64_t kMapWindow = 256u << 20;

enum class Mapped { done, failed, faulted };

// Hashes the first `size` bytes of fd by mapping them, window by window.
Mapped hash_mapped(int fd, std::uint64_t size, Blake3& h) {
  if (!install_sigbus_guard()) return Mapped::failed;
  for (std::uint64_t off = 0; off < size; off += kMapWindow) {
    const std::size_t len = static_cast<std::size_t>(std::min(kMapWindow, size - off));
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(off));
    if (p == MAP_FAILED) return off == 0 ? Mapped::failed : Mapped::faulted;
    ::madvise(p, len, MADV_SEQUENTIAL);
    const bool ok = guarded_update(&h, static_cast<const std::uint8_t*>(p), len);
    ::munmap(p, len);
    if (!ok) return Mapped::faulted;
  }
  return Mapped::done;
}

// Reads fd from its current offset to its end into h.
Status hash_read(int fd, std::size_t buf_size, Blake3& h) {
  const auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(buf_size);
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), buf_size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error_here(errno);
    }
    if (n == 0) return {};
    h.update(buf.get(), static_cast<std::size_t>(n));
  }
}

}  // namespace

Status blake3_update_mapped(Blake3& h, const void* data, std::size_t len) {
  if (!install_sigbus_guard()) return system_error_here(errno);
  if (!guarded_update(&h, static_cast<const std::uint8_t*>(data), len))
    return Error("le fichier a été raccourci pendant sa lecture");
  return {};
}

Result<std::string> blake3_fd_hex(int fd) {
  // Large reads let the hasher take hundreds of whole chunks side by side,
  // while the buffer still stays in a core's L2 cache between the copy out of
  // the page cache and the hashing (1 MiB reads measured slower). A file known
  // to be small gets a buffer just big enough to see its end in one read.
  constexpr std::size_t kReadSize = 512 * 1024;
  std::size_t buf_size = kReadSize;
  struct stat st;
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0;
  const std::uint64_t size = regular ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (regular && size < kReadSize) buf_size = std::max<std::size_t>(static_cast<std::size_t>(size) + 1, 4096);

  Blake3 h;
  if (regular && size >= kMapMinimum) {
    // A big file is hashed where it lies in the page cache, without copying
    // it out; then whatever follows (a file that grew meanwhile) is read. A
    // file shortened under the mapping is hashed again by reading, as a file
    // changed during a read would be.
    switch (hash_mapped(fd, size, h)) {
      case Mapped::done:
        if (::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0) return system_error_here(errno);
        break;
      case Mapped::failed:
        break;
      case Mapped::faulted:
        h = Blake3();
        if (::lseek(fd, 0, SEEK_SET) < 0) return system_error_here(errno);
        break;
    }
  }
  if (Status s = hash_read(fd, buf_size, h); !s) return std::move(s).error();
  return h.finalize_hex();
}

Result<std::string> blake3_file_hex(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return system_error_here(errno);
  auto r = blake3_fd_hex(fd);
  ::close(fd);
  return r;
}

}  // namespace ostrel
