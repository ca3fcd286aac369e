#include "host_backend.hpp"

namespace qor::host {
namespace {

class EchoBackend final : public Backend {
 public:
  EchoBackend(std::size_t empty_chunks, std::size_t copies) : empty_chunks_(empty_chunks), copies_(copies) {}

  std::string version_json() const override {
    return R"({"Browser":"qor-host-echo/1.0","Protocol-Version":"1.3"})";
  }

  net::awaitable<void> serve_stream(Receiver<Message> in, MessageSink out) override {
    while (auto msg = co_await in.recv()) {
      for (std::size_t i = 1; i < copies_; ++i) {
        if (!co_await out(*msg)) co_return;
      }
      if (!co_await out(std::move(*msg))) co_return;
    }
  }

  std::size_t empty_chunks_per_reply() const override { return empty_chunks_; }

 private:
  std::size_t empty_chunks_;
  std::size_t copies_;
};

}  // namespace

std::unique_ptr<Backend> make_echo_backend(std::size_t empty_chunks, std::size_t copies) {
  return std::make_unique<EchoBackend>(empty_chunks, copies);
}

}  // namespace qor::host
