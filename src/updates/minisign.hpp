// Minisign signatures of downloaded installers, checked with libsodium.
//
// A public-key file is two lines: an untrusted comment and the Base64 of
// "Ed" (2 bytes), the key id (8 bytes, little-endian) and the Ed25519 public
// key (32 bytes). A signature file is four lines: an untrusted comment, the
// Base64 of the algorithm (2 bytes: "Ed" signs the data itself, "ED" signs its
// BLAKE2b-512 hash), the key id (8) and the signature (64); "trusted comment: "
// and its text; the Base64 of the global signature (64), which signs the
// signature bytes followed by the trusted comment's text. Lines after the
// fourth are not read, as minisign does not read them.
//
// Promises: verify_minisign accepts only data whose signature was made by the
// secret half of `key` and whose trusted comment is the one that key signed.
// Its refusals carry the texts "The signature verification failed", "The
// signature was created with a different key than the one provided" and
// "Invalid encoding in minisign data".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace ostrel::updates {

inline constexpr std::string_view kSignatureFailed = "The signature verification failed";
inline constexpr std::string_view kForeignKey =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
// The updater's text for a signature whose decoded bytes are not UTF-8 text.
inline constexpr std::string_view kSignatureNotText = "failed to decode the signature: it is not UTF-8 text";

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard Base64 with padding, nothing outside its alphabet (no blank, no
// byte above 0x7F); a failure names the problem.
Result<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::span<const std::uint8_t> bytes);

// The contents of a public-key file, or its key line alone.
Result<MinisignKey> parse_minisign_key(std::string_view file_text);
// The contents of a signature file.
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// Checks the signature of `data` and of its trusted comment against `key`.
Status verify_minisign(const MinisignKey& key, const MinisignSignature& sig, std::span<const std::uint8_t> data);

// The version a trusted comment carries: the rest of its first tab-separated
// part that begins with "version:"; none without such a part.
std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace ostrel::updates
