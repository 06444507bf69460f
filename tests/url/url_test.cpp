#include <gtest/gtest.h>

#include "url/url.hpp"

using namespace pelzan;

TEST(Url, ParsesAndNormalises) {
  struct Case {
    const char* input;
    const char* serialized;
  };
  const Case cases[] = {
      {"HTTPS://Example.COM", "https://example.com/"},
      {"https://example.com:443/a/b/", "https://example.com/a/b/"},
      {"http://example.com:80", "http://example.com/"},
      {"http://example.com:8080/x?q=1#f", "http://example.com:8080/x?q=1#f"},
      {"https://user:pw@host/p", "https://user:pw@host/p"},
      {"http://[::1]:3000/mcp", "http://[::1]:3000/mcp"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"https://h/a/../b/./c", "https://h/b/c"},
      {"ftp://h:21/", "ftp://h/"},
      {"wss://h:443", "wss://h/"},
      {"custom-app://cb/x", "custom-app://cb/x"},
  };
  for (const auto& c : cases) {
    auto parsed = url::parse(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error();
    EXPECT_EQ(parsed->serialize(), c.serialized) << c.input;
  }
  auto u = url::parse("http://127.0.0.1:5000/callback?state=a+b&code=%41%zz&x").value();
  EXPECT_EQ(u.port, 5000);
  EXPECT_EQ(u.effective_port(), 5000);
  EXPECT_EQ(url::query_param(u, "state"), "a b");
  EXPECT_EQ(url::query_param(u, "code"), "A%zz");
  EXPECT_EQ(url::query_param(u, "x"), "");
  EXPECT_EQ(url::query_param(u, "y"), std::nullopt);
  EXPECT_EQ(url::parse("https://h/").value().effective_port(), 443);
  EXPECT_EQ(url::parse("https://h:443/").value().port, std::nullopt);
  EXPECT_EQ(url::parse("https://h/").value().origin(), "https://h");

  for (const char* bad : {"", "example.com/path", "http://", "http://exa mple.com/", "http://127.0.0.1*",
                          "http://h:99999/"}) {
    EXPECT_FALSE(url::parse(bad).has_value()) << bad;
  }
}

TEST(Url, SecureOrLoopbackRule) {
  for (const char* ok : {"https://example.com", "HTTPS://example.com/x", "http://localhost:8080", "http://localhost./",
                         "http://127.0.0.1:1/cb", "http://127.9.9.9/", "http://[::1]:4000/"}) {
    EXPECT_TRUE(url::is_secure_or_loopback(ok)) << ok;
  }
  for (const char* refused : {"http://example.com", "http://128.0.0.1/", "http://[::2]/", "ftp://127.0.0.1/",
                              "file:///etc/passwd", "javascript://x", "http://localhost.example.com/", "not a url"}) {
    EXPECT_FALSE(url::is_secure_or_loopback(refused)) << refused;
  }
}

TEST(Url, FormEncoding) {
  EXPECT_EQ(url::form_encode("a b&c=d/é*-._~"), "a+b%26c%3Dd%2F%C3%A9*-._%7E");
  auto pairs = url::query_pairs("a=1&&b&c=x%20y+z");
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[2].second, "x y z");
}

TEST(Url, ResolvesReferences) {
  const auto base = url::parse("https://dav.example/cal/home/").value();
  struct Case {
    const char* ref;
    const char* result;
  };
  const Case cases[] = {
      {"/principals/me/", "https://dav.example/principals/me/"},
      {"work/", "https://dav.example/cal/home/work/"},
      {"../x", "https://dav.example/cal/x"},
      {"https://other.example:8443/p", "https://other.example:8443/p"},
      {"//cdn.example/y", "https://cdn.example/y"},
      {"?q=1", "https://dav.example/cal/home/?q=1"},
  };
  for (const auto& c : cases) {
    auto r = url::resolve(base, c.ref);
    ASSERT_TRUE(r.has_value()) << c.ref << ": " << r.error();
    EXPECT_EQ(r->serialize(), c.result) << c.ref;
  }
  EXPECT_FALSE(url::resolve(base, "http://bad host/").has_value());
}
