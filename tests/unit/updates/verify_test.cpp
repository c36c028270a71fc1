// Installer verification: minisign signatures (both forms), the global
// signature over the trusted comment, the key id and the signed version.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "signing.hpp"
#include "src/updates/updater.hpp"

namespace update_test {
namespace {

using ostrel::updates::verify_installer;

const std::string kData = "\x7f" "ELF installer bytes of 0.2.0";

std::string verify_text(const std::string& data, const std::string& sig, const std::string& pubkey,
                        const std::string& announced) {
  auto st = verify_installer(data, sig, pubkey, announced);
  return st ? std::string("ok") : st.error().message();
}

TEST(VerifyInstaller, Cases) {
  const TestKey key = TestKey::make();
  const TestKey other = TestKey::make();
  std::string tampered = kData;
  tampered[5] ^= 0x01;
  // A signature file whose trusted comment was edited after signing.
  std::string forged = ostrel::updates::base64_decode(key.sign(kData, "timestamp:1\tversion:0.2.0")).value();
  forged.replace(forged.find("version:0.2.0"), 13, "version:0.2.1");

  struct Case {
    const char* what;
    std::string data, sig, pubkey, announced, expected;
  };
  const std::string refused = "The signature verification failed";
  const Case cases[] = {
      {"prehashed form", kData, key.sign(kData, "timestamp:1\tfile:x"), key.pubkey_setting(), "0.2.0", "ok"},
      {"legacy form", kData, key.sign(kData, "timestamp:1", false), key.pubkey_setting(), "0.2.0", "ok"},
      {"version part matches", kData, key.sign(kData, "timestamp:1\tversion:v0.2.0"), key.pubkey_setting(), "0.2.0",
       "ok"},
      {"tampered byte", tampered, key.sign(kData, "timestamp:1"), key.pubkey_setting(), "0.2.0", refused},
      {"tampered byte, legacy", tampered, key.sign(kData, "t", false), key.pubkey_setting(), "0.2.0", refused},
      {"foreign key", kData, other.sign(kData, "timestamp:1"), key.pubkey_setting(), "0.2.0",
       "The signature was created with a different key than the one provided"},
      {"edited trusted comment", kData, TestKey::b64(forged), key.pubkey_setting(), "0.2.1", refused},
      {"other version", kData, key.sign(kData, "timestamp:1\tversion:v0.2.0"), key.pubkey_setting(), "0.2.1",
       "The update was signed for version v0.2.0 but the update endpoint announced version 0.2.1. The endpoint "
       "response may have been tampered with to force installing a different release."},
      {"signature not a minisign file", kData, TestKey::b64("hello\nworld\n"), key.pubkey_setting(), "0.2.0",
       "Invalid encoding in minisign data"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(verify_text(c.data, c.sig, c.pubkey, c.announced), c.expected) << c.what;
  }
  EXPECT_NE(verify_text(kData, "%%%not base64", key.pubkey_setting(), "0.2.0"), "ok");
}

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/tests/unit/updates/fixtures/minisign/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_TRUE(in.good() || in.eof()) << name;
  return ss.str();
}

// `text` with its first `from` character replaced by `to`.
std::string replace_first(std::string text, char from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos);
  return text.replace(at, 1, to);
}

// The Base64 of the signature file with a '?' or two added to its untrusted
// comment (not signed), so that the text holds a '/'.
std::string slash_in_base64(std::string file) {
  std::string b64 = TestKey::b64(file);
  for (int i = 0; i < 3 && b64.find('/') == std::string::npos; ++i) {
    file.insert(file.find('\n'), "?");
    b64 = TestKey::b64(file);
  }
  EXPECT_TRUE(verify_installer(fixture("installer.bin"), b64, TestKey::b64(fixture("key.pub")), "0.2.0").ok());
  return b64;
}

// Signatures made by minisign itself (fixtures/minisign/README.md), read as
// minisign reads them: a line after the four is ignored; and refused where
// minisign's format allows nothing else: Base64 outside its alphabet, at
// either level, and a signature file that is not text.
TEST(VerifyInstaller, MinisignsOwnSignatureFiles) {
  const std::string data = fixture("installer.bin");
  const std::string pubkey = TestKey::b64(fixture("key.pub"));
  const std::string prehashed = fixture("prehashed.minisig"), legacy = fixture("legacy.minisig");
  // An inner Base64 line with a byte above 0x7F in place of one of its '/'.
  const std::size_t sig_line = prehashed.find('\n') + 1;
  std::string high_inner = prehashed;
  high_inner[high_inner.find('/', sig_line)] = '\xff';
  struct Case {
    const char* what;
    std::string sig, announced;
    bool accepted;
  };
  const Case cases[] = {
      {"prehashed", TestKey::b64(prehashed), "0.2.0", true},
      {"legacy", TestKey::b64(legacy), "0.2.0", true},
      {"prehashed, for another version", TestKey::b64(prehashed), "0.2.1", false},
      {"a blank line after the four", TestKey::b64(prehashed + "\n"), "0.2.0", true},
      {"a further line after the four", TestKey::b64(legacy + "extra line\n"), "0.2.0", true},
      {"without the last line break", TestKey::b64(prehashed.substr(0, prehashed.size() - 1)), "0.2.0", true},
      {"three lines", TestKey::b64(prehashed.substr(0, prehashed.rfind('\n', prehashed.size() - 2) + 1)), "0.2.0",
       false},
      {"outer Base64 with a byte above 0x7F", replace_first(slash_in_base64(prehashed), '/', "\xc3"), "0.2.0", false},
      {"inner Base64 with a byte above 0x7F", TestKey::b64(high_inner), "0.2.0", false},
      {"outer Base64 with a blank inside", replace_first(TestKey::b64(prehashed), 'R', " R"), "0.2.0", false},
  };
  for (const Case& c : cases) {
    const std::string got = verify_text(data, c.sig, pubkey, c.announced);
    if (c.accepted) {
      EXPECT_EQ(got, "ok") << c.what;
    } else {
      EXPECT_NE(got, "ok") << c.what;
    }
  }
  // Decoded bytes that are not text: refused with the updater's decoding text.
  std::string not_text = prehashed;
  not_text.insert(not_text.find('\n'), "\xff\xfe");  // in the untrusted comment
  EXPECT_EQ(verify_text(data, TestKey::b64(not_text), pubkey, "0.2.0"), ostrel::updates::kSignatureNotText);
}

TEST(VerifyInstaller, SignedVersionIsTheFirstVersionPart) {
  using ostrel::updates::signed_version;
  EXPECT_EQ(signed_version("timestamp:1\tversion:0.2.0\tversion:9"), "0.2.0");
  EXPECT_EQ(signed_version("version:1.0.0"), "1.0.0");
  EXPECT_EQ(signed_version("timestamp:1\tfile:version:2"), std::nullopt);
}

}  // namespace
}  // namespace update_test
