/*
 * Turns the text of minisign key and signature files into fixed-size fields and checks Ed25519
 * signatures over them with libsodium. Both parsers split the text into lines, decode a Base64
 * line to an exact length and copy fields out at fixed offsets. Verification takes the parsed
 * structs and compares the key id, then the data signature, then the global signature. The trusted
 * comment counts as signed only once that has succeeded, so a version read from it means something
 * only afterwards.
 */
#include "src/updates/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace ostrel::updates {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Runs sodium_init once per process, also when several threads arrive together. The functions that
// call libsodium start with it, so callers need no set-up step.
void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Below 0 only when no random source exists; verification needs none.
    [[maybe_unused]] int ready = sodium_init();
  });
}

// The file's lines, a final line break (and a carriage return before each
// break) not being part of them.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Text without a final line break ends here. "a\nb" and "a\nb\n" both give two lines; "a\n\n"
    // gives "a" and an empty line.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The Base64 line decoded to exactly n bytes.
Result<std::string> decode_exact(std::string_view line, std::size_t n) {
  auto bytes = base64_decode(line);
  // A decoding failure and a wrong length get the same text; the offset that base64_decode
  // reported is dropped.
  if (!bytes || bytes->size() != n) return Error(std::string(kInvalidEncoding));
  return bytes;
}

const std::uint8_t* u8(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
  init_sodium();
  // The decoder reads some bytes outside the alphabet as letters of it: only
  // the alphabet and its padding are let through.
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!letter && c != '+' && c != '/' && c != '=')
      return Error("Invalid Base64 text at offset " + std::to_string(at));
  }
  // Four letters give three bytes, and the extra 3 covers a partial last group: 10 letters reserve
  // 2 * 3 + 3 = 9 bytes.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports where it stopped and does not count leftover text as a
  // failure. The comparison with the end of the text does that: "QQ==QQ==" stops at offset 4 and
  // is refused.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    std::size_t at = end ? static_cast<std::size_t>(end - text.data()) : 0;
    return Error("Invalid Base64 text at offset " + std::to_string(at));
  }
  out.resize(len);
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  init_sodium();
  // The macro counts the terminating zero that the encoder writes, so the string is cut back to
  // its text afterwards.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

Result<MinisignKey> parse_minisign_key(std::string_view file_text) {
  auto lines = split_lines(file_text);
  std::string_view key_line;
  if (lines.size() == 1) {
    key_line = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with(kUntrusted)) {
    key_line = lines[1];
  } else {
    return Error(std::string(kInvalidEncoding));
  }
  // 2 + 8 + 32 bytes; the exact length keeps the copies from offsets 2 and 10 in bounds.
  auto raw = decode_exact(key_line, 42);
  if (!raw) return std::move(raw).error();
  if (raw->compare(0, 2, "Ed") != 0) return Error("Unsupported public key algorithm");
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  // The first four lines; like minisign, whatever follows them is not read.
  auto lines = split_lines(file_text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return Error(std::string(kInvalidEncoding));
  }
  auto raw = decode_exact(lines[1], 74);
  if (!raw) return std::move(raw).error();
  MinisignSignature sig;
  if (raw->compare(0, 2, "Ed") == 0) {
    sig.prehashed = false;
  } else if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else {
    return Error("Unsupported signature algorithm");
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // An owned copy, since the lines are views. Its bytes must stay as they are, because the global
  // signature covers them.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_exact(lines[3], 64);
  if (!global) return std::move(global).error();
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Status verify_minisign(const MinisignKey& key, const MinisignSignature& sig, std::span<const std::uint8_t> data) {
  init_sodium();
  // The id is only a label: it gives a wrong key its own message, while acceptance rests on the
  // signature checks below.
  if (sig.key_id != key.key_id) return Error(std::string(kForeignKey));

  int bad;
  if (sig.prehashed) {
    // crypto_generichash is BLAKE2b and its largest digest is 64 bytes, the form a prehashed
    // signature covers. No key is passed, so the hash is the plain one.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(), key.public_key.data());
  } else {
    bad = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.public_key.data());
  }
  if (bad != 0) return Error(std::string(kSignatureFailed));

  // The global signature binds the trusted comment to this signature.
  std::string signed_part(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_part += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), u8(signed_part), signed_part.size(),
                                  key.public_key.data()) != 0) {
    return Error(std::string(kSignatureFailed));
  }
  return {};
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
  // Parts are tried from the left: "timestamp:1\tversion:1.2.3" gives "1.2.3". A bare "version:"
  // gives an empty string, not none.
  constexpr std::string_view kPrefix = "version:";
  while (true) {
    std::size_t tab = trusted_comment.find('\t');
    std::string_view part = trusted_comment.substr(0, tab);
    if (part.starts_with(kPrefix)) return std::string(part.substr(kPrefix.size()));
    if (tab == std::string_view::npos) return std::nullopt;
    trusted_comment.remove_prefix(tab + 1);
  }
}

}  // namespace ostrel::updates
