// Portable BLAKE3. Input is split into 1024-byte chunks of sixteen 64-byte
// blocks; each chunk is compressed block by block into a chaining value, and
// chunk values are merged pairwise into a binary tree whose root, compressed
// with the ROOT flag, is the hash. Whole blocks are compressed straight from the
// caller's buffer; only a trailing partial block is copied.
#include "support/blake3.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace ostrel {
namespace {

using Cv = std::array<std::uint32_t, 8>;

constexpr Cv kIv = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                    0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

constexpr std::uint32_t kChunkStart = 1u << 0;
constexpr std::uint32_t kChunkEnd = 1u << 1;
constexpr std::uint32_t kParent = 1u << 2;
constexpr std::uint32_t kRoot = 1u << 3;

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
inline void compress_state(const Cv& cv, const std::uint32_t m[16], std::uint64_t counter,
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

// Compresses one block into a new chaining value (the first 8 output words).
inline void compress_cv(Cv& cv, const std::uint8_t* block, std::uint64_t counter,
                        std::uint32_t block_len, std::uint32_t flags) {
  std::uint32_t m[16];
  load_block(block, m);
  std::uint32_t out[16];
  compress_state(cv, m, counter, block_len, flags, out);
  for (int i = 0; i < 8; ++i) cv[i] = out[i];
}

// The inputs of one compression whose result is not yet known to be a chaining
// value or the root: kept so that finalize can add the ROOT flag.
struct Output {
  Cv cv;
  std::uint32_t m[16];
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Cv chaining_value() const {
    std::uint32_t out[16];
    compress_state(cv, m, counter, block_len, flags, out);
    Cv r;
    for (int i = 0; i < 8; ++i) r[i] = out[i];
    return r;
  }
};

Output parent_output(const Cv& left, const Cv& right) {
  Output o;
  o.cv = kIv;
  for (int i = 0; i < 8; ++i) {
    o.m[i] = left[i];
    o.m[8 + i] = right[i];
  }
  o.counter = 0;
  o.block_len = Blake3::kBlockLen;
  o.flags = kParent;
  return o;
}

Cv parent_cv(const Cv& left, const Cv& right) { return parent_output(left, right).chaining_value(); }

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

Blake3::Blake3() : chunk_cv_(kIv) {}

void Blake3::compress_block_in_chunk(const std::uint8_t* block) {
  const std::uint32_t flags = blocks_compressed_ == 0 ? kChunkStart : 0u;
  compress_cv(chunk_cv_, block, chunk_counter_, kBlockLen, flags);
  ++blocks_compressed_;
}

// Adds a finished chunk's value to the tree: every completed pair of subtrees
// (a trailing zero bit of the new chunk count) is merged into its parent.
void Blake3::push_chunk_cv(Cv cv) {
  std::uint64_t total = chunk_counter_ + 1;
  while ((total & 1) == 0) {
    cv = parent_cv(stack_[--stack_len_], cv);
    total >>= 1;
  }
  stack_[stack_len_++] = cv;
  chunk_counter_ += 1;
  chunk_cv_ = kIv;
  blocks_compressed_ = 0;
  buf_len_ = 0;
}

void Blake3::update(const void* data, std::size_t len) {
  const auto* in = static_cast<const std::uint8_t*>(data);
  while (len > 0) {
    // A chunk is only closed once we know more input follows it, since the
    // last chunk of the input may turn out to be the root.
    if (blocks_compressed_ == kChunkLen / kBlockLen - 1 && buf_len_ == kBlockLen) {
      std::uint32_t m[16];
      load_block(buf_.data(), m);
      std::uint32_t out[16];
      compress_state(chunk_cv_, m, chunk_counter_, kBlockLen, kChunkEnd, out);
      Cv cv;
      for (int i = 0; i < 8; ++i) cv[i] = out[i];
      push_chunk_cv(cv);
    }

    // Whole chunks straight from the input, while more input follows them.
    while (blocks_compressed_ == 0 && buf_len_ == 0 && len > kChunkLen) {
      Cv cv = kIv;
      compress_cv(cv, in, chunk_counter_, kBlockLen, kChunkStart);
      for (std::size_t b = 1; b < kChunkLen / kBlockLen - 1; ++b)
        compress_cv(cv, in + b * kBlockLen, chunk_counter_, kBlockLen, 0);
      compress_cv(cv, in + kChunkLen - kBlockLen, chunk_counter_, kBlockLen, kChunkEnd);
      push_chunk_cv(cv);
      in += kChunkLen;
      len -= kChunkLen;
    }
    if (len == 0) break;

    // A full buffered block followed by more input is not the chunk's last.
    if (buf_len_ == kBlockLen) {
      compress_block_in_chunk(buf_.data());
      buf_len_ = 0;
    }
    // Whole blocks from the input, keeping the chunk's last block buffered.
    while (buf_len_ == 0 && len > kBlockLen && blocks_compressed_ < kChunkLen / kBlockLen - 1) {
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
  Output out;
  out.cv = chunk_cv_;
  std::uint8_t block[kBlockLen] = {};
  std::memcpy(block, buf_.data(), buf_len_);
  load_block(block, out.m);
  out.counter = chunk_counter_;
  out.block_len = buf_len_;
  out.flags = kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0u);
  for (std::size_t i = stack_len_; i > 0; --i) out = parent_output(stack_[i - 1], out.chaining_value());

  std::uint32_t words[16];
  compress_state(out.cv, out.m, out.counter, out.block_len, out.flags | kRoot, words);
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

Result<std::string> blake3_file_hex(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return system_error_here(errno);

  constexpr std::size_t kReadSize = 64 * 1024;
  std::vector<std::uint8_t> buf(kReadSize);
  Blake3 h;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return system_error_here(err);
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return h.finalize_hex();
}

}  // namespace ostrel
