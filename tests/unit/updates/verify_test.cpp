// Installer verification: minisign signatures (both forms), the global
// signature over the trusted comment, the key id and the signed version.
#include <gtest/gtest.h>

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

TEST(VerifyInstaller, SignedVersionIsTheFirstVersionPart) {
  using ostrel::updates::signed_version;
  EXPECT_EQ(signed_version("timestamp:1\tversion:0.2.0\tversion:9"), "0.2.0");
  EXPECT_EQ(signed_version("version:1.0.0"), "1.0.0");
  EXPECT_EQ(signed_version("timestamp:1\tfile:version:2"), std::nullopt);
}

}  // namespace
}  // namespace update_test
