// The request layer: refused replies as ApiError values (with charset decoding of their
// bodies), the text forms, path encoding and the decoding of reply bodies.
#include "api/api_client.hpp"

#include <gtest/gtest.h>

#include "api/charset.hpp"
#include "loopback.hpp"
#include "run.hpp"

namespace ostrel {
namespace {

using testing::Loopback;
using testing::RawRequest;
using testing::run_co;
using testing::simple_reply;

TEST(ApiErrorText, FormsAndSessionTest) {
  ApiError e{409, "changed_on_server", "le fichier a changé"};
  EXPECT_EQ(format_api_error(e), "le fichier a changé (changed_on_server, HTTP 409)");
  EXPECT_EQ(format_api_error(ApiError{500, "http", ""}), " (http, HTTP 500)");
  EXPECT_EQ(debug_string(ApiError{401, "x\"y", "a\nb"}), R"(ApiError { status: 401, code: "x\"y", message: "a\nb" })");
  Error wrapped = api_error(ApiError{401, "invalid_token", "m"}).context("passe");
  EXPECT_EQ(wrapped.full(), "passe: m (invalid_token, HTTP 401)");
  ASSERT_NE(find_api_error(wrapped), nullptr);
  EXPECT_EQ(find_api_error(wrapped)->status, 401);
  EXPECT_TRUE(is_refused_session(wrapped));
  EXPECT_FALSE(is_refused_session(api_error(ApiError{401, "invalid_credentials", "m"})));
  EXPECT_FALSE(is_refused_session(api_error(ApiError{403, "forbidden", "m"})));
  EXPECT_FALSE(is_refused_session(Error("error sending request for url (x)")));
}

TEST(EncodePath, SegmentsAreEncodedSlashesKept) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a b/c", "a%20b/c"},
      {"~x-y_z.", "~x-y_z."},
      {"Photos/été 2024/a+b.jpg", "Photos/%C3%A9t%C3%A9%202024/a%2Bb.jpg"},
      {"a//b", "a//b"},
      {"/lead/trail/", "/lead/trail/"},
      {"100%\\x", "100%25%5Cx"},
      {"Docs/2024 Q1/r&d.txt", "Docs/2024%20Q1/r%26d.txt"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(encode_path(in), out) << in;
}

TEST(Charset, LabelsAndDecoders) {
  EXPECT_EQ(encoding_for_label(" Latin1\t"), "windows-1252");
  EXPECT_EQ(encoding_for_label("ISO-8859-1"), "windows-1252");
  EXPECT_EQ(encoding_for_label("utf-16"), "UTF-16LE");
  EXPECT_EQ(encoding_for_label("nonsense"), std::nullopt);
  EXPECT_EQ(charset_of("text/plain; charset=ISO-8859-1"), "ISO-8859-1");
  EXPECT_EQ(charset_of("text/html;x=1;Charset=\"koi8-r\""), "koi8-r");
  EXPECT_EQ(charset_of("text/plain"), std::nullopt);
  EXPECT_EQ(charset_of("garbage"), std::nullopt);
  struct Case {
    std::string bytes;
    std::optional<std::string> content_type;
    std::string text;
  };
  std::vector<Case> cases = {
      {"caf\xE9", "text/plain; charset=ISO-8859-1", "café"},
      {"caf\xE9", std::nullopt, "caf\xEF\xBF\xBD"},
      {"caf\xE9", "text/plain; charset=unknown-thing", "caf\xEF\xBF\xBD"},
      {"\x80\x9F", "text/plain; charset=windows-1252", "€Ÿ"},
      {std::string("\xFF\xFE" "h\0\xE9\0", 6), "text/plain; charset=ISO-8859-1", "hé"},
      {std::string("\xFE\xFF\0h", 4), std::nullopt, "h"},
      {"\xEF\xBB\xBFok", "text/plain; charset=latin1", "ok"},
      {std::string("=\xD8", 2), "text/plain; charset=utf-16le", "\xEF\xBF\xBD"},  // lone lead surrogate
      {"\xF0\x9F\x98", std::nullopt, "\xEF\xBF\xBD"},                           // truncated sequence
      {"a\xC0\xAF" "b", std::nullopt, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {"\xF4\xC5\xD3\xD4", "text/plain; charset=koi8-r", "Тест"},
      {"abc", "text/plain; charset=iso-2022-kr", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> ct;
    if (c.content_type) ct = *c.content_type;
    EXPECT_EQ(decode_body_text(c.bytes, ct), c.text) << c.bytes;
  }
}

TEST(ApiErrorFromBody, BodyShapes) {
  struct Case {
    std::string body;
    std::string code;
    std::string message;
  };
  std::vector<Case> cases = {
      {R"({"error":"changed_on_server","message":"M","extra":true})", "changed_on_server", "M"},
      {"<html><body>Bad Gateway</body></html>\n", "http", "<html><body>Bad Gateway</body></html>\n"},
      {R"({"error":"boom"})", "http", R"({"error":"boom"})"},
      {R"({"error":1,"message":"m"})", "http", R"({"error":1,"message":"m"})"},
      {"", "http", ""},
      {"  \n", "http", "  \n"},
  };
  for (const auto& c : cases) {
    ApiError e = api_error_from_body(500, c.body, std::nullopt);
    EXPECT_EQ(e.code, c.code) << c.body;
    EXPECT_EQ(e.message, c.message) << c.body;
  }
}

// read_response over real replies.
TEST(ReadResponse, StatusesAndBodies) {
  Loopback srv([](const RawRequest& r) {
    int status = std::stoi(r.target.substr(1, 3));
    if (status == 409) return simple_reply(409, R"({"error":"changed_on_server","message":"M","k":1})");
    if (status == 502) return simple_reply(502, "<html>x</html>", "Content-Type: text/html\r\n");
    if (status == 400) return simple_reply(400, "caf\xE9", "Content-Type: text/plain; charset=ISO-8859-1\r\n");
    if (status == 304) return simple_reply(304, "");
    return simple_reply(status, "");
  });
  auto c = http_client(srv.url(), "t");
  ASSERT_TRUE(c.ok());
  auto check = [&](const std::string& path) {
    return run_co([](ApiClient c, std::string path) -> boost::asio::awaitable<std::pair<int, std::string>> {
      auto r = co_await send(api_request(c, HttpMethod::Get, path));
      if (!r) co_return std::pair{-1, r.error().full()};
      int status = r->status();
      auto checked = co_await read_response(std::move(*r));
      if (checked) co_return std::pair{status, std::string("ok")};
      const ApiError* e = find_api_error(checked.error());
      if (!e) co_return std::pair{-2, checked.error().full()};
      co_return std::pair{static_cast<int>(e->status), checked.error().message()};
    }(*c, path));
  };
  EXPECT_EQ(check("/204"), (std::pair<int, std::string>{204, "ok"}));
  EXPECT_EQ(check("/299"), (std::pair<int, std::string>{299, "ok"}));
  EXPECT_EQ(check("/409"), (std::pair<int, std::string>{409, "M (changed_on_server, HTTP 409)"}));
  EXPECT_EQ(check("/502"), (std::pair<int, std::string>{502, "<html>x</html> (http, HTTP 502)"}));
  EXPECT_EQ(check("/400"), (std::pair<int, std::string>{400, "café (http, HTTP 400)"}));
  EXPECT_EQ(check("/300"), (std::pair<int, std::string>{300, " (http, HTTP 300)"}));
  EXPECT_EQ(check("/304"), (std::pair<int, std::string>{304, " (http, HTTP 304)"}));
  EXPECT_EQ(check("/599"), (std::pair<int, std::string>{599, " (http, HTTP 599)"}));
}

TEST(ReadResponse, ErrorBodyIsCapped) {
  std::string huge(kErrorBodyCap + 4096, 'x');
  Loopback srv([&](const RawRequest&) { return simple_reply(500, huge); });
  auto c = http_client(srv.url(), std::nullopt);
  std::size_t len = run_co([](ApiClient c) -> boost::asio::awaitable<std::size_t> {
    auto r = co_await send(api_request(c, HttpMethod::Get, "/x"));
    auto checked = co_await read_response(std::move(*r));
    co_return find_api_error(checked.error())->message.size();
  }(*c));
  EXPECT_EQ(len, kErrorBodyCap);
}

}  // namespace
}  // namespace ostrel
