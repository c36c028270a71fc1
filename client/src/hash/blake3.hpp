// BLAKE3 content hashing: the default 32-byte hash (no key, no derivation).
// The compression runs in the widest form the processor offers (AVX-512, AVX2,
// SSE4.1, chosen at run time) or in a portable form; all give the same bytes.
//
// Blake3 takes its input in pieces of any size; the result depends only on the
// concatenated bytes. finalize() does not change the hasher, so more input may
// follow and a later finalize() covers everything fed so far. Hex output is 64
// lower-case hexadecimal digits, the form used for content hashes everywhere.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace ostrel {

class Blake3 {
 public:
  Blake3();

  void update(const void* data, std::size_t len);
  void update(std::string_view s) { update(s.data(), s.size()); }

  std::array<std::uint8_t, 32> finalize() const;
  std::string finalize_hex() const;

  static constexpr std::size_t kBlockLen = 64;
  static constexpr std::size_t kChunkLen = 1024;

 private:
  using Cv = std::array<std::uint32_t, 8>;

  // Adds the value of a finished subtree of 2^level chunks, starting at chunk
  // chunk_counter_ (a multiple of its size), to the tree.
  void push_subtree_cv(const Cv& cv, unsigned level);
  void compress_block_in_chunk(const std::uint8_t* block);
  // n whole chunks from in, known not to be the last of the input.
  void hash_whole_chunks(const std::uint8_t* in, std::size_t n);

  // The chunk being filled: its chaining value, how many of its full blocks
  // are already compressed, and the partial (or last) block buffered.
  Cv chunk_cv_;
  std::uint64_t chunk_counter_ = 0;
  std::uint8_t blocks_compressed_ = 0;
  std::uint8_t buf_len_ = 0;
  std::array<std::uint8_t, kBlockLen> buf_{};

  // Chaining values of completed subtrees, one per set bit of chunk_counter_.
  std::array<Cv, 54> stack_{};
  std::uint8_t stack_len_ = 0;
};

// 64 lower-case hexadecimal digits of the BLAKE3 hash of data.
std::string blake3_hex(std::string_view data);

// The BLAKE3 hash of a file's content to its end. A regular file of 1 MiB or
// more is hashed where it lies in the page cache (mapped, without a copy); a
// file shortened meanwhile never kills the process (see blake3_update_mapped)
// and is then read again from its start. Anything else is read in large
// reads (an interrupted read is retried). The error is the system's text for
// the failed open or read, with the std::error_code as payload.
Result<std::string> blake3_file_hex(const std::string& path);

// The same over a file just opened (at offset 0); the descriptor stays open,
// its offset ends anywhere.
Result<std::string> blake3_fd_hex(int fd);

// h.update over mapped memory, guarded: when a page of the mapping is gone (the
// file was shortened after it was mapped) the SIGBUS this raises is caught and
// becomes an error; h is then in an undefined state and must be discarded.
// The guard is a process-wide SIGBUS handler that acts only on faults inside
// such a call on the faulting thread, and passes every other SIGBUS on to the
// handler installed before it (or the default action).
Status blake3_update_mapped(Blake3& h, const void* data, std::size_t len);

// 32 bytes as 64 lower-case hexadecimal digits.
std::string hex_lower(const std::array<std::uint8_t, 32>& digest);

}  // namespace ostrel
