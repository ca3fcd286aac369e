#include "host_backend.hpp"

namespace qor::host {
namespace {

class EchoBackend final : public Backend {
 public:
  std::string version_json() const override {
    return R"({"Browser":"qor-host-echo/1.0","Protocol-Version":"1.3"})";
  }

  net::awaitable<void> serve_stream(Receiver<Message> in, MessageSink out) override {
    while (auto msg = co_await in.recv()) {
      if (!co_await out(std::move(*msg))) co_return;
    }
  }
};

}  // namespace

std::unique_ptr<Backend> make_echo_backend() { return std::make_unique<EchoBackend>(); }

}  // namespace qor::host
