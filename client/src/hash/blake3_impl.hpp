// Internal to the BLAKE3 code: the compression kernels behind Blake3 (portable,
// SSE4.1, AVX2, AVX-512) and the selector that picks one at run time.
//
// Only blake3*.cpp, the hash tests and the hash benchmark include this. The x86
// kernel files are compiled with instruction-set flags of their own, so this
// header holds nothing but declarations and constant data: no inline function
// that such a file could emit with instructions the running machine may lack.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel {

// The kernel families, in order of preference.
enum class Blake3Impl { portable, sse41, avx2, avx512 };

// True when this machine (processor and operating system) can run impl.
bool blake3_impl_supported(Blake3Impl impl);

// Forces every later hash in the process onto impl; for tests and benchmarks.
// Returns false, changing nothing, when impl is not supported here.
bool blake3_set_impl(Blake3Impl impl);

// The kernel family now in use, and a short name for it ("portable", "sse41"...).
Blake3Impl blake3_current_impl();
const char* blake3_impl_name(Blake3Impl impl);

namespace blake3_internal {

inline constexpr std::uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                         0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};

inline constexpr std::uint32_t kChunkStart = 1u << 0;
inline constexpr std::uint32_t kChunkEnd = 1u << 1;
inline constexpr std::uint32_t kParent = 1u << 2;
inline constexpr std::uint32_t kRoot = 1u << 3;

// Message word order of each of the seven rounds: the message permutation
// (2 6 3 10 7 0 4 13 1 11 12 5 9 14 15 8) applied r times for round r.
inline constexpr std::uint8_t kMsgSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// One compression of a 64-byte block (little-endian words) under chaining
// value cv; out receives all 16 output words, the first 8 being the new
// chaining value.
using CompressFn = void (*)(const std::uint32_t cv[8], const std::uint8_t block[64],
                            std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags,
                            std::uint32_t out[16]);

// Hashes `lanes` independent inputs side by side, each `blocks` whole blocks
// long, starting from the IV. Input i starts at base + i * stride; its blocks
// use counter + i when counter_per_lane (chunks), otherwise counter (parents).
// Every block gets `flags`, the first one also first_flags, the last one also
// last_flags. Input i's chaining value goes to out + 32 * i as 32 little-endian
// bytes. Each call reads all of a lane's input before writing its output, and
// out may equal base when stride >= 32 and blocks == 1 (parents reduced in
// place).
using HashManyFn = void (*)(const std::uint8_t* base, std::size_t stride, std::size_t lanes,
                            std::size_t blocks, std::uint64_t counter, bool counter_per_lane,
                            std::uint32_t flags, std::uint32_t first_flags,
                            std::uint32_t last_flags, std::uint8_t* out);

struct Kernels {
  Blake3Impl impl;
  CompressFn compress;
  HashManyFn hash_many;
};

// The kernels in use (the best supported form unless blake3_set_impl chose).
const Kernels& active_kernels();

void compress_portable(const std::uint32_t cv[8], const std::uint8_t block[64],
                       std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags,
                       std::uint32_t out[16]);
void hash_many_portable(const std::uint8_t* base, std::size_t stride, std::size_t lanes,
                        std::size_t blocks, std::uint64_t counter, bool counter_per_lane,
                        std::uint32_t flags, std::uint32_t first_flags, std::uint32_t last_flags,
                        std::uint8_t* out);

#if defined(__x86_64__) || defined(__i386__)
#define OSTREL_BLAKE3_X86 1
// Each hash_many_* takes as many lanes as its width allows and hands the rest
// to the next narrower form (AVX-512 16, AVX2 8, SSE4.1 4, then one at a time).
void compress_sse41(const std::uint32_t cv[8], const std::uint8_t block[64],
                    std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags,
                    std::uint32_t out[16]);
void hash_many_sse41(const std::uint8_t* base, std::size_t stride, std::size_t lanes,
                     std::size_t blocks, std::uint64_t counter, bool counter_per_lane,
                     std::uint32_t flags, std::uint32_t first_flags, std::uint32_t last_flags,
                     std::uint8_t* out);
void hash_many_avx2(const std::uint8_t* base, std::size_t stride, std::size_t lanes,
                    std::size_t blocks, std::uint64_t counter, bool counter_per_lane,
                    std::uint32_t flags, std::uint32_t first_flags, std::uint32_t last_flags,
                    std::uint8_t* out);
void compress_avx512(const std::uint32_t cv[8], const std::uint8_t block[64],
                     std::uint64_t counter, std::uint32_t block_len, std::uint32_t flags,
                     std::uint32_t out[16]);
void hash_many_avx512(const std::uint8_t* base, std::size_t stride, std::size_t lanes,
                      std::size_t blocks, std::uint64_t counter, bool counter_per_lane,
                      std::uint32_t flags, std::uint32_t first_flags, std::uint32_t last_flags,
                      std::uint8_t* out);
#endif

}  // namespace blake3_internal
}  // namespace ostrel
