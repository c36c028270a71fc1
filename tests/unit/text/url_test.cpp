// URL parsing and serialisation, relative references, and the percent-encodings
// of request paths and query strings.
#include "text/url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel {
namespace {

// An expected href, or the text of the expected failure prefixed with "!".
struct ParseCase {
  std::string input;
  std::string expected;
};

void check_parse(const ParseCase& c, const Url* base) {
  auto r = parse_url(c.input, base);
  if (c.expected.rfind('!', 0) == 0) {
    ASSERT_FALSE(r.ok()) << c.input << " parsed as " << r->href();
    EXPECT_EQ(r.error().message(), c.expected.substr(1)) << c.input;
    EXPECT_NE(r.error().find<UrlParseError>(), nullptr);
    return;
  }
  ASSERT_TRUE(r.ok()) << c.input << ": " << r.error().full();
  EXPECT_EQ(r->href(), c.expected) << c.input;
  // The serialisation is a fixed point of parsing.
  auto again = parse_url(r->href());
  ASSERT_TRUE(again.ok()) << r->href();
  EXPECT_EQ(again->href(), r->href());
}

TEST(ParseUrl, ServerAddresses) {
  const std::vector<ParseCase> cases = {
      {"HTTPS://Example.COM", "https://example.com/"},
      {"https://example.com:443/a", "https://example.com/a"},
      {"http://example.com:80", "http://example.com/"},
      {"http://example.com:0443/", "http://example.com:443/"},
      {"https://example.com:080", "https://example.com:80/"},
      {"http://example.com:8080/x?y#z", "http://example.com:8080/x?y#z"},
      {"https://example.com:65535", "https://example.com:65535/"},
      {"https://example.com:", "https://example.com/"},
      {"https://example.com:65536", "!invalid port number"},
      {"https://example.com:99999999999999999999", "!invalid port number"},
      {"https://example.com:8a", "!invalid port number"},
      {"https://example.com/sub/", "https://example.com/sub/"},
      {"  https://example.com/  \n", "https://example.com/"},
      {"ht\ntps://exa\tmple.com/a\r", "https://example.com/a"},
      {"https:example.com", "https://example.com/"},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
      {"https:///example.com", "https://example.com/"},
      {"https://EXAMPLE.com./", "https://example.com./"},
      {"https://%65xample.com", "https://example.com/"},
      {"https://-x-.com", "https://-x-.com/"},
      {"https://", "!empty host"},
      {"https://:443", "!empty host"},
      {"https://user@/", "!empty host"},
      {"https://exa mple.com", "!invalid domain character"},
      {"https://exa%20mple.com", "!invalid domain character"},
      {"https://a<b.com", "!invalid domain character"},
      {"https://a%25b.com", "!invalid domain character"},
      {"example.com", "!relative URL without a base"},
      {"", "!relative URL without a base"},
      {"1http://example.com", "!relative URL without a base"},
  };
  for (const auto& c : cases) check_parse(c, nullptr);
}

TEST(ParseUrl, UserinfoPathQueryFragmentEncoding) {
  const std::vector<ParseCase> cases = {
      {"https://user:pa ss@host/", "https://user:pa%20ss@host/"},
      {"https://@host/", "https://host/"},
      {"https://a@b@host/", "https://a%40b@host/"},
      {"https://u:p:q@host/", "https://u:p%3Aq@host/"},
      {"https://:secret@host/", "https://:secret@host/"},
      {"https://example.com/a/./b/../c", "https://example.com/a/c"},
      {"https://example.com/a/%2e%2E/c", "https://example.com/c"},
      {"https://example.com/a/..", "https://example.com/"},
      {"https://example.com/../../x", "https://example.com/x"},
      {"https://example.com/a%2Fb", "https://example.com/a%2Fb"},
      {"https://example.com/\xC3\xA9t\xC3\xA9 a\"<>`{}^|", "https://example.com/%C3%A9t%C3%A9%20a%22%3C%3E%60%7B%7D%5E|"},
      {"https://example.com/?q=a b'\"<>`", "https://example.com/?q=a%20b%27%22%3C%3E`"},
      {"foo://example.com/?q='", "foo://example.com/?q='"},
      {"https://example.com/#a b`<\"", "https://example.com/#a%20b%60%3C%22"},
      {"https://example.com/?", "https://example.com/?"},
      {"https://example.com/#", "https://example.com/#"},
      {"https://example.com/\x01x", "https://example.com/%01x"},
  };
  for (const auto& c : cases) check_parse(c, nullptr);
}

TEST(ParseUrl, InternationalHostNames) {
  const std::vector<ParseCase> cases = {
      {"https://B\xC3\x9C" "CHER.de", "https://xn--bcher-kva.de/"},
      {"https://fa\xC3\x9F.de", "https://xn--fa-hia.de/"},                 // non-transitional: ß kept
      {"https://\xE2\x98\x83.net", "https://xn--n3h.net/"},                // symbols allowed
      {"https://XN--BCHER-KVA.de", "https://xn--bcher-kva.de/"},
      {"https://ab--c.\xC3\xA9.com", "https://ab--c.xn--9ca.com/"},      // hyphens are not checked
      {"https://\xEF\xBC\xA1.com", "https://a.com/"},                      // fullwidth letter mapped
      {"https://a\xE2\x80\x8D" "b.com", "!invalid international domain name"},  // joiner out of context
      {"https://\xD7\x90" "a.com", "!invalid international domain name"},        // mixed direction label
      {"https://xn--a.com", "!invalid international domain name"},
      {"https://%C3%A9.com", "https://xn--9ca.com/"},
  };
  for (const auto& c : cases) check_parse(c, nullptr);
}

TEST(ParseUrl, IpAddresses) {
  const std::vector<ParseCase> cases = {
      {"http://192.168.0.1:8080", "http://192.168.0.1:8080/"},
      {"http://0x7f.1", "http://127.0.0.1/"},
      {"http://127.1", "http://127.0.0.1/"},
      {"http://0177.0.0.1", "http://127.0.0.1/"},
      {"http://4294967295", "http://255.255.255.255/"},
      {"http://1.2.3.4.", "http://1.2.3.4/"},
      {"http://4294967296", "!invalid IPv4 address"},
      {"http://256.0.0.1", "!invalid IPv4 address"},
      {"http://1.2.3.09", "!invalid IPv4 address"},
      {"http://1.2.3.4.5", "!invalid IPv4 address"},
      {"http://foo.0x", "!invalid IPv4 address"},
      {"http://1.2.3.x", "http://1.2.3.x/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[0:0:0:0:0:0:0:1]", "http://[::1]/"},
      {"http://[2001:DB8::1:0:0:1]", "http://[2001:db8::1:0:0:1]/"},
      {"http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]/"},
      {"http://[1:0:2:3:4:5:6:7]", "http://[1:0:2:3:4:5:6:7]/"},
      {"http://[::]", "http://[::]/"},
      {"http://[::ffff:192.168.1.1]", "http://[::ffff:c0a8:101]/"},
      {"http://[::1", "!invalid IPv6 address"},
      {"http://[1::2::3]", "!invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]", "!invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7]", "!invalid IPv6 address"},
      {"http://[::1.2.3]", "!invalid IPv6 address"},
      {"http://[g::1]", "!invalid IPv6 address"},
  };
  for (const auto& c : cases) check_parse(c, nullptr);
}

TEST(ParseUrl, OtherSchemesAndFiles) {
  const std::vector<ParseCase> cases = {
      {"ostrel://share?path=a%20b", "ostrel://share?path=a%20b"},
      {"OSTREL:?path=x+y", "ostrel:?path=x+y"},
      {"ostrel:///?path=x", "ostrel:///?path=x"},
      {"mailto:Someone@Example.com", "mailto:Someone@Example.com"},
      {"foo://Host:99/a b", "foo://Host:99/a%20b"},
      {"foo://ex ample/", "!invalid domain character"},
      {"foo:/a/../b", "foo:/b"},
      {"foo:/.//x", "foo:/.//x"},
      {"file:///C:/x/../y", "file:///C:/y"},
      {"file://localhost/etc", "file:///etc"},
      {"file:c:\\a", "file:///c:/a"},
      {"file://host/share", "file://host/share"},
  };
  for (const auto& c : cases) check_parse(c, nullptr);
}

TEST(ParseUrl, ComponentsAreExposed) {
  auto u = parse_url("https://u:p@Example.com:8443/a/b%20c?x=1#f");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->username, "u");
  EXPECT_EQ(u->password, "p");
  EXPECT_EQ(u->host_kind, HostKind::domain);
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->host_port(), "example.com:8443");
  EXPECT_EQ(u->pathname(), "/a/b%20c");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "f");

  auto d = parse_url("https://example.com");
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->port.has_value());
  EXPECT_EQ(d->port_or_default(), 443);
  EXPECT_FALSE(d->query.has_value());
  auto o = parse_url("ostrel:?path=x");
  ASSERT_TRUE(o.ok());
  EXPECT_FALSE(o->has_host());
  EXPECT_TRUE(o->opaque_path);
  EXPECT_EQ(o->query, "path=x");
}

TEST(JoinUrl, RelativeReferences) {
  auto base = parse_url("https://example.com/a/b?q#f");
  ASSERT_TRUE(base.ok());
  const std::vector<ParseCase> cases = {
      {"c", "https://example.com/a/c"},
      {"../c", "https://example.com/c"},
      {"/api/tree", "https://example.com/api/tree"},
      {"?x=1", "https://example.com/a/b?x=1"},
      {"#g", "https://example.com/a/b?q#g"},
      {"", "https://example.com/a/b?q"},
      {"//other.org/x", "https://other.org/x"},
      {"\\\\other.org\\x", "https://other.org/x"},
      {"http://x.org", "http://x.org/"},
      {"https:rel", "https://example.com/a/rel"},
      {"c d?e f", "https://example.com/a/c%20d?e%20f"},
  };
  for (const auto& c : cases) check_parse(c, &*base);
  auto with_port = join_url(*parse_url("http://127.0.0.1:8080/base/"), "api/me");
  ASSERT_TRUE(with_port.ok());
  EXPECT_EQ(with_port->href(), "http://127.0.0.1:8080/base/api/me");

  auto opaque = parse_url("mailto:x");
  ASSERT_TRUE(opaque.ok());
  check_parse({"y", "!relative URL with a cannot-be-a-base base"}, &*opaque);
  check_parse({"#f", "mailto:x#f"}, &*opaque);
}

TEST(PercentEncoding, PathSegments) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"\xC3\xA9t\xC3\xA9 2024", "%C3%A9t%C3%A9%202024"},
      {"a+b.jpg", "a%2Bb.jpg"},
      {"~x-y_z.", "~x-y_z."},
      {"a/b", "a%2Fb"},
      {"100%", "100%25"},
      {"a\\b", "a%5Cb"},
      {"user@example", "user%40example"},
      {"r&d?#=", "r%26d%3F%23%3D"},
      {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode_segment(in), out) << in;
}

TEST(PercentEncoding, FormEncodingBothWays) {
  EXPECT_EQ(form_urlencode("Mes documents/\xC3\xA9t\xC3\xA9"), "Mes+documents%2F%C3%A9t%C3%A9");
  EXPECT_EQ(form_urlencode("a+b&c=d"), "a%2Bb%26c%3Dd");
  EXPECT_EQ(form_urlencode("*-._~!'()Az09"), "*-._%7E%21%27%28%29Az09");
  EXPECT_EQ(form_urlencode(""), "");
  EXPECT_EQ(form_urlencode_pairs({{"path", ""}, {"recursive", "true"}}), "path=&recursive=true");
  EXPECT_EQ(form_urlencode_pairs({{"after", "123"}, {"limit", "50"}}), "after=123&limit=50");

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(form_urldecode("path=a+b%20c&&x&path=2"), (Pairs{{"path", "a b c"}, {"x", ""}, {"path", "2"}}));
  EXPECT_EQ(form_urldecode("a=%C3%A9%FF%zz%4"), (Pairs{{"a", "\xC3\xA9\xEF\xBF\xBD%zz%4"}}));
  EXPECT_EQ(form_urldecode("=v&a=b=c&%70ath=x"), (Pairs{{"", "v"}, {"a", "b=c"}, {"path", "x"}}));
  EXPECT_EQ(form_urldecode(""), Pairs{});
  EXPECT_EQ(form_urldecode("&&"), Pairs{});
  // What form_urlencode writes, form_urldecode reads back.
  const std::string text = "Mes documents/\xC3\xA9t\xC3\xA9 a+b&c=d%";
  EXPECT_EQ(form_urldecode("k=" + form_urlencode(text)), (Pairs{{"k", text}}));

  EXPECT_EQ(percent_decode("caf%c3%A9%2"), "caf\xC3\xA9%2");
  EXPECT_EQ(percent_decode("%%41%"), "%A%");
}

TEST(DomainToAscii, FastPathAndUts46) {
  EXPECT_EQ(*domain_to_ascii("Example.COM"), "example.com");
  EXPECT_EQ(*domain_to_ascii("\xC3\xA9" "cole.fr"), "xn--cole-9oa.fr");
  EXPECT_EQ(*domain_to_ascii("\xD0\x9F\xD0\xA0\xD0\x98\xD0\x9C\xD0\x95\xD0\xA0.\xD1\x80\xD1\x84"), "xn--e1afmkfd.xn--p1ai");
  EXPECT_FALSE(domain_to_ascii("\xEF\xBF\xBD.com").ok());
}

}  // namespace
}  // namespace ostrel
