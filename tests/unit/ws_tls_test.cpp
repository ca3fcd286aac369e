// TLS to the relay. The trust anchors are loaded once per process, so every
// case runs in a child process of its own (a death test re-running this
// program) with its own SSL_CERT_FILE / SSL_CERT_DIR.
#include "ws.hpp"

#include "async_run.hpp"
#include "error.hpp"
#include "log.hpp"
#include "msg.hpp"
#include "relay_server.hpp"
#include "test_pki.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace net = boost::asio;
using qor::tools::RelayOptions;
using qor::tools::RelayServer;

namespace {

struct Trust {
  const char* file = nullptr;
  const char* dir = nullptr;
};

// Connects to {scheme}://{host}:{port}/v1/pair/7 and passes one message through.
void exchange(const std::string& host, std::uint16_t port, const std::string& scheme = "wss") {
  std::string url = scheme + "://" + host + ":" + std::to_string(port) + "/v1/pair/7";
  run_async([](std::string url) -> net::awaitable<void> {
    auto a = co_await qor::connect_relay(qor::parse_url(url), std::nullopt);
    auto b = co_await qor::connect_relay(qor::parse_url(url), std::nullopt);
    std::vector<std::uint8_t> msg{'t', 'l', 's'};
    co_await qor::send_binary(a, msg);
    if (co_await qor::recv_binary(b) != msg) throw qor::Error("message changed on the way");
  }(url));
}

// In the child: sets the trust variables, serves a TLS relay with the given
// certificate and connects to it for each host; reports on standard error
// and exits 0 when every connection worked, 1 at the first failure.
[[noreturn]] void probe(Trust trust, const std::string& cert, const std::string& key,
                        std::vector<std::string> hosts, bool plain_too = false) {
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  if (trust.file) setenv("SSL_CERT_FILE", trust.file, 1);
  if (trust.dir) setenv("SSL_CERT_DIR", trust.dir, 1);
  qor::log::install(qor::log::parse_filter("debug"), false);
  try {
    if (plain_too) {
      RelayServer plain;
      exchange("127.0.0.1", plain.port(), "ws");
      std::fprintf(stderr, "plain ok\n");
    }
    RelayOptions options;
    options.tls_cert_file = cert;
    options.tls_key_file = key;
    RelayServer relay(options);
    for (const auto& host : hosts) {
      exchange(host, relay.port());
      std::fprintf(stderr, "%s ok\n", host.c_str());
    }
  } catch (const qor::Error& e) {
    std::fprintf(stderr, "error: %s\n", e.chain().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  std::fflush(stderr);
  std::_Exit(0);
}

class Tls : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  TestPki pki;
};

TEST_F(Tls, TrustedCaVerifiesAnAddressAndAName) {
  EXPECT_EXIT(probe({pki.ca.c_str()}, pki.ip_cert, pki.ip_key, {"127.0.0.1", "localhost"}),
              testing::ExitedWithCode(0), "loaded 1 native root certificates.*127.0.0.1 ok.*localhost ok");
}

TEST_F(Tls, CertificateDirectoryServesToo) {
  std::string dir = (pki.dir / "anchors").string();
  std::filesystem::create_directory(dir);
  std::filesystem::copy_file(pki.ca, dir + "/ca.pem");
  EXPECT_EXIT(probe({nullptr, dir.c_str()}, pki.ip_cert, pki.ip_key, {"127.0.0.1"}), testing::ExitedWithCode(0),
              "loaded 1 native root certificates.*127.0.0.1 ok");
}

TEST_F(Tls, WithoutTheCaVerificationFailsButPlainLocalWorks) {
  EXPECT_EXIT(probe({pki.empty.c_str()}, pki.ip_cert, pki.ip_key, {"127.0.0.1"}, true), testing::ExitedWithCode(1),
              "loaded 0 native root certificates.*plain ok.*error: certificate verify failed");
}

TEST_F(Tls, UnreadableAnchorsAreReportedAndLeaveNone) {
  std::string missing = (pki.dir / "missing.pem").string();
  EXPECT_EXIT(probe({missing.c_str()}, pki.ip_cert, pki.ip_key, {"127.0.0.1"}), testing::ExitedWithCode(1),
              "WARN loading native certificates: could not load PEM file .*missing.pem.*"
              "loaded 0 native root certificates.*error: certificate verify failed");
}

TEST_F(Tls, CertificateForAnotherNameIsRefused) {
  EXPECT_EXIT(probe({pki.ca.c_str()}, pki.other_cert, pki.other_key, {"127.0.0.1"}), testing::ExitedWithCode(1),
              "error: certificate verify failed");
  EXPECT_EXIT(probe({pki.ca.c_str()}, pki.other_cert, pki.other_key, {"localhost"}), testing::ExitedWithCode(1),
              "error: certificate verify failed");
}

}  // namespace
