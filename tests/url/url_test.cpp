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

// What the parser takes it takes again, as the same URL, once written out: a host whose escapes
// leave a "%" (the fuzzer's "h%5%43", read as "h%5c", which reads again as "h\\") is refused.
TEST(Url, WhatIsTakenIsTakenAgainOnceWrittenOut) {
  struct Case {
    const char* input;
    const char* serialized;  // or nullptr: refused
  };
  const Case cases[] = {
      {"https://h%5%43", nullptr},      {"https://h%5c", nullptr},        {"https://h%25", nullptr},
      {"https://h%2541", nullptr},      {"https://h%%34%31", nullptr},    {"https://h%2%35", nullptr},
      {"https://%25%34%31", nullptr},   {"https://h%4", nullptr},         {"https://h%", nullptr},
      {"https://h%2f", nullptr},        {"https://h%3a1", nullptr},       {"https://%41", "https://a/"},
      {"https://h%2e", "https://h./"},  {"https://u%40:p%25@h/%25", "https://u%40:p%25@h/%25"},
  };
  for (const auto& c : cases) {
    auto parsed = url::parse(c.input);
    if (c.serialized == nullptr) {
      EXPECT_FALSE(parsed.has_value()) << c.input << " read as " << parsed->serialize();
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error();
    EXPECT_EQ(parsed->serialize(), c.serialized) << c.input;
    auto again = url::parse(parsed->serialize());
    ASSERT_TRUE(again.has_value()) << c.input << ": " << again.error();
    EXPECT_EQ(*again, *parsed) << c.input;
  }
}

// A host is UTF-8 text once its escapes are read, in lower case to the last letter: the reading
// and its written form name the same host, and bytes that are no text are refused.
TEST(Url, HostsAreLowerCaseTextReadAndWrittenAlike) {
  struct Case {
    const char* input;
    const char* host;  // or nullptr: refused as "Bad hostname"
  };
  const Case cases[] = {
      {"https://HÖST/", "höst"},
      {"https://H%C3%96ST/", "höst"},
      {"https://h%c3%b6st/", "höst"},
      {"https://ΣΟΦΊΑ.example/", "σοφία.example"},  // every sigma the same, no final form
      {"https://ΑΣ/", "ασ"},
      {"https://İSTANBUL/", "i\u0307stanbul"},
      {"https://МОСКВА.РФ/", "москва.рф"},
      {"https://ǅ/", "ǆ"},  // a title-case letter
      {"https://straße.DE/", "straße.de"},  // lower case already: no folding to "ss"
      {"https://例え.テスト/", "例え.テスト"},
      {"https://h%ff/", nullptr},
      {"https://h\xff/", nullptr},
      {"https://h%c3/", nullptr},           // a cut sequence
      {"https://%c0%afh/", nullptr},        // an overlong "/"
      {"https://h%ed%a0%80/", nullptr},     // a surrogate
      {"https://h%f4%90%80%80/", nullptr},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    auto parsed = url::parse(c.input);
    if (c.host == nullptr) {
      ASSERT_FALSE(parsed.has_value()) << c.input << " read as " << parsed->serialize();
      EXPECT_EQ(parsed.error(), "Bad hostname") << c.input;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error();
    EXPECT_EQ(parsed->host, c.host) << c.input;
    EXPECT_EQ(parsed->serialize(), std::string("https://") + c.host + "/") << c.input;
    auto again = url::parse(parsed->serialize());
    ASSERT_TRUE(again.has_value()) << c.input << ": " << again.error();
    EXPECT_EQ(*again, *parsed) << c.input;
  }
  // A reference resolved to another host goes through the same reading.
  const auto base = url::parse("https://example.com/a/").value();
  EXPECT_EQ(url::resolve(base, "//ÖL.example/x").value().host, "öl.example");
  EXPECT_EQ(url::resolve(base, "//h%ff/x").error(), "Bad hostname");
}

// Each address as a browser reads it: accepted only when a browser goes to an https address,
// or to this machine over http, and libcurl reads the same place.
TEST(Url, SecureOrLoopbackRuleReadsAsABrowserDoes) {
  for (const char* ok :
       {"https://example.com", "HTTPS://example.com/x", "hTtPs://Example.COM:8443/a", "http://localhost:8080",
        "HTTP://LOCALHOST/", "http://localhost./", "http://127.0.0.1:1/cb", "http://127.9.9.9/", "http://[::1]:4000/",
        "http://[0:0:0:0:0:0:0:1]/", "HTTP://[::1]/mcp", "https://example.com/a%2Fb%40c", "https://example.com/?next=x@y",
        "https://example.com/?q=a\\b", "https://example.com/#@127.0.0.1", "https://8.8.8.8/"}) {
    EXPECT_TRUE(url::is_secure_or_loopback(ok)) << ok;
  }
  for (const char* refused : {
           // A browser ends the host at a backslash: plain http on 192.0.2.1, not 127.0.0.1.
           "http://192.0.2.1\\@127.0.0.1:8080/authorize", "https://example.com\\@127.0.0.1/",
           "http://127.0.0.1\\@example.com/", "http://127.0.0.1\\evil.example/", "https://example.com/a\\b",
           // User information, in the clear or percent-encoded.
           "http://user@127.0.0.1/", "http://127.0.0.1@evil.example/", "https://user:pw@example.com/",
           "http://127.0.0.1%40evil.example/", "http://127.0.0.1%2f@evil.example/", "http://%31%32%37.0.0.1/",
           "http://evil.example#@127.0.0.1",
           // White space and controls, which a browser strips or removes.
           "\thttp://127.0.0.1/", " https://example.com", "http://127.0.0.1/\n", "http://127.0.\t0.1/",
           "http://127.0.0.1\r\n.evil.example/", "http://127.0.0.1 /", "http://127.0.0.1/\x7f",
           // Forms a browser repairs into another address.
           "http:127.0.0.1/", "http:/127.0.0.1/", "http:\\\\127.0.0.1/", "http:///127.0.0.1/",
           // Numbers a browser reads as an IPv4 address but not written as four decimal parts.
           "http://0x7f.1/", "http://2130706433/", "http://0177.0.0.1/", "http://127.1/", "http://127.0.0.1./",
           "http://127.000.0.1/", "https://0x08080808/",
           // IPv6: only [::1] is this machine; a zone, a mapped address or junk after "]" is refused.
           "http://[::2]/", "http://[::1%25lo]/", "http://[::ffff:127.0.0.1]/", "http://[::1]x/", "http://[::1/",
           "http://::1/",
           // Ports, hosts and schemes.
           "http://127.0.0.1:99999/", "http://127.0.0.1:8o/", "http://127.0.0.1:1:2/", "http://128.0.0.1/",
           "http://example.com", "http://localhost.example.com/", "http://127.0.0.1.nip.io/", "ftp://127.0.0.1/",
           "file:///etc/passwd", "javascript://x", "javascript:alert(1)", "https://", "https://ex\xc3\xa4mple.com/",
           "https://a<b.example/", "not a url", ""}) {
    EXPECT_FALSE(url::is_secure_or_loopback(refused)) << refused;
  }
}

TEST(Url, AddressReadingGivesTheHostABrowserContacts) {
  struct Case {
    const char* input;
    const char* serialized;
  };
  const Case cases[] = {
      {"HTTP://[0:0:0:0:0:0:0:1]:80/x", "http://[::1]/x"},
      {"HTTPS://Example.COM:443", "https://example.com/"},
      {"http://LocalHost:8080/a/../b?q#f", "http://localhost:8080/b?q#f"},
  };
  for (const auto& c : cases) {
    auto read = url::parse_address(c.input);
    ASSERT_TRUE(read.has_value()) << c.input << ": " << read.error();
    EXPECT_EQ(read->serialize(), c.serialized) << c.input;
  }
  EXPECT_EQ(url::parse_address("http://192.0.2.1\\@127.0.0.1/").error(), "the address holds a backslash");
  EXPECT_EQ(url::parse_address("http://u@127.0.0.1/").error(), "the address holds user information");
  // A parsed URL with user information is refused as well, whatever its host.
  EXPECT_FALSE(url::is_secure_or_loopback(url::parse("http://192.0.2.1@127.0.0.1/").value()));
  EXPECT_TRUE(url::is_secure_or_loopback(url::parse("http://127.0.0.1:5/cb").value()));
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
