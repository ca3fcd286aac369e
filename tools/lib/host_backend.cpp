/*
 * Echo back end for the host tool: serve_stream sends back each message a stream receives, as many
 * times as the options ask. The empty-chunk, unfinished and delay settings are only returned
 * through accessors.
 */
#include "host_backend.hpp"

namespace qor::host {
namespace {

class EchoBackend final : public Backend {
 public:
  explicit EchoBackend(EchoOptions options) : o_(options) {}

  std::string version_json() const override {
    return R"({"Browser":"qor-host-echo/1.0","Protocol-Version":"1.3"})";
  }

  net::awaitable<void> serve_stream(Receiver<Message> in, MessageSink out) override {
    while (auto msg = co_await in.recv()) {
      // Extra copies go first so the last send can move the message. With copies 3 there are two
      // copied sends, then one move; copies 0 or 1 sends once. A false result from out ends the
      // stream.
      for (std::size_t i = 1; i < o_.copies; ++i) {
        if (!co_await out(*msg)) co_return;
      }
      if (!co_await out(std::move(*msg))) co_return;
    }
  }

  std::size_t empty_chunks_per_reply() const override { return o_.empty_chunks; }
  bool unfinished_replies() const override { return o_.unfinished; }
  std::chrono::milliseconds last_chunk_delay() const override { return o_.last_chunk_delay; }

 private:
  EchoOptions o_;
};

}  // namespace

std::unique_ptr<Backend> make_echo_backend(EchoOptions options) { return std::make_unique<EchoBackend>(options); }

}  // namespace qor::host
