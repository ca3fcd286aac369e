// A local relay for tests and demos (see relay_server.hpp for what it does).
//
//   relay [--port N] [--ready-text TEXT] [--no-ready] [--tls-cert PEM --tls-key PEM]
//
// Once it listens it prints one line on standard output and flushes it:
//   listening on 127.0.0.1:{port}
// It runs until it is killed.
#include "relay_server.hpp"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  CLI::App app{"Local WebSocket relay for tests"};
  qor::tools::RelayOptions options;
  bool no_ready = false;
  app.add_option("--port", options.port, "port on 127.0.0.1 (0: the system picks)");
  app.add_option("--ready-text", options.ready_text, "text sent when both ends of a channel are there");
  app.add_flag("--no-ready", no_ready, "never send the ready text");
  app.add_option("--tls-cert", options.tls_cert_file, "serve wss with this PEM certificate chain");
  app.add_option("--tls-key", options.tls_key_file, "PEM private key for --tls-cert");
  CLI11_PARSE(app, argc, argv);
  options.send_ready = !no_ready;

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // the server thread inherits this

  try {
    qor::tools::RelayServer server(options);
    std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(server.port()));
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop_signals, &sig);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  return 0;
}
