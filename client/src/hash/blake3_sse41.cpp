// BLAKE3 kernels for SSE4.1: one compression with the state held as four rows
// of four words, and four inputs hashed side by side with one input per
// 32-bit lane. This file is built with -msse4.1 and only runs once the
// processor has been checked; it includes nothing but the intrinsics and
// plain declarations, so no shared inline code is emitted from here.
//
// Short loops over arrays of vectors are marked for unrolling so that the
// arrays live in registers instead of going through the stack.
#include "hash/blake3_impl.hpp"

#if defined(OSTREL_BLAKE3_X86)

#include <immintrin.h>

namespace ostrel::blake3_internal {
namespace {

using V = __m128i;

inline V add(V a, V b) { return _mm_add_epi32(a, b); }
inline V xor3(V a, V b) { return _mm_xor_si128(a, b); }
inline V ror16(V x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
inline V ror8(V x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
inline V ror12(V x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
inline V ror7(V x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }
inline V set1(std::uint32_t w) { return _mm_set1_epi32(static_cast<int>(w)); }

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

#define OSTREL_SHUF_PS(a, b, imm) \
  _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), (imm)))
#define OSTREL_BLEND_PS(a, b, imm) \
  _mm_castps_si128(_mm_blend_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), (imm)))

// --- One compression, rows form ------------------------------------------
//
// Rows r0..r3 hold state words 0-3, 4-7, 8-11, 12-15. A round mixes the four
// columns, turns rows 1-3 left by 1, 2, 3 words so that the diagonals line up
// as columns, mixes again and turns them back. The message is kept as four
// vectors: a1/b1 the first and second word of the column steps, a2/b2 those of
// the diagonal steps; the permutation between rounds is applied to them with
// shuffles.
inline void permute_message(V& a1, V& b1, V& a2, V& b2) {
  // Next round's word i is this round's word p[i], p = 2 6 3 10 7 0 4 13 1 11 12 5 9 14 15 8,
  // with a1 = (w0 w2 w4 w6), b1 = (w1 w3 w5 w7), a2 = (w8 w10 w12 w14), b2 = (w9 w11 w13 w15).
  const V x = OSTREL_SHUF_PS(a1, b1, _MM_SHUFFLE(3, 1, 2, 1));  // a1[1] a1[2] b1[1] b1[3]
  const V na1 = _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 3, 2, 0));  // a1[1] b1[1] b1[3] a1[2]
  const V t = OSTREL_BLEND_PS(OSTREL_BLEND_PS(a1, a2, 0x2), b2, 0x4);  // a1[0] a2[1] b2[2] a1[3]
  const V nb1 = _mm_shuffle_epi32(t, _MM_SHUFFLE(2, 0, 1, 3));       // a1[3] a2[1] a1[0] b2[2]
  const V y = OSTREL_SHUF_PS(b1, a2, _MM_SHUFFLE(2, 2, 0, 0));         // b1[0] b1[0] a2[2] a2[2]
  const V na2 = OSTREL_SHUF_PS(y, b2, _MM_SHUFFLE(3, 0, 2, 0));        // b1[0] a2[2] b2[0] b2[3]
  const V z = OSTREL_SHUF_PS(b2, b1, _MM_SHUFFLE(2, 2, 1, 1));         // b2[1] b2[1] b1[2] b1[2]
  const V nb2 = OSTREL_SHUF_PS(z, a2, _MM_SHUFFLE(0, 3, 2, 0));        // b2[1] b1[2] a2[3] a2[0]
  a1 = na1;
  b1 = nb1;
  a2 = na2;
  b2 = nb2;
}

inline void half_round(V& r0, V& r1, V& r2, V& r3, V x, V y) {
  r0 = add(add(r0, r1), x);
  r3 = ror16(xor3(r3, r0));
  r2 = add(r2, r3);
  r1 = ror12(xor3(r1, r2));
  r0 = add(add(r0, r1), y);
  r3 = ror8(xor3(r3, r0));
  r2 = add(r2, r3);
  r1 = ror7(xor3(r1, r2));
}

}  // namespace

void compress_sse41(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint64_t counter,
                    std::uint32_t block_len, std::uint32_t flags, std::uint32_t out[16]) {
  const V c0 = _mm_loadu_si128(reinterpret_cast<const V*>(cv));
  const V c1 = _mm_loadu_si128(reinterpret_cast<const V*>(cv + 4));
  V r0 = c0, r1 = c1;
  V r2 = _mm_setr_epi32(static_cast<int>(kIv[0]), static_cast<int>(kIv[1]),
                        static_cast<int>(kIv[2]), static_cast<int>(kIv[3]));
  V r3 = _mm_setr_epi32(static_cast<int>(static_cast<std::uint32_t>(counter)),
                        static_cast<int>(static_cast<std::uint32_t>(counter >> 32)),
                        static_cast<int>(block_len), static_cast<int>(flags));
  const V m0 = _mm_loadu_si128(reinterpret_cast<const V*>(block));
  const V m1 = _mm_loadu_si128(reinterpret_cast<const V*>(block + 16));
  const V m2 = _mm_loadu_si128(reinterpret_cast<const V*>(block + 32));
  const V m3 = _mm_loadu_si128(reinterpret_cast<const V*>(block + 48));
  V a1 = OSTREL_SHUF_PS(m0, m1, _MM_SHUFFLE(2, 0, 2, 0));
  V b1 = OSTREL_SHUF_PS(m0, m1, _MM_SHUFFLE(3, 1, 3, 1));
  V a2 = OSTREL_SHUF_PS(m2, m3, _MM_SHUFFLE(2, 0, 2, 0));
  V b2 = OSTREL_SHUF_PS(m2, m3, _MM_SHUFFLE(3, 1, 3, 1));
#pragma GCC unroll 7
  for (int r = 0; r < 7; ++r) {
    half_round(r0, r1, r2, r3, a1, b1);
    r1 = _mm_shuffle_epi32(r1, _MM_SHUFFLE(0, 3, 2, 1));
    r2 = _mm_shuffle_epi32(r2, _MM_SHUFFLE(1, 0, 3, 2));
    r3 = _mm_shuffle_epi32(r3, _MM_SHUFFLE(2, 1, 0, 3));
    half_round(r0, r1, r2, r3, a2, b2);
    r1 = _mm_shuffle_epi32(r1, _MM_SHUFFLE(2, 1, 0, 3));
    r2 = _mm_shuffle_epi32(r2, _MM_SHUFFLE(1, 0, 3, 2));
    r3 = _mm_shuffle_epi32(r3, _MM_SHUFFLE(0, 3, 2, 1));
    if (r < 6) permute_message(a1, b1, a2, b2);
  }
  _mm_storeu_si128(reinterpret_cast<V*>(out), xor3(r0, r2));
  _mm_storeu_si128(reinterpret_cast<V*>(out + 4), xor3(r1, r3));
  _mm_storeu_si128(reinterpret_cast<V*>(out + 8), xor3(r2, c0));
  _mm_storeu_si128(reinterpret_cast<V*>(out + 12), xor3(r3, c1));
}

namespace {

// --- Four inputs at once, one per lane ------------------------------------

// Transposes four vectors of four words: word j of vector i becomes word i of
// vector j.
[[gnu::always_inline]] inline void transpose4(V& x0, V& x1, V& x2, V& x3) {
  const V t0 = _mm_unpacklo_epi32(x0, x1);
  const V t1 = _mm_unpackhi_epi32(x0, x1);
  const V t2 = _mm_unpacklo_epi32(x2, x3);
  const V t3 = _mm_unpackhi_epi32(x2, x3);
  x0 = _mm_unpacklo_epi64(t0, t2);
  x1 = _mm_unpackhi_epi64(t0, t2);
  x2 = _mm_unpacklo_epi64(t1, t3);
  x3 = _mm_unpackhi_epi64(t1, t3);
}

template <int R>
[[gnu::always_inline]] inline void round4(V v[16], const V m[16]) {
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

// Hashes `present` inputs (at most 4) as one batch; the lanes past them hash
// zeros and are not stored.
template <bool kFull>
void hash4(const std::uint8_t* base, std::size_t stride, std::size_t present, std::size_t blocks,
           std::uint64_t counter, bool counter_per_lane, std::uint32_t flags,
           std::uint32_t first_flags, std::uint32_t last_flags, std::uint8_t* out) {
  V h[8];
  #pragma GCC unroll 16
  for (int i = 0; i < 8; ++i) h[i] = set1(kIv[i]);
  const V lo_base = set1(static_cast<std::uint32_t>(counter));
  const V offsets = counter_per_lane ? _mm_setr_epi32(0, 1, 2, 3) : _mm_setzero_si128();
  const V lo = add(lo_base, offsets);
  // A lane whose low word wrapped carries into the high word (unsigned compare
  // through the sign bit).
  const V sign = set1(0x80000000u);
  const V carry = _mm_cmpgt_epi32(xor3(lo_base, sign), xor3(lo, sign));
  const V hi = _mm_sub_epi32(set1(static_cast<std::uint32_t>(counter >> 32)), carry);
  const V len = set1(64);

  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t off = b * 64;
    V m[16];
    #pragma GCC unroll 16
    for (int q = 0; q < 4; ++q) {
      #pragma GCC unroll 16
      for (std::size_t lane = 0; lane < 4; ++lane)
        m[4 * q + lane] =
            kFull || lane < present
                ? _mm_loadu_si128(reinterpret_cast<const V*>(base + lane * stride + off + 16 * q))
                : _mm_setzero_si128();
      transpose4(m[4 * q + 0], m[4 * q + 1], m[4 * q + 2], m[4 * q + 3]);
    }
    std::uint32_t f = flags;
    if (b == 0) f |= first_flags;
    if (b + 1 == blocks) f |= last_flags;
    V v[16] = {h[0],        h[1],        h[2],        h[3],        h[4],   h[5],   h[6],     h[7],
               set1(kIv[0]), set1(kIv[1]), set1(kIv[2]), set1(kIv[3]), lo, hi, len, set1(f)};
    round4<0>(v, m);
    round4<1>(v, m);
    round4<2>(v, m);
    round4<3>(v, m);
    round4<4>(v, m);
    round4<5>(v, m);
    round4<6>(v, m);
    #pragma GCC unroll 16
    for (int i = 0; i < 8; ++i) h[i] = xor3(v[i], v[i + 8]);
  }
  transpose4(h[0], h[1], h[2], h[3]);
  transpose4(h[4], h[5], h[6], h[7]);
  #pragma GCC unroll 16
  for (std::size_t lane = 0; lane < (kFull ? 4 : present); ++lane) {
    _mm_storeu_si128(reinterpret_cast<V*>(out + 32 * lane), h[lane]);
    _mm_storeu_si128(reinterpret_cast<V*>(out + 32 * lane + 16), h[4 + lane]);
  }
}

}  // namespace

void hash_many_sse41(const std::uint8_t* base, std::size_t stride, std::size_t lanes,
                     std::size_t blocks, std::uint64_t counter, bool counter_per_lane,
                     std::uint32_t flags, std::uint32_t first_flags, std::uint32_t last_flags,
                     std::uint8_t* out) {
  while (lanes >= 4) {
    hash4<true>(base, stride, 4, blocks, counter, counter_per_lane, flags, first_flags, last_flags,
                out);
    base += 4 * stride;
    if (counter_per_lane) counter += 4;
    out += 4 * 32;
    lanes -= 4;
  }
  // A tail of two or three inputs, or of one long input, is one padded batch;
  // a single parent is one compression.
  if (lanes > 1 || (lanes == 1 && blocks > 1)) {
    hash4<false>(base, stride, lanes, blocks, counter, counter_per_lane, flags, first_flags,
                 last_flags, out);
    return;
  }
  for (; lanes > 0; --lanes) {
    std::uint32_t cv[8];
    #pragma GCC unroll 16
    for (int i = 0; i < 8; ++i) cv[i] = kIv[i];
    for (std::size_t b = 0; b < blocks; ++b) {
      std::uint32_t f = flags;
      if (b == 0) f |= first_flags;
      if (b + 1 == blocks) f |= last_flags;
      std::uint32_t words[16];
      compress_sse41(cv, base + 64 * b, counter, 64, f, words);
      #pragma GCC unroll 16
      for (int i = 0; i < 8; ++i) cv[i] = words[i];
    }
    _mm_storeu_si128(reinterpret_cast<V*>(out), _mm_loadu_si128(reinterpret_cast<const V*>(cv)));
    _mm_storeu_si128(reinterpret_cast<V*>(out + 16),
                     _mm_loadu_si128(reinterpret_cast<const V*>(cv + 4)));
    base += stride;
    if (counter_per_lane) counter += 1;
    out += 32;
  }
}

#undef OSTREL_SHUF_PS
#undef OSTREL_BLEND_PS

}  // namespace ostrel::blake3_internal

#endif  // OSTREL_BLAKE3_X86
