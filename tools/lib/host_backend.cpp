#include "host_backend.hpp"

namespace qor::host {
namespace {

class EchoBackend final : public Backend {
 public:
  explicit EchoBackend(std::size_t empty_chunks) : empty_chunks_(empty_chunks) {}

  std::string version_json() const override {
    return R"({"Browser":"qor-host-echo/1.0","Protocol-Version":"1.3"})";
  }

  net::awaitable<void> serve_stream(Receiver<Message> in, MessageSink out) override {
    while (auto msg = co_await in.recv()) {
      if (!co_await out(std::move(*msg))) co_return;
    }
  }

  std::size_t empty_chunks_per_reply() const override { return empty_chunks_; }

 private:
  std::size_t empty_chunks_;
};

}  // namespace

std::unique_ptr<Backend> make_echo_backend(std::size_t empty_chunks) {
  return std::make_unique<EchoBackend>(empty_chunks);
}

}  // namespace qor::host
