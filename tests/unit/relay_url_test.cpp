// Where the relay is: its WebSocket URL from the configured base, the HTTP
// proxy from the option and the environment, and the percent-decoding of
// what a proxy URL carries.
#include "relay_url.hpp"

#include "error.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

using qor::Error;

namespace {

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

struct UrlCase {
  std::string base;
  std::string route;
  std::string want;  // the URL, or "error: " and the chain
};

TEST(RelayWsUrl, Cases) {
  const UrlCase cases[] = {
      {"https://192.0.2.10", "/v1/pair/1234", "wss://192.0.2.10/v1/pair/1234"},
      {"https://192.0.2.10/base/", "/v1/ch/abc?role=client", "wss://192.0.2.10/base/v1/ch/abc?role=client"},
      {"https://192.0.2.10/base//", "/v1/ch/abc?role=client", "wss://192.0.2.10/base/v1/ch/abc?role=client"},
      {"https://192.0.2.10:443/x?y=1#z", "/v1/pair/1234", "wss://192.0.2.10/x/v1/pair/1234"},
      {"https://192.0.2.10:8443", "/v1/pair/1234", "wss://192.0.2.10:8443/v1/pair/1234"},
      {"wss://Relay.Example.COM/", "/v1/pair/1", "wss://relay.example.com/v1/pair/1"},
      {"HTTPS://192.0.2.10", "/v1/pair/1", "wss://192.0.2.10/v1/pair/1"},
      {"https://user:secret@192.0.2.10", "/v1/pair/1", "wss://192.0.2.10/v1/pair/1"},
      {"http://127.0.0.1:8080", "/v1/pair/1234", "ws://127.0.0.1:8080/v1/pair/1234"},
      {"http://LOCALHOST:8080", "/v1/pair/1234", "ws://localhost:8080/v1/pair/1234"},
      {"ws://127.0.0.1:80/", "/v1/pair/1", "ws://127.0.0.1/v1/pair/1"},
      {"http://127.1:8080", "/v1/pair/1", "ws://127.0.0.1:8080/v1/pair/1"},
      {"http://0x7f.0.0.1", "/v1/pair/1", "ws://127.0.0.1/v1/pair/1"},
      {"https://192.0.2.10/a/./b/../c", "/v1/pair/1", "wss://192.0.2.10/a/c/v1/pair/1"},
      {"  https://192.0.2.10 \t", "/v1/pair/1", "wss://192.0.2.10/v1/pair/1"},
      {"\xC2\xA0https://192.0.2.10\xE2\x80\x83", "/v1/pair/1", "wss://192.0.2.10/v1/pair/1"},
      {"http://192.168.1.5:8080", "/v1/pair/1", "error: refusing non-TLS relay URL"},
      {"http://[::1]:8080", "/v1/pair/1", "error: refusing non-TLS relay URL"},
      {"ws://192.0.2.10", "/v1/pair/1", "error: refusing non-TLS relay URL"},
      {"ftp://192.0.2.10", "/v1/pair/1", "error: unsupported relay URL scheme ftp"},
      {"192.0.2.10", "/v1/pair/1", "error: invalid relay URL 192.0.2.10: relative URL without a base"},
      {" 192.0.2.10 ", "/v1/pair/1", "error: invalid relay URL  192.0.2.10 : relative URL without a base"},
      {"https://192.0.2.10:70000", "/v1/pair/1", "error: invalid relay URL https://192.0.2.10:70000: invalid port number"},
      {"https://", "/v1/pair/1", "error: invalid relay URL https://: empty host"},
      {"https://1.2.3.256", "/v1/pair/1", "error: invalid relay URL https://1.2.3.256: invalid IPv4 address"},
      {"https://a%25b", "/v1/pair/1", "error: invalid relay URL https://a%25b: invalid domain character"},
      {"https://exa mple.com", "/v1/pair/1", "error: invalid relay URL https://exa mple.com: invalid domain character"},
      {"https://h:x", "/v1/pair/1", "error: invalid relay URL https://h:x: invalid port number"},
      {"https://[zz]", "/v1/pair/1", "error: invalid relay URL https://[zz]: invalid IPv6 address"},
      {"https://b\xC3\xBC" "cher.de", "/v1/pair/1",
       "error: invalid relay URL https://b\xC3\xBC" "cher.de: invalid international domain name"},
      {"https://[0:0:0:0:0:0:0:1]:8443/", "/v1/pair/1", "wss://[::1]:8443/v1/pair/1"},
      {"https://u:p@[::1]", "/v1/pair/1", "wss://[::1]/v1/pair/1"},
      {"https:\\\\192.0.2.10\\a", "/v1/pair/1", "wss://192.0.2.10/a/v1/pair/1"},
      {"https:192.0.2.10", "/v1/pair/1", "wss://192.0.2.10/v1/pair/1"},
      {"https://192.0.2.10/a b", "/v1/pair/1", "wss://192.0.2.10/a%20b/v1/pair/1"},
      {"https://192.0.2.10/a{%", "/v1/pair/1", "wss://192.0.2.10/a%7B%25/v1/pair/1"},
      {"file:///etc", "/v1/pair/1", "error: unsupported relay URL scheme file"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = std::string(qor::relay_ws_url(c.base, c.route).buffer());
    } catch (const Error& e) {
      got = "error: " + e.chain();
    }
    EXPECT_EQ(got, c.want) << "base " << c.base;
  }
}

struct ProxyCase {
  std::optional<std::string> option;
  const char* https_proxy_upper;
  const char* https_proxy_lower;
  std::string want;  // "none", the URL, or "error: " and the chain
};

TEST(ResolveProxy, Cases) {
  const ProxyCase cases[] = {
      {std::nullopt, nullptr, nullptr, "none"},
      {"", "http://192.0.2.20:3128", nullptr, "none"},
      {"   ", "http://192.0.2.20:3128", nullptr, "none"},
      {std::nullopt, "", "http://192.0.2.20:3128", "none"},
      {std::nullopt, " ", "http://192.0.2.20:3128", "none"},
      {std::nullopt, nullptr, "192.0.2.21:8080", "http://192.0.2.21:8080/"},
      {std::nullopt, "192.0.2.20:3128", "192.0.2.21:8080", "http://192.0.2.20:3128/"},
      {"192.0.2.20:3128", "192.0.2.21:8080", nullptr, "http://192.0.2.20:3128/"},
      {"HTTP://192.0.2.20:3128", nullptr, nullptr, "http://192.0.2.20:3128/"},
      {"http://192.0.2.20:3128  ", nullptr, nullptr, "http://192.0.2.20:3128/"},
      {"http://u%40x:p@192.0.2.20", nullptr, nullptr, "http://u%40x:p@192.0.2.20/"},
      {"https://192.0.2.20:3128", nullptr, nullptr, "error: only http:// proxies are supported"},
      {"socks5://192.0.2.20:1080", nullptr, nullptr, "error: only http:// proxies are supported"},
      {" 192.0.2.20:3128", nullptr, nullptr, "error: invalid proxy URL http:// 192.0.2.20:3128: "},
      {"192.0.2.20:99999", nullptr, nullptr, "error: invalid proxy URL http://192.0.2.20:99999: invalid port number"},
  };
  for (const auto& c : cases) {
    EnvVar upper("HTTPS_PROXY", c.https_proxy_upper);
    EnvVar lower("https_proxy", c.https_proxy_lower);
    std::string got;
    try {
      auto p = qor::resolve_proxy(c.option);
      got = p ? std::string(p->buffer()) : "none";
    } catch (const Error& e) {
      got = "error: " + e.chain();
    }
    if (c.want.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    else
      EXPECT_EQ(got, c.want) << "option " << c.option.value_or("(none)");
  }
}

TEST(ResolveProxy, EnvironmentValueThatIsNotUnicodeIsPassedOver) {
  EnvVar upper("HTTPS_PROXY", "\xff\xfe");
  EnvVar lower("https_proxy", "192.0.2.21:8080");
  auto p = qor::resolve_proxy(std::nullopt);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->buffer(), "http://192.0.2.21:8080/");
}

TEST(PercentDecode, Cases) {
  EXPECT_EQ(qor::percent_decode("user%40example.com"), "user@example.com");
  EXPECT_EQ(qor::percent_decode("a+b"), "a b");
  EXPECT_EQ(qor::percent_decode("pass&word"), "pass");
  EXPECT_EQ(qor::percent_decode("p%26ss"), "p&ss");
  EXPECT_EQ(qor::percent_decode("100%"), "100%");
  EXPECT_EQ(qor::percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(qor::percent_decode("x=y"), "x=y");
  EXPECT_EQ(qor::percent_decode("%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(qor::percent_decode("%FF"), "\xEF\xBF\xBD");
  EXPECT_EQ(qor::percent_decode("%E2%82A"), "\xEF\xBF\xBD" "A");  // one replacement per broken sequence
}

}  // namespace
