// host: a local stand-in for qor-host, the program on the remote machine
// that answers qor's tunnel. It joins a relay channel as the host, is the
// Noise KK responder, greets the client with a Hello frame and serves the
// client's streams with one of two back ends:
//
//   echo      every message comes back unchanged (tests, benchmarks)
//   chromium  a local headless Chromium; each stream is one DevTools
//             WebSocket connection to it, and the Hello payload is its
//             "/json/version" document
//
// Usage:
//
//   host gen-keys --out host-key.json
//       writes a fresh key pair (the JSON form of qor's identity.json) and
//       prints the public key, 44 characters of base64, as one line
//
//   host serve --relay ws://127.0.0.1:PORT --routing-id ID
//              (--key PRIVATE_B64 | --key-file FILE)
//              (--client-pub PUBLIC_B64 | --client-pub-file FILE)
//              [--backend echo|chromium] [--chromium PATH] [--empty-chunks N]
//              [--copies N] [--unfinished] [--last-chunk-delay MS]
//       FILE for --key-file: a JSON object with "static_priv" (like
//       identity.json) or the private key alone; for --client-pub-file: a
//       JSON object with "static_pub" (e.g. qor's own identity.json) or the
//       public key alone. Four options make the echo back end misbehave:
//       --empty-chunks N sends every reply after N empty chunks without the
//       last-chunk flag, --copies N sends every message back N times,
//       --unfinished sends every reply without its last chunk's flag, and
//       --last-chunk-delay MS waits MS milliseconds before the last chunk of
//       every reply.
//
//   host serve --relay ws://127.0.0.1:PORT --token TOKEN
//              [--backend echo|chromium] [--chromium PATH]
//       the host side of a gateway session: the channel, the host's key pair
//       ("host-static") and the client key it expects ("client-static") all
//       come from the session token, as `qor gateway` derives them
//
//   host pair --relay ws://127.0.0.1:PORT [--name NAME] [--code CODE]
//             [--key-file FILE] [--backend echo|chromium] [--chromium PATH]
//       prints a pairing code "NNNN-word-word-word" (or CODE) as one line,
//       waits for `qor pair` with that code on the relay, then serves the
//       paired channel like `serve` (with a fresh key pair unless --key-file)
//
// Standard output of `serve` carries exactly one line, "host ready", printed
// once the host is first connected to the relay (after Chromium has started
// for the chromium back end); tests wait for it. Logs go to standard error
// (QOR_LOG sets the filter). The host reconnects whenever its relay
// connection ends, until it gets SIGINT or SIGTERM, which end it with exit
// code 0 after Chromium is killed and its profile removed. A failure to start
// exits with 1, another host taking over the channel (close code 4001) with 5.
#include "error.hpp"
#include "tokens.hpp"
#include "host_backend.hpp"
#include "host_chromium.hpp"
#include "host_pairing.hpp"
#include "host_tunnel.hpp"
#include "log.hpp"
#include "noise.hpp"
#include "base64.hpp"
#include "store.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

namespace net = boost::asio;
using namespace qor;

namespace {

constexpr std::string_view kTarget = "host";

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw Error("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string trim(std::string s) {
  auto notspace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notspace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notspace).base(), s.end());
  return s;
}

// A key from a file: the member `member` of a JSON object, or the whole
// (trimmed) text.
Key32 key_from_file(const std::string& path, const char* member) {
  auto text = trim(read_text(path));
  if (!text.empty() && text.front() == '{') {
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object() || !doc.contains(member) || !doc[member].is_string())
      throw Error(fmt::format("{}: no \"{}\" member", path, member));
    text = doc[member].get<std::string>();
  }
  return with_context(path, [&] { return decode_key(text); });
}

// --- gen-keys -----------------------------------------------------------------

struct GenKeysOptions {
  std::string out;
};

void add_gen_keys(CLI::App& app, GenKeysOptions& o) {
  app.add_option("--out", o.out, "File to write the key pair to (JSON)")->required();
}

int run_gen_keys(const GenKeysOptions& o) {
  auto kp = generate_static_keypair();
  write_atomic(o.out, identity_to_json({encode_key(kp.private_key), encode_key(kp.public_key)}));
  std::printf("%s\n", encode_key(kp.public_key).c_str());
  return 0;
}

// --- serve --------------------------------------------------------------------

// What serves the streams; shared by every mode that serves a channel.
struct BackendOptions {
  std::string backend = "echo";
  std::string chromium = "/usr/bin/chromium";
  std::size_t empty_chunks = 0;
  std::size_t copies = 1;
  bool unfinished = false;
  unsigned last_chunk_delay_ms = 0;
};

void add_backend_options(CLI::App& app, BackendOptions& o) {
  app.add_option("--backend", o.backend, "echo or chromium")->check(CLI::IsMember({"echo", "chromium"}));
  app.add_option("--chromium", o.chromium, "The browser to start for the chromium back end");
  app.add_option("--empty-chunks", o.empty_chunks,
                 "echo: send this many empty chunks ahead of every reply (a hostile host)");
  app.add_option("--copies", o.copies, "echo: send every message back this many times")
      ->check(CLI::PositiveNumber);
  app.add_flag("--unfinished", o.unfinished, "echo: never send the last chunk of a reply (a hostile host)");
  app.add_option("--last-chunk-delay", o.last_chunk_delay_ms,
                 "echo: milliseconds to wait before the last chunk of every reply (a hostile host)");
}

// Serves the channel of `config` until SIGINT or SIGTERM; prints the ready
// line once first connected. Returns the exit code.
int serve(const host::HostConfig& config, const BackendOptions& o) {
  // Signals are caught from here on, so one that comes while Chromium starts
  // still ends the host through the clean-up below.
  net::io_context io(1);
  net::signal_set signals(io, SIGINT, SIGTERM);
  int code = 0;
  signals.async_wait([&](boost::system::error_code ec, int sig) {
    if (ec) return;
    log::info(kTarget, "signal {}; stopping", sig);
    io.stop();
  });

  std::shared_ptr<host::Chromium> browser;
  std::unique_ptr<host::Backend> backend;
  if (o.backend == "chromium") {
    browser = std::make_shared<host::Chromium>(host::ChromiumOptions{.binary = o.chromium});
    backend = host::make_chromium_backend(browser);
  } else {
    backend = host::make_echo_backend({.empty_chunks = o.empty_chunks,
                                        .copies = o.copies,
                                        .unfinished = o.unfinished,
                                        .last_chunk_delay = std::chrono::milliseconds(o.last_chunk_delay_ms)});
  }
  log::info(kTarget, "host public key {}", encode_key(config.keys.public_key));
  bool announced = false;
  auto on_connected = [&] {
    if (announced) return;
    announced = true;
    std::printf("host ready\n");
    std::fflush(stdout);
  };
  net::co_spawn(io, host::run_host(config, *backend, on_connected), [&](std::exception_ptr ep) {
    auto e = to_error(ep);
    std::fprintf(stderr, "error: %s\n", e.chain().c_str());
    code = e.is(ErrorKind::Replaced) ? 5 : 1;
    io.stop();
  });
  io.run();
  if (browser) browser->stop();
  return code;
}

// --- serve --------------------------------------------------------------------

struct ServeOptions {
  std::string relay;
  std::optional<std::string> routing_id, token;
  std::optional<std::string> key, key_file, client_pub, client_pub_file;
  BackendOptions backend;
};

void add_serve(CLI::App& app, ServeOptions& o) {
  app.add_option("--relay", o.relay, "Relay base URL, e.g. ws://127.0.0.1:8080")->required();
  auto* routing = app.add_option("--routing-id", o.routing_id, "Relay channel");
  auto* token = app.add_option("--token", o.token, "A gateway session token (channel and keys come from it)");
  auto* key = app.add_option("--key", o.key, "The host's static private key (base64)");
  auto* key_file = app.add_option("--key-file", o.key_file, "File with the host's key pair");
  key->excludes(key_file);
  auto* pub = app.add_option("--client-pub", o.client_pub, "The client's static public key (base64)");
  auto* pub_file = app.add_option("--client-pub-file", o.client_pub_file, "File with the client's public key");
  pub->excludes(pub_file);
  for (auto* other : {routing, key, key_file, pub, pub_file}) token->excludes(other);
  add_backend_options(app, o.backend);
}

host::HostConfig serve_config(const ServeOptions& o) {
  host::HostConfig c;
  c.relay_url = o.relay;
  if (o.token) {
    auto keys = derive_session_keys(*o.token);
    c.routing_id = keys.routing_id;
    c.keys = keys.host_static;
    c.client_pub = keys.client_static.public_key;
    return c;
  }
  if (!o.routing_id) throw Error("--routing-id or --token is required");
  c.routing_id = *o.routing_id;
  Key32 priv;
  if (o.key) priv = with_context("--key", [&] { return decode_key(*o.key); });
  else if (o.key_file) priv = key_from_file(*o.key_file, "static_priv");
  else throw Error("--key or --key-file is required");
  c.keys = StaticKeypair(priv, x25519_public_key(priv));
  if (o.client_pub) c.client_pub = with_context("--client-pub", [&] { return decode_key(*o.client_pub); });
  else if (o.client_pub_file) c.client_pub = key_from_file(*o.client_pub_file, "static_pub");
  else throw Error("--client-pub or --client-pub-file is required");
  return c;
}

int run_serve(const ServeOptions& o) { return serve(serve_config(o), o.backend); }

// --- pair ---------------------------------------------------------------------

struct PairOptions {
  std::string relay;
  std::string name = "local-host";
  std::optional<std::string> code, key_file;
  BackendOptions backend;
};

void add_pair(CLI::App& app, PairOptions& o) {
  app.add_option("--relay", o.relay, "Relay base URL, e.g. ws://127.0.0.1:8080")->required();
  app.add_option("--name", o.name, "The name announced to the client");
  app.add_option("--code", o.code, "Use this pairing code instead of a fresh one");
  app.add_option("--key-file", o.key_file, "File with the host's key pair (default: a fresh one)");
  add_backend_options(app, o.backend);
}

int run_pair(const PairOptions& o) {
  StaticKeypair keys;
  if (o.key_file) {
    auto priv = key_from_file(*o.key_file, "static_priv");
    keys = StaticKeypair(priv, x25519_public_key(priv));
  } else {
    keys = generate_static_keypair();
  }
  auto code = o.code.value_or(host::generate_pairing_code());
  std::printf("%s\n", code.c_str());
  std::fflush(stdout);

  net::io_context io(1);
  std::exception_ptr failure;
  host::PairedClient client;
  net::co_spawn(io, host::pair_as_host(o.relay, code, o.name, keys.public_key),
                [&](std::exception_ptr ep, host::PairedClient c) {
                  failure = ep;
                  client = std::move(c);
                });
  io.run();
  if (failure) std::rethrow_exception(failure);
  log::info(kTarget, "paired with {} (channel {})", client.client_name, client.routing_id);

  host::HostConfig config;
  config.relay_url = o.relay;
  config.routing_id = client.routing_id;
  config.keys = keys;
  config.client_pub = client.client_pub;
  return serve(config, o.backend);
}

}  // namespace

int main(int argc, char** argv) {
  log::init_logging(isatty(2) != 0);
  CLI::App app{"Local stand-in for qor-host: answers qor's tunnel on a relay channel"};
  app.require_subcommand(1);

  GenKeysOptions gen_keys;
  auto* gen_keys_cmd = app.add_subcommand("gen-keys", "Write a fresh host key pair and print its public key");
  add_gen_keys(*gen_keys_cmd, gen_keys);

  ServeOptions serve;
  auto* serve_cmd = app.add_subcommand("serve", "Serve the tunnel on a relay channel until killed");
  add_serve(*serve_cmd, serve);

  PairOptions pair;
  auto* pair_cmd = app.add_subcommand("pair", "Print a pairing code, pair with qor, then serve");
  add_pair(*pair_cmd, pair);

  CLI11_PARSE(app, argc, argv);
  int code = 0;
  try {
    if (*gen_keys_cmd) code = run_gen_keys(gen_keys);
    else if (*serve_cmd) code = run_serve(serve);
    else if (*pair_cmd) code = run_pair(pair);
  } catch (...) {
    std::fprintf(stderr, "error: %s\n", to_error(std::current_exception()).chain().c_str());
    code = 1;
  }
  // Leave at once: coroutines still parked on the runtime are not unwound.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
