// Test support: throw-away minisign keys and signatures made with libsodium,
// in the files' documented layout.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "src/updates/minisign.hpp"

namespace update_test {

// Makes a random key pair and writes minisign public-key and signature files from it in memory.
// `make` must come first, since `pubkey_setting` and `sign` both use its key id, by which a
// verifier matches the two. Both return Base64 of a whole text file whose data lines are Base64
// themselves, so a reader decodes twice.
struct TestKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};

  static TestKey make() {
    // libsodium must be initialised before the calls below; calling this again for a second key is
    // harmless.
    [[maybe_unused]] int ready = sodium_init();
    TestKey k;
    crypto_sign_keypair(k.pk.data(), k.sk.data());
    randombytes_buf(k.id.data(), k.id.size());
    return k;
  }

  // Base64 of the public-key file, as the updater's setting holds it.
  std::string pubkey_setting() const {
    // The decoded line is 2 + 8 + 32 = 42 bytes: algorithm, key id, public key.
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id.data()), id.size());
    raw.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    std::string file = "untrusted comment: minisign public key test\n" + b64(raw) + "\n";
    return b64(file);
  }

  // Base64 of a signature file of `data`; `prehashed` signs its BLAKE2b-512 hash ("ED").
  std::string sign(const std::string& data, const std::string& trusted_comment, bool prehashed = true) const {
    std::array<std::uint8_t, 64> sig{};
    if (prehashed) {
      std::array<std::uint8_t, 64> h{};
      // Unkeyed, with the full 64-byte output; another length would give a different hash, not a
      // shortened one.
      crypto_generichash(h.data(), h.size(), reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                         nullptr, 0);
      crypto_sign_detached(sig.data(), nullptr, h.data(), h.size(), sk.data());
    } else {
      crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const std::uint8_t*>(data.data()), data.size(),
                           sk.data());
    }
    // The tag tells the verifier whether the signature covers the hash or the data itself.
    std::string sig_line = prehashed ? "ED" : "Ed";
    sig_line.append(reinterpret_cast<const char*>(id.data()), id.size());
    sig_line.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    // The second signature covers the 64 raw signature bytes followed by the comment text, without
    // its prefix or line break, so changing either one breaks it.
    std::string global_input(reinterpret_cast<const char*>(sig.data()), sig.size());
    global_input += trusted_comment;
    std::array<std::uint8_t, 64> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const std::uint8_t*>(global_input.data()),
                         global_input.size(), sk.data());
    std::string file = "untrusted comment: signature from test key\n" + b64(sig_line) + "\ntrusted comment: " +
                       trusted_comment + "\n" +
                       b64(std::string(reinterpret_cast<const char*>(global.data()), global.size())) + "\n";
    return b64(file);
  }

  static std::string b64(const std::string& s) {
    return ostrel::updates::base64_encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  }
};

}  // namespace update_test
