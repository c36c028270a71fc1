// BLAKE3 kernel for AVX2: eight inputs hashed side by side, one per 32-bit
// lane; a tail of fewer than eight is one padded batch. This file is built with
// -mavx2 and only runs once the processor has been checked; it includes nothing
// but the intrinsics and plain declarations, so no shared inline code is
// emitted from here.
//
// The seven rounds of a block are one inline assembly sequence with the sixteen
// state vectors in the sixteen ymm registers: the compiler's own allocation of
// the same code spills state to the stack in the middle of the G function's
// dependency chain, which measured about a fifth slower. The message words and
// the byte-shuffle masks are memory operands; the register of one `d` vector at
// a time serves as the rotations' temporary while that vector waits on the
// stack. Message loads and transposes stay in C++ intrinsics.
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
inline V set1(std::uint32_t w) { return _mm256_set1_epi32(static_cast<int>(w)); }

// Rotations right by 16 and by 8 bits of every 32-bit word, as byte shuffles.
alignas(32) constexpr std::uint8_t kRot16[32] = {2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13,
                                               2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13};
alignas(32) constexpr std::uint8_t kRot8[32] = {1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12,
                                              1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12};

// The message word order of the seven rounds, written out for the assembly
// text below and checked against the shared table.
#define OSTREL_B3_ROW0 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
#define OSTREL_B3_ROW1 2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8
#define OSTREL_B3_ROW2 3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1
#define OSTREL_B3_ROW3 10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6
#define OSTREL_B3_ROW4 12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4
#define OSTREL_B3_ROW5 9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7
#define OSTREL_B3_ROW6 11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13

constexpr std::uint8_t kRows[7][16] = {{OSTREL_B3_ROW0}, {OSTREL_B3_ROW1}, {OSTREL_B3_ROW2}, {OSTREL_B3_ROW3},
                                       {OSTREL_B3_ROW4}, {OSTREL_B3_ROW5}, {OSTREL_B3_ROW6}};
constexpr bool rows_match_schedule() {
  for (int r = 0; r < 7; ++r)
    for (int i = 0; i < 16; ++i)
      if (kRows[r][i] != kMsgSchedule[r][i]) return false;
  return true;
}
static_assert(rows_match_schedule());

// State vector i lives in ymm i; message word i is 32 * i bytes past %[m].
#define OSTREL_B3_V(i) "%%ymm" #i
#define OSTREL_B3_M(i) #i "*32(%[m])"
#define OSTREL_B3_OP(op, src, dst) op " " src ", " dst ", " dst "\n\t"
#define OSTREL_B3_ADD4(s0, s1, s2, s3, d0, d1, d2, d3)                                                       \
  OSTREL_B3_OP("vpaddd", s0, d0) OSTREL_B3_OP("vpaddd", s1, d1) OSTREL_B3_OP("vpaddd", s2, d2)              \
  OSTREL_B3_OP("vpaddd", s3, d3)
#define OSTREL_B3_XOR4(s0, s1, s2, s3, d0, d1, d2, d3)                                                       \
  OSTREL_B3_OP("vpxor", s0, d0) OSTREL_B3_OP("vpxor", s1, d1) OSTREL_B3_OP("vpxor", s2, d2)                 \
  OSTREL_B3_OP("vpxor", s3, d3)
#define OSTREL_B3_SHUF4(mask, d0, d1, d2, d3)                                                                \
  OSTREL_B3_OP("vpshufb", mask, d0) OSTREL_B3_OP("vpshufb", mask, d1) OSTREL_B3_OP("vpshufb", mask, d2)     \
  OSTREL_B3_OP("vpshufb", mask, d3)
// x = x >>> n, through the temporary t.
#define OSTREL_B3_ROR(n, left, x, t) \
  "vpsrld $" #n ", " x ", " t "\n\tvpslld $" #left ", " x ", " x "\n\tvpor " t ", " x ", " x "\n\t"
#define OSTREL_B3_ROR4(n, left, x0, x1, x2, x3, t)                                                         \
  OSTREL_B3_ROR(n, left, x0, t) OSTREL_B3_ROR(n, left, x1, t) OSTREL_B3_ROR(n, left, x2, t)                 \
  OSTREL_B3_ROR(n, left, x3, t)

// Half a round: the G function on four columns (a, b, c, d) at once, step by
// step, so that four independent chains are in flight; x and y are the
// message words of each column. d0 is parked in %[tmp] while its register
// holds the rotations' temporary, and read back from there by the next step
// that needs it.
#define OSTREL_B3_HALF_(a0, a1, a2, a3, b0, b1, b2, b3, c0, c1, c2, c3, d0, d1, d2, d3, x0, x1, x2, x3, y0,  \
                        y1, y2, y3)                                                                          \
  OSTREL_B3_ADD4(x0, x1, x2, x3, a0, a1, a2, a3)                                                             \
  OSTREL_B3_ADD4(b0, b1, b2, b3, a0, a1, a2, a3)                                                             \
  OSTREL_B3_XOR4(a0, a1, a2, a3, d0, d1, d2, d3)                                                             \
  OSTREL_B3_SHUF4("%[r16]", d0, d1, d2, d3)                                                                  \
  OSTREL_B3_ADD4(d0, d1, d2, d3, c0, c1, c2, c3)                                                             \
  "vmovdqa " d0 ", %[tmp]\n\t"                                                                               \
  OSTREL_B3_XOR4(c0, c1, c2, c3, b0, b1, b2, b3)                                                             \
  OSTREL_B3_ROR4(12, 20, b0, b1, b2, b3, d0)                                                                 \
  OSTREL_B3_ADD4(y0, y1, y2, y3, a0, a1, a2, a3)                                                             \
  OSTREL_B3_ADD4(b0, b1, b2, b3, a0, a1, a2, a3)                                                             \
  "vpxor %[tmp], " a0 ", " d0 "\n\t"                                                                         \
  OSTREL_B3_OP("vpxor", a1, d1) OSTREL_B3_OP("vpxor", a2, d2) OSTREL_B3_OP("vpxor", a3, d3)                 \
  OSTREL_B3_SHUF4("%[r8]", d0, d1, d2, d3)                                                                   \
  OSTREL_B3_ADD4(d0, d1, d2, d3, c0, c1, c2, c3)                                                             \
  "vmovdqa " d0 ", %[tmp]\n\t"                                                                               \
  OSTREL_B3_XOR4(c0, c1, c2, c3, b0, b1, b2, b3)                                                             \
  OSTREL_B3_ROR4(7, 25, b0, b1, b2, b3, d0)                                                                  \
  "vmovdqa %[tmp], " d0 "\n\t"
#define OSTREL_B3_HALF(a0, a1, a2, a3, b0, b1, b2, b3, c0, c1, c2, c3, d0, d1, d2, d3, x0, x1, x2, x3, y0,   \
                       y1, y2, y3)                                                                           \
  OSTREL_B3_HALF_(OSTREL_B3_V(a0), OSTREL_B3_V(a1), OSTREL_B3_V(a2), OSTREL_B3_V(a3), OSTREL_B3_V(b0),       \
                  OSTREL_B3_V(b1), OSTREL_B3_V(b2), OSTREL_B3_V(b3), OSTREL_B3_V(c0), OSTREL_B3_V(c1),       \
                  OSTREL_B3_V(c2), OSTREL_B3_V(c3), OSTREL_B3_V(d0), OSTREL_B3_V(d1), OSTREL_B3_V(d2),       \
                  OSTREL_B3_V(d3), OSTREL_B3_M(x0), OSTREL_B3_M(x1), OSTREL_B3_M(x2), OSTREL_B3_M(x3),       \
                  OSTREL_B3_M(y0), OSTREL_B3_M(y1), OSTREL_B3_M(y2), OSTREL_B3_M(y3))
// One round: the columns, then the diagonals.
#define OSTREL_B3_ROUND_(s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11, s12, s13, s14, s15)           \
  OSTREL_B3_HALF(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, s0, s2, s4, s6, s1, s3, s5, s7)      \
  OSTREL_B3_HALF(0, 1, 2, 3, 5, 6, 7, 4, 10, 11, 8, 9, 15, 12, 13, 14, s8, s10, s12, s14, s9, s11, s13, s15)
#define OSTREL_B3_ROUND(...) OSTREL_B3_ROUND_(__VA_ARGS__)
#define OSTREL_B3_LOAD(i) "vmovdqa " #i "*32(%[v]), %%ymm" #i "\n\t"

// One block on the state v (eight lanes): v[0..7] the chaining values, v[8..15]
// the block's constants, counters, length and flags; m the transposed message.
// Afterwards v[0..7] hold the new chaining values; v[8..15] are spent.
[[gnu::always_inline]] inline void compress8(V v[16], const V m[16]) {
  V tmp;
  asm(OSTREL_B3_LOAD(0) OSTREL_B3_LOAD(1) OSTREL_B3_LOAD(2) OSTREL_B3_LOAD(3) OSTREL_B3_LOAD(4)
      OSTREL_B3_LOAD(5) OSTREL_B3_LOAD(6) OSTREL_B3_LOAD(7) OSTREL_B3_LOAD(8) OSTREL_B3_LOAD(9)
      OSTREL_B3_LOAD(10) OSTREL_B3_LOAD(11) OSTREL_B3_LOAD(12) OSTREL_B3_LOAD(13) OSTREL_B3_LOAD(14)
      OSTREL_B3_LOAD(15)
      OSTREL_B3_ROUND(OSTREL_B3_ROW0) OSTREL_B3_ROUND(OSTREL_B3_ROW1) OSTREL_B3_ROUND(OSTREL_B3_ROW2)
      OSTREL_B3_ROUND(OSTREL_B3_ROW3) OSTREL_B3_ROUND(OSTREL_B3_ROW4) OSTREL_B3_ROUND(OSTREL_B3_ROW5)
      OSTREL_B3_ROUND(OSTREL_B3_ROW6)
      "vpxor %%ymm8, %%ymm0, %%ymm0\n\t"
      "vpxor %%ymm9, %%ymm1, %%ymm1\n\t"
      "vpxor %%ymm10, %%ymm2, %%ymm2\n\t"
      "vpxor %%ymm11, %%ymm3, %%ymm3\n\t"
      "vpxor %%ymm12, %%ymm4, %%ymm4\n\t"
      "vpxor %%ymm13, %%ymm5, %%ymm5\n\t"
      "vpxor %%ymm14, %%ymm6, %%ymm6\n\t"
      "vpxor %%ymm15, %%ymm7, %%ymm7\n\t"
      "vmovdqa %%ymm0, 0*32(%[v])\n\t"
      "vmovdqa %%ymm1, 1*32(%[v])\n\t"
      "vmovdqa %%ymm2, 2*32(%[v])\n\t"
      "vmovdqa %%ymm3, 3*32(%[v])\n\t"
      "vmovdqa %%ymm4, 4*32(%[v])\n\t"
      "vmovdqa %%ymm5, 5*32(%[v])\n\t"
      "vmovdqa %%ymm6, 6*32(%[v])\n\t"
      "vmovdqa %%ymm7, 7*32(%[v])\n\t"
      : "+m"(*reinterpret_cast<V(*)[16]>(v)), [tmp] "=m"(tmp)
      : [v] "r"(v), [m] "r"(m), "m"(*reinterpret_cast<const V(*)[16]>(m)),
        [r16] "m"(*reinterpret_cast<const V*>(kRot16)), [r8] "m"(*reinterpret_cast<const V*>(kRot8))
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
        "xmm12", "xmm13", "xmm14", "xmm15");
}

#undef OSTREL_B3_LOAD
#undef OSTREL_B3_ROUND
#undef OSTREL_B3_ROUND_
#undef OSTREL_B3_HALF
#undef OSTREL_B3_HALF_
#undef OSTREL_B3_ROR4
#undef OSTREL_B3_ROR
#undef OSTREL_B3_SHUF4
#undef OSTREL_B3_XOR4
#undef OSTREL_B3_ADD4
#undef OSTREL_B3_OP
#undef OSTREL_B3_M
#undef OSTREL_B3_V
#undef OSTREL_B3_ROW0
#undef OSTREL_B3_ROW1
#undef OSTREL_B3_ROW2
#undef OSTREL_B3_ROW3
#undef OSTREL_B3_ROW4
#undef OSTREL_B3_ROW5
#undef OSTREL_B3_ROW6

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

// Block `off` of eight inputs as the sixteen message vectors: word j of every
// lane in m[j]. The 128-bit halves are paired as they are loaded (a full load
// blended with a broadcast one, which costs no shuffle), so only the two
// in-lane unpack stages of the transpose remain for the shuffle units that
// the rotations also need.
[[gnu::always_inline]] inline void load_message8(const std::uint8_t* base, std::size_t stride, std::size_t off,
                                                 V m[16]) {
  #pragma GCC unroll 16
  for (int half = 0; half < 2; ++half) {
    // a[k]: words 0-3 of this half for lanes k and k + 4; a[4 + k]: words 4-7.
    V a[8];
    #pragma GCC unroll 16
    for (int k = 0; k < 4; ++k) {
      const std::uint8_t* p = base + k * stride + off + 32 * half;
      const std::uint8_t* q = base + (k + 4) * stride + off + 32 * half;
      const V p_all = _mm256_loadu_si256(reinterpret_cast<const V*>(p));
      const V q_all = _mm256_loadu_si256(reinterpret_cast<const V*>(q));
      const V q_low = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)));
      const V p_high = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
      a[k] = _mm256_blend_epi32(p_all, q_low, 0xF0);
      a[4 + k] = _mm256_blend_epi32(p_high, q_all, 0xF0);
    }
    #pragma GCC unroll 16
    for (int g = 0; g < 2; ++g) {
      const V* r = a + 4 * g;
      const V t0 = _mm256_unpacklo_epi32(r[0], r[1]);
      const V t1 = _mm256_unpackhi_epi32(r[0], r[1]);
      const V t2 = _mm256_unpacklo_epi32(r[2], r[3]);
      const V t3 = _mm256_unpackhi_epi32(r[2], r[3]);
      V* w = m + 8 * half + 4 * g;
      w[0] = _mm256_unpacklo_epi64(t0, t2);
      w[1] = _mm256_unpackhi_epi64(t0, t2);
      w[2] = _mm256_unpacklo_epi64(t1, t3);
      w[3] = _mm256_unpackhi_epi64(t1, t3);
    }
  }
}

// Hashes `present` inputs (at most 8) as one batch; the lanes past them hash
// zeros and are not stored, which is cheaper than narrower forms for a tail.
template <bool kFull>
void hash8(const std::uint8_t* base, std::size_t stride, std::size_t present, std::size_t blocks,
           std::uint64_t counter, bool counter_per_lane, std::uint32_t flags,
           std::uint32_t first_flags, std::uint32_t last_flags, std::uint8_t* out) {
  alignas(32) V v[16];
  #pragma GCC unroll 16
  for (int i = 0; i < 8; ++i) v[i] = set1(kIv[i]);
  const V lo_base = set1(static_cast<std::uint32_t>(counter));
  const V offsets = counter_per_lane ? _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7) : _mm256_setzero_si256();
  const V lo = add(lo_base, offsets);
  const V sign = set1(0x80000000u);
  const V carry = _mm256_cmpgt_epi32(xor3(lo_base, sign), xor3(lo, sign));
  const V hi = _mm256_sub_epi32(set1(static_cast<std::uint32_t>(counter >> 32)), carry);
  const V len = set1(64);

  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t off = b * 64;
    alignas(32) V m[16];
    if (kFull) {
      load_message8(base, stride, off, m);
      // The next eight inputs' line of the same block, read from memory while
      // this batch is hashed: a batch reads eight streams at once, which the
      // processor's own prefetching follows poorly.
      #pragma GCC unroll 16
      for (std::size_t lane = 0; lane < 8; ++lane)
        _mm_prefetch(reinterpret_cast<const char*>(base + (8 + lane) * stride + off), _MM_HINT_T0);
    } else {
      alignas(32) std::uint8_t rows[8][64] = {};
      for (std::size_t lane = 0; lane < present; ++lane)
        __builtin_memcpy(rows[lane], base + lane * stride + off, 64);
      load_message8(rows[0], 64, 0, m);
    }
    std::uint32_t f = flags;
    if (b == 0) f |= first_flags;
    if (b + 1 == blocks) f |= last_flags;
    #pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) v[8 + i] = set1(kIv[i]);
    v[12] = lo;
    v[13] = hi;
    v[14] = len;
    v[15] = set1(f);
    compress8(v, m);
  }
  transpose8(v);
  #pragma GCC unroll 16
  for (std::size_t lane = 0; lane < (kFull ? 8 : present); ++lane)
    _mm256_storeu_si256(reinterpret_cast<V*>(out + 32 * lane), v[lane]);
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
