// BLAKE3 kernels for AVX-512 (F and VL): sixteen inputs hashed side by side,
// one per 32-bit lane, and one compression in rows form using the native
// rotate. A tail of nine to fifteen inputs is one padded batch, a smaller one goes to
// the AVX2 form. This file is built
// with -mavx512f -mavx512vl and only runs once the processor has been checked;
// it includes nothing but the intrinsics and plain declarations, so no shared
// inline code is emitted from here.
//
// Short loops over arrays of vectors are marked for unrolling so that the
// arrays live in registers instead of going through the stack.
#include "hash/blake3_impl.hpp"

#if defined(OSTREL_BLAKE3_X86)

#include <immintrin.h>

// GCC 12's AVX-512 intrinsics start some results from a deliberately undefined
// register (`__m512i __Y = __Y;`), which its own -Wuninitialized then reports
// wherever they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace ostrel::blake3_internal {
namespace {

// --- One compression, rows form (see blake3_sse41.cpp for the layout) -----

using X = __m128i;

#define OSTREL_SHUF_PS(a, b, imm) \
  _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), (imm)))

inline void half_round(X& r0, X& r1, X& r2, X& r3, X x, X y) {
  r0 = _mm_add_epi32(_mm_add_epi32(r0, r1), x);
  r3 = _mm_ror_epi32(_mm_xor_si128(r3, r0), 16);
  r2 = _mm_add_epi32(r2, r3);
  r1 = _mm_ror_epi32(_mm_xor_si128(r1, r2), 12);
  r0 = _mm_add_epi32(_mm_add_epi32(r0, r1), y);
  r3 = _mm_ror_epi32(_mm_xor_si128(r3, r0), 8);
  r2 = _mm_add_epi32(r2, r3);
  r1 = _mm_ror_epi32(_mm_xor_si128(r1, r2), 7);
}

inline void permute_message(X& a1, X& b1, X& a2, X& b2) {
  // Next round's word i is this round's word p[i]; same shuffles as the SSE4.1 form
  // except the three-way pick, done here with one two-source permute.
  const X x = OSTREL_SHUF_PS(a1, b1, _MM_SHUFFLE(3, 1, 2, 1));   // a1[1] a1[2] b1[1] b1[3]
  const X na1 = _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 3, 2, 0));   // a1[1] b1[1] b1[3] a1[2]
  const X t = _mm_blend_epi32(a1, a2, 0x2);                       // a1[0] a2[1] a1[2] a1[3]
  const X nb1 = _mm_permutex2var_epi32(t, _mm_setr_epi32(3, 1, 0, 4 + 2), b2);  // a1[3] a2[1] a1[0] b2[2]
  const X y = OSTREL_SHUF_PS(b1, a2, _MM_SHUFFLE(2, 2, 0, 0));   // b1[0] b1[0] a2[2] a2[2]
  const X na2 = OSTREL_SHUF_PS(y, b2, _MM_SHUFFLE(3, 0, 2, 0));  // b1[0] a2[2] b2[0] b2[3]
  const X z = OSTREL_SHUF_PS(b2, b1, _MM_SHUFFLE(2, 2, 1, 1));   // b2[1] b2[1] b1[2] b1[2]
  const X nb2 = OSTREL_SHUF_PS(z, a2, _MM_SHUFFLE(0, 3, 2, 0));  // b2[1] b1[2] a2[3] a2[0]
  a1 = na1;
  b1 = nb1;
  a2 = na2;
  b2 = nb2;
}

}  // namespace

void compress_avx512(const std::uint32_t cv[8], const std::uint8_t block[64], std::uint64_t counter,
                     std::uint32_t block_len, std::uint32_t flags, std::uint32_t out[16]) {
  const X c0 = _mm_loadu_si128(reinterpret_cast<const X*>(cv));
  const X c1 = _mm_loadu_si128(reinterpret_cast<const X*>(cv + 4));
  X r0 = c0, r1 = c1;
  X r2 = _mm_setr_epi32(static_cast<int>(kIv[0]), static_cast<int>(kIv[1]),
                        static_cast<int>(kIv[2]), static_cast<int>(kIv[3]));
  X r3 = _mm_setr_epi32(static_cast<int>(static_cast<std::uint32_t>(counter)),
                        static_cast<int>(static_cast<std::uint32_t>(counter >> 32)),
                        static_cast<int>(block_len), static_cast<int>(flags));
  const X m0 = _mm_loadu_si128(reinterpret_cast<const X*>(block));
  const X m1 = _mm_loadu_si128(reinterpret_cast<const X*>(block + 16));
  const X m2 = _mm_loadu_si128(reinterpret_cast<const X*>(block + 32));
  const X m3 = _mm_loadu_si128(reinterpret_cast<const X*>(block + 48));
  X a1 = OSTREL_SHUF_PS(m0, m1, _MM_SHUFFLE(2, 0, 2, 0));
  X b1 = OSTREL_SHUF_PS(m0, m1, _MM_SHUFFLE(3, 1, 3, 1));
  X a2 = OSTREL_SHUF_PS(m2, m3, _MM_SHUFFLE(2, 0, 2, 0));
  X b2 = OSTREL_SHUF_PS(m2, m3, _MM_SHUFFLE(3, 1, 3, 1));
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
  _mm_storeu_si128(reinterpret_cast<X*>(out), _mm_xor_si128(r0, r2));
  _mm_storeu_si128(reinterpret_cast<X*>(out + 4), _mm_xor_si128(r1, r3));
  _mm_storeu_si128(reinterpret_cast<X*>(out + 8), _mm_xor_si128(r2, c0));
  _mm_storeu_si128(reinterpret_cast<X*>(out + 12), _mm_xor_si128(r3, c1));
}

#undef OSTREL_SHUF_PS

namespace {

// --- Sixteen inputs at once, one per lane ---------------------------------

using V = __m512i;

inline V add(V a, V b) { return _mm512_add_epi32(a, b); }
inline V xor3(V a, V b) { return _mm512_xor_si512(a, b); }
inline V set1(std::uint32_t w) { return _mm512_set1_epi32(static_cast<int>(w)); }

// Half of four interleaved quarter-rounds: the message words x, then the two
// rotations (16 and 12 for the first half, 8 and 7 for the second).
template <int RotD, int RotB>
[[gnu::always_inline]] inline void half4(V& a0, V& a1, V& a2, V& a3, V& b0, V& b1, V& b2, V& b3, V& c0,
                                         V& c1, V& c2, V& c3, V& d0, V& d1, V& d2, V& d3, V x0, V x1,
                                         V x2, V x3) {
  a0 = add(a0, x0); a1 = add(a1, x1); a2 = add(a2, x2); a3 = add(a3, x3);
  a0 = add(a0, b0); a1 = add(a1, b1); a2 = add(a2, b2); a3 = add(a3, b3);
  d0 = xor3(d0, a0); d1 = xor3(d1, a1); d2 = xor3(d2, a2); d3 = xor3(d3, a3);
  d0 = _mm512_ror_epi32(d0, RotD); d1 = _mm512_ror_epi32(d1, RotD);
  d2 = _mm512_ror_epi32(d2, RotD); d3 = _mm512_ror_epi32(d3, RotD);
  c0 = add(c0, d0); c1 = add(c1, d1); c2 = add(c2, d2); c3 = add(c3, d3);
  b0 = xor3(b0, c0); b1 = xor3(b1, c1); b2 = xor3(b2, c2); b3 = xor3(b3, c3);
  b0 = _mm512_ror_epi32(b0, RotB); b1 = _mm512_ror_epi32(b1, RotB);
  b2 = _mm512_ror_epi32(b2, RotB); b3 = _mm512_ror_epi32(b3, RotB);
}

[[gnu::always_inline]] inline void quarter4(V& a0, V& a1, V& a2, V& a3, V& b0, V& b1, V& b2, V& b3,
                                            V& c0, V& c1, V& c2, V& c3, V& d0, V& d1, V& d2, V& d3,
                                            V x0, V x1, V x2, V x3, V y0, V y1, V y2, V y3) {
  half4<16, 12>(a0, a1, a2, a3, b0, b1, b2, b3, c0, c1, c2, c3, d0, d1, d2, d3, x0, x1, x2, x3);
  half4<8, 7>(a0, a1, a2, a3, b0, b1, b2, b3, c0, c1, c2, c3, d0, d1, d2, d3, y0, y1, y2, y3);
}

// One round over sixteen states: the four column steps, then the four
// diagonal steps, each written as four interleaved quarter-rounds so that the
// four independent dependency chains sit next to each other in the
// instruction stream (GCC keeps source order here, and the processor's
// scheduler window is too short to find the parallelism on its own).
template <int R>
[[gnu::always_inline]] inline void round16(V v[16], const V m[16]) {
  constexpr const std::uint8_t* s = kMsgSchedule[R];
  quarter4(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13],
           v[14], v[15], m[s[0]], m[s[2]], m[s[4]], m[s[6]], m[s[1]], m[s[3]], m[s[5]], m[s[7]]);
  quarter4(v[0], v[1], v[2], v[3], v[5], v[6], v[7], v[4], v[10], v[11], v[8], v[9], v[15], v[12],
           v[13], v[14], m[s[8]], m[s[10]], m[s[12]], m[s[14]], m[s[9]], m[s[11]], m[s[13]],
           m[s[15]]);
}

// Transposes sixteen vectors of sixteen words: word j of x[i] becomes word i
// of x[j].
[[gnu::always_inline]] inline void transpose16(V x[16]) {
  // Interleave by word then by word pair: within 128-bit block q, u[4g + j]
  // holds word 4q + j of rows 4g..4g+3.
  V t[16], u[16];
  #pragma GCC unroll 16
  for (int k = 0; k < 8; ++k) {
    t[2 * k] = _mm512_unpacklo_epi32(x[2 * k], x[2 * k + 1]);
    t[2 * k + 1] = _mm512_unpackhi_epi32(x[2 * k], x[2 * k + 1]);
  }
  #pragma GCC unroll 16
  for (int k = 0; k < 4; ++k) {
    u[4 * k + 0] = _mm512_unpacklo_epi64(t[4 * k + 0], t[4 * k + 2]);
    u[4 * k + 1] = _mm512_unpackhi_epi64(t[4 * k + 0], t[4 * k + 2]);
    u[4 * k + 2] = _mm512_unpacklo_epi64(t[4 * k + 1], t[4 * k + 3]);
    u[4 * k + 3] = _mm512_unpackhi_epi64(t[4 * k + 1], t[4 * k + 3]);
  }
  // Then a 4x4 transpose of 128-bit blocks among u[j], u[4+j], u[8+j], u[12+j].
  #pragma GCC unroll 16
  for (int j = 0; j < 4; ++j) {
    const V s0 = _mm512_shuffle_i32x4(u[j], u[4 + j], _MM_SHUFFLE(1, 0, 1, 0));
    const V s1 = _mm512_shuffle_i32x4(u[j], u[4 + j], _MM_SHUFFLE(3, 2, 3, 2));
    const V s2 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], _MM_SHUFFLE(1, 0, 1, 0));
    const V s3 = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], _MM_SHUFFLE(3, 2, 3, 2));
    x[j] = _mm512_shuffle_i32x4(s0, s2, _MM_SHUFFLE(2, 0, 2, 0));
    x[4 + j] = _mm512_shuffle_i32x4(s0, s2, _MM_SHUFFLE(3, 1, 3, 1));
    x[8 + j] = _mm512_shuffle_i32x4(s1, s3, _MM_SHUFFLE(2, 0, 2, 0));
    x[12 + j] = _mm512_shuffle_i32x4(s1, s3, _MM_SHUFFLE(3, 1, 3, 1));
  }
}

// Hashes `present` inputs (at most 16) as one batch; the lanes past them hash
// zeros and are not stored, which is cheaper than narrower forms for a tail.
template <bool kFull>
void hash16(const std::uint8_t* base, std::size_t stride, std::size_t present, std::size_t blocks,
            std::uint64_t counter, bool counter_per_lane, std::uint32_t flags,
            std::uint32_t first_flags, std::uint32_t last_flags, std::uint8_t* out) {
  V h[8];
  #pragma GCC unroll 16
  for (int i = 0; i < 8; ++i) h[i] = set1(kIv[i]);
  const V lo_base = set1(static_cast<std::uint32_t>(counter));
  const V offsets = counter_per_lane
                        ? _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)
                        : _mm512_setzero_si512();
  const V lo = add(lo_base, offsets);
  const __mmask16 carry = _mm512_cmplt_epu32_mask(lo, lo_base);
  const V hi_base = set1(static_cast<std::uint32_t>(counter >> 32));
  const V hi = _mm512_mask_add_epi32(hi_base, carry, hi_base, set1(1));
  const V len = set1(64);

  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t off = b * 64;
    V m[16];
    // Input straight from memory (no copy has just brought it into the cache)
    // comes faster when the next batch's lines are requested while this batch
    // runs: one of its inputs per block, in address order.
    if (kFull && b < 16) {
      const std::uint8_t* next = base + (16 + b) * stride;
      for (std::size_t line = 0; line < blocks; ++line)
        _mm_prefetch(reinterpret_cast<const char*>(next + 64 * line), _MM_HINT_T1);
    }
    #pragma GCC unroll 16
    for (std::size_t lane = 0; lane < 16; ++lane)
      m[lane] = kFull || lane < present ? _mm512_loadu_si512(base + lane * stride + off)
                                        : _mm512_setzero_si512();
    transpose16(m);
    std::uint32_t f = flags;
    if (b == 0) f |= first_flags;
    if (b + 1 == blocks) f |= last_flags;
    V v[16] = {h[0],        h[1],        h[2],        h[3],        h[4],   h[5],   h[6],     h[7],
               set1(kIv[0]), set1(kIv[1]), set1(kIv[2]), set1(kIv[3]), lo, hi, len, set1(f)};
    round16<0>(v, m);
    round16<1>(v, m);
    round16<2>(v, m);
    round16<3>(v, m);
    round16<4>(v, m);
    round16<5>(v, m);
    round16<6>(v, m);
    #pragma GCC unroll 16
    for (int i = 0; i < 8; ++i) h[i] = xor3(v[i], v[i + 8]);
  }
  // Sixteen lanes of eight words: transpose as sixteen rows, the upper eight
  // being don't-care, and keep the low 256 bits of each row.
  V rows[16];
  #pragma GCC unroll 16
  for (int i = 0; i < 8; ++i) {
    rows[i] = h[i];
    rows[8 + i] = _mm512_setzero_si512();
  }
  transpose16(rows);
  #pragma GCC unroll 16
  for (std::size_t lane = 0; lane < (kFull ? 16 : present); ++lane)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * lane), _mm512_castsi512_si256(rows[lane]));
}

}  // namespace

void hash_many_avx512(const std::uint8_t* base, std::size_t stride, std::size_t lanes,
                      std::size_t blocks, std::uint64_t counter, bool counter_per_lane,
                      std::uint32_t flags, std::uint32_t first_flags, std::uint32_t last_flags,
                      std::uint8_t* out) {
  while (lanes >= 16) {
    hash16<true>(base, stride, 16, blocks, counter, counter_per_lane, flags, first_flags, last_flags,
                 out);
    base += 16 * stride;
    if (counter_per_lane) counter += 16;
    out += 16 * 32;
    lanes -= 16;
  }
  if (lanes > 8)
    hash16<false>(base, stride, lanes, blocks, counter, counter_per_lane, flags, first_flags,
                  last_flags, out);
  else if (lanes > 0)
    hash_many_avx2(base, stride, lanes, blocks, counter, counter_per_lane, flags, first_flags,
                   last_flags, out);
}

}  // namespace ostrel::blake3_internal

#pragma GCC diagnostic pop

#endif  // OSTREL_BLAKE3_X86
