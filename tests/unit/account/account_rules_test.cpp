// Rule tables of sign-in and of the tray account lines.
#include <gtest/gtest.h>

#include "api/auth_records.hpp"
#include "config/client_config.hpp"
#include "src/account/account_lines.hpp"
#include "src/account/server_address.hpp"
#include "src/account/sign_in.hpp"
#include "src/lib/setup.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::desktop;

TEST(ServerCompletion, Rules) {
  const std::string hosted = "https://" + std::string(kHostedHostPrefix) + "acme" + std::string(kHostedHostDomain);
  struct Case {
    const char* typed;
    std::string address;  // normalised
  } cases[] = {
      {"Ostrel", normalize_server(kDefaultServer)},
      {"OSTREL", normalize_server(kDefaultServer)},
      {"kestrun", normalize_server(kDefaultServer)},
      {"ACME", normalize_server(hosted)},
      {"h.example:8443", "https://h.example:8443"},
      {"H.Example", "https://h.example"},
      {"http://h.example/", "http://h.example"},
      {"127.0.0.1:9", "https://127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    auto r = complete_server(c.typed);
    ASSERT_TRUE(r.ok()) << c.typed << ": " << r.error().message();
    EXPECT_EQ(normalize_server(*r), c.address) << c.typed;
  }
}

TEST(ServerCompletion, RefusedBeforeAnyRequest) {
  // A bare name that would send the password to another host.
  for (const char* typed : {"evil/x", "a?b", "a#b", "a\\b", "me@evil", "a%2fb"})
    EXPECT_FALSE(complete_server(typed).ok()) << typed;
  // User information in an address, typed or completed.
  // A blank that only normalisation removes (U+00A0 before the last slash)
  // hides it from a check made on the text as typed.
  for (const char* typed : {"https://user:s3cr3t@h.example", "user:s3cr3t@h.example", "https://u@h.example",
                            "https://user:s3cr3t@h.example\u00a0/", "user:s3cr3t@h.example\u3000/ /"}) {
    auto r = complete_server(typed);
    ASSERT_FALSE(r.ok()) << typed;
    EXPECT_EQ(r.error().message(), kUserInfoInAddress);
    EXPECT_EQ(r.error().message().find("s3cr3t"), std::string::npos);
  }
  // Blanks and letters outside ASCII are left to the HTTP client.
  EXPECT_TRUE(complete_server("a b").ok());
  EXPECT_TRUE(complete_server("café").ok());
}

TEST(SignInCarryOver, FoldersOnlyForTheSameInstanceAndLogin) {
  ClientConfig prev;
  prev.server = "https://a";
  prev.login = "Alice";
  prev.instance_id = "inst";
  prev.folders = {SyncFolder{"f1", "/tmp/x", "", {}}};
  prev.full_interval_secs = 42;
  prev.paused_since = 7;
  prev.excludes = {"*.tmp"};
  LoginResponse reply;
  reply.token = "t";
  reply.instance_id = "inst";
  struct Case {
    const char* login;
    const char* instance;
    bool kept;
  } cases[] = {{"alice", "inst", true}, {"ALICE", "inst", true}, {"alice", "other", false}, {"alicé", "inst", false}};
  for (const auto& c : cases) {
    reply.user.login = c.login;
    reply.instance_id = c.instance;
    ClientConfig next = config_after_sign_in("https://b", "poste", reply, prev);
    EXPECT_EQ(next.folders.size(), c.kept ? 1u : 0u) << c.login << " " << c.instance;
    EXPECT_EQ(next.full_interval_secs, 42u);
    EXPECT_EQ(next.paused_since, 7);
    EXPECT_EQ(next.excludes, std::vector<std::string>{"*.tmp"});
    EXPECT_EQ(next.login, c.login);
  }
  EXPECT_FALSE(same_login_ignoring_ascii_case("É", "é"));
  ClientConfig fresh = config_after_sign_in("https://b", "poste", reply, std::nullopt);
  EXPECT_EQ(fresh.full_interval_secs, 300u);
  EXPECT_FALSE(fresh.paused_since);
  EXPECT_EQ(fresh.excludes, default_excludes());
}

TEST(FormatSize, FrenchTable) {
  const std::pair<std::int64_t, const char*> table[] = {
      {0, "0 o"},
      {1023, "1023 o"},
      {-5, "-5 o"},
      {1024, "1,0 Ko"},
      {1280, "1,2 Ko"},
      {1536, "1,5 Ko"},
      {10239, "10,0 Ko"},
      {10240, "10 Ko"},
      {10752, "10 Ko"},
      {11776, "12 Ko"},
      {(1 << 20) - 1, "1024 Ko"},
      {1 << 20, "1,0 Mo"},
      {std::int64_t{3} << 29, "1,5 Go"},
      {std::int64_t{20} << 30, "20 Go"},
      {std::int64_t{1} << 40, "1,0 To"},
      {std::int64_t{1} << 51, "2048 To"},
  };
  for (const auto& [bytes, text] : table) EXPECT_EQ(format_size(bytes), text) << bytes;
}

TEST(AccountLine, HostTextAfterTheScheme) {
  EXPECT_EQ(account_sub_line("al", "https://h.example:8443/base"), "al · h.example:8443/base");
  EXPECT_EQ(account_sub_line("al", "h.example"), "al · h.example");
  EXPECT_EQ(account_sub_line("al", "a://b://c"), "al · b");
}

TEST(Avatar, HeaderBeyondThePixelLimitGivesThePlaceholder) {
  // A PNG header claiming 100000 × 100000 pixels: never decoded.
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                   0x00, 0x01, 0x86, 0xA0, 0x00, 0x01, 0x86, 0xA0, 8, 6, 0, 0, 0};
  auto dims = picture_dimensions(png);
  ASSERT_TRUE(dims);
  EXPECT_EQ(dims->first, 100000u);
  EXPECT_EQ(account_avatar(png).rgba, avatar_icon(std::nullopt).rgba);
  std::vector<std::uint8_t> huge(kAvatarByteCap + 1, 0);
  EXPECT_EQ(account_avatar(huge).rgba, avatar_icon(std::nullopt).rgba);
}

}  // namespace
