// BLAKE3 kernel for AVX2: eight inputs hashed side by side, one per 32-bit
// lane; a tail of fewer than eight is one padded batch. This file is built with
// -mavx2 and only runs once the processor has been checked; it includes nothing
// but the intrinsics and plain declarations, so no shared inline code is
// emitted from here.
//
// Short loops over arrays of vectors are marked for unrolling so that the
// arrays live in registers instead of going through the stack.
#include "hash/blake3_impl.hpp"

#if defined(OSTREL_BLAKE3_X86)

#include <immintrin.h>

namespace ostrel::blake3_internal {
namespace {

using V = __m256i;

inline V add(V a, V b) { return _mm256_add_epi32(a, b); }
inline V xor3(V a, V b) { return _mm256_xor_si256(a, b); }
inline V ror16(V x) {
  return _mm256_shuffle_epi8(x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                                 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
inline V ror8(V x) {
  return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12,
                                                 1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
inline V ror12(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20)); }
inline V ror7(V x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }
inline V set1(std::uint32_t w) { return _mm256_set1_epi32(static_cast<int>(w)); }

[[gnu::always_inline]] inline void g(V& a, V& b, V& c, V& d, V x, V y) {
  a = add(add(a, b), x);
  d = ror16(xor3(d, a));
  c = add(c, d);
  b = ror12(xor3(b, c));
  a = add(add(a, b), y);
  d = ror8(xor3(d, a));
  c = add(c, d);
  b = ror7(xor3(b, c));
}

template <int R>
[[gnu::always_inline]] inline void round8(V v[16], const V m[16]) {
  constexpr const std::uint8_t* s = kMsgSchedule[R];
  g(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
  g(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
  g(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
  g(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
  g(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
  g(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
  g(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
  g(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
}

// Transposes eight vectors of eight words: word j of x[i] becomes word i of x[j].
[[gnu::always_inline]] inline void transpose8(V x[8]) {
  // Pairs of rows interleaved by word, then by word pair: within each 128-bit
  // half, u[j] (j < 4) holds word j (low half) or j + 4 (high half) of rows 0-3,
  // u[4 + j] the same of rows 4-7.
  V t[8], u[8];
  #pragma GCC unroll 16
  for (int k = 0; k < 4; ++k) {
    t[2 * k] = _mm256_unpacklo_epi32(x[2 * k], x[2 * k + 1]);
    t[2 * k + 1] = _mm256_unpackhi_epi32(x[2 * k], x[2 * k + 1]);
  }
  #pragma GCC unroll 16
  for (int k = 0; k < 2; ++k) {
    u[4 * k + 0] = _mm256_unpacklo_epi64(t[4 * k + 0], t[4 * k + 2]);
    u[4 * k + 1] = _mm256_unpackhi_epi64(t[4 * k + 0], t[4 * k + 2]);
    u[4 * k + 2] = _mm256_unpacklo_epi64(t[4 * k + 1], t[4 * k + 3]);
    u[4 * k + 3] = _mm256_unpackhi_epi64(t[4 * k + 1], t[4 * k + 3]);
  }
  #pragma GCC unroll 16
  for (int j = 0; j < 4; ++j) {
    x[j] = _mm256_permute2x128_si256(u[j], u[4 + j], 0x20);
    x[4 + j] = _mm256_permute2x128_si256(u[j], u[4 + j], 0x31);
  }
}

// Hashes `present` inputs (at most 8) as one batch; the lanes past them hash
// zeros and are not stored, which is cheaper than narrower forms for a tail.
template <bool kFull>
void hash8(const std::uint8_t* base, std::size_t stride, std::size_t present, std::size_t blocks,
           std::uint64_t counter, bool counter_per_lane, std::uint32_t flags,
           std::uint32_t first_flags, std::uint32_t last_flags, std::uint8_t* out) {
  V h[8];
  #pragma GCC unroll 16
  for (int i = 0; i < 8; ++i) h[i] = set1(kIv[i]);
  const V lo_base = set1(static_cast<std::uint32_t>(counter));
  const V offsets = counter_per_lane ? _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7) : _mm256_setzero_si256();
  const V lo = add(lo_base, offsets);
  const V sign = set1(0x80000000u);
  const V carry = _mm256_cmpgt_epi32(xor3(lo_base, sign), xor3(lo, sign));
  const V hi = _mm256_sub_epi32(set1(static_cast<std::uint32_t>(counter >> 32)), carry);
  const V len = set1(64);

  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t off = b * 64;
    V m[16];
    #pragma GCC unroll 16
    for (std::size_t lane = 0; lane < 8; ++lane) {
      if (kFull || lane < present) {
        const std::uint8_t* p = base + lane * stride + off;
        m[lane] = _mm256_loadu_si256(reinterpret_cast<const V*>(p));
        m[8 + lane] = _mm256_loadu_si256(reinterpret_cast<const V*>(p + 32));
      } else {
        m[lane] = m[8 + lane] = _mm256_setzero_si256();
      }
    }
    transpose8(m);
    transpose8(m + 8);
    std::uint32_t f = flags;
    if (b == 0) f |= first_flags;
    if (b + 1 == blocks) f |= last_flags;
    V v[16] = {h[0],        h[1],        h[2],        h[3],        h[4],   h[5],   h[6],     h[7],
               set1(kIv[0]), set1(kIv[1]), set1(kIv[2]), set1(kIv[3]), lo, hi, len, set1(f)};
    round8<0>(v, m);
    round8<1>(v, m);
    round8<2>(v, m);
    round8<3>(v, m);
    round8<4>(v, m);
    round8<5>(v, m);
    round8<6>(v, m);
    #pragma GCC unroll 16
    for (int i = 0; i < 8; ++i) h[i] = xor3(v[i], v[i + 8]);
  }
  transpose8(h);
  #pragma GCC unroll 16
  for (std::size_t lane = 0; lane < (kFull ? 8 : present); ++lane)
    _mm256_storeu_si256(reinterpret_cast<V*>(out + 32 * lane), h[lane]);
}

}  // namespace

void hash_many_avx2(const std::uint8_t* base, std::size_t stride, std::size_t lanes,
                    std::size_t blocks, std::uint64_t counter, bool counter_per_lane,
                    std::uint32_t flags, std::uint32_t first_flags, std::uint32_t last_flags,
                    std::uint8_t* out) {
  while (lanes >= 8) {
    hash8<true>(base, stride, 8, blocks, counter, counter_per_lane, flags, first_flags, last_flags,
                out);
    base += 8 * stride;
    if (counter_per_lane) counter += 8;
    out += 8 * 32;
    lanes -= 8;
  }
  if (lanes > 0)
    hash8<false>(base, stride, lanes, blocks, counter, counter_per_lane, flags, first_flags,
                 last_flags, out);
}

}  // namespace ostrel::blake3_internal

#endif  // OSTREL_BLAKE3_X86
