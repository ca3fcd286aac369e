// The local host double: its stream handling above the encryption, and its
// Chromium back end.
#include "channel.hpp"
#include "frame.hpp"
#include "host_backend.hpp"
#include "host_chromium.hpp"
#include "host_streams.hpp"
#include "task.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

namespace net = boost::asio;
using namespace qor;
using host::Message;

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text_of(const SharedBytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A back end that ends each stream after its first message, without an answer.
class OneShotBackend final : public host::Backend {
 public:
  std::string version_json() const override { return R"({"Browser":"one-shot"})"; }
  net::awaitable<void> serve_stream(Receiver<Message> in, host::MessageSink) override {
    co_await in.recv();
  }
};

// Drives serve_frames: frames go in as the client would send them, and what
// the host sends back is collected decoded.
struct HostSide {
  net::io_context io;
  Sender<Frame> to_host;
  Receiver<EncodedFrame> from_host;

  explicit HostSide(host::Backend& backend) {
    auto [in_tx, in_rx] = make_channel<Frame>(io.get_executor(), 256);
    auto [out_tx, out_rx] = make_channel<EncodedFrame>(io.get_executor(), 256);
    to_host = std::move(in_tx);
    from_host = std::move(out_rx);
    spawn_detached(io.get_executor(), host::serve_frames(backend, std::move(in_rx), std::move(out_tx)));
  }

  void send(FrameKind kind, std::uint32_t id, std::uint8_t flags = 0, const std::string& payload = {}) {
    run([&]() -> net::awaitable<void> {
      co_await to_host.send(decode_frame(encode_frame(kind, id, flags, bytes_of(payload))));
    });
  }
  void send_message(std::uint32_t id, const std::string& m) {
    run([&]() -> net::awaitable<void> {
      for (EncodedFrame f : data_frames(id, bytes_of(m))) co_await to_host.send(decode_frame(f));
    });
  }
  // The next frame from the host; none when nothing comes within a moment.
  std::optional<Frame> next() {
    if (!draining) {
      draining = true;
      spawn_detached(io.get_executor(), drain());
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (received.empty() && std::chrono::steady_clock::now() < deadline)
      io.run_one_until(deadline);
    if (received.empty()) return std::nullopt;
    auto f = std::move(received.front());
    received.pop_front();
    return f;
  }

  net::awaitable<void> drain() {
    while (auto f = co_await from_host.recv()) received.push_back(decode_frame(*f));
  }
  bool draining = false;
  std::deque<Frame> received;

  template <class F>
  void run(F f) {
    bool done = false;
    net::co_spawn(io, f(), [&](std::exception_ptr ep) {
      done = true;
      if (ep) std::rethrow_exception(ep);
    });
    while (!done) io.run_one_for(std::chrono::seconds(5));
  }
};

}  // namespace

TEST(HostStreams, GreetsThenEchoesMessagesInChunks) {
  auto backend = host::make_echo_backend();
  HostSide h(*backend);
  auto hello = h.next();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->kind, FrameKind::Hello);
  auto doc = nlohmann::json::parse(text_of(hello->payload));
  EXPECT_TRUE(doc["Browser"].is_string());

  h.send(FrameKind::Open, 1);
  h.send(FrameKind::Open, 3);
  // Sizes around the chunk size, the empty message, and two streams at once.
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, MAX_CHUNK, MAX_CHUNK + 1, 2 * MAX_CHUNK + 7}) {
    std::string m(size, '\0');
    for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<char>(i * 7 + size);
    h.send_message(3, m);
    h.send_message(1, "x");
    std::string back;
    std::size_t frames = 0;
    for (;;) {
      auto f = h.next();
      ASSERT_TRUE(f) << "size " << size;
      ASSERT_EQ(f->kind, FrameKind::Data);
      ASSERT_EQ(f->stream_id, 3u);
      ++frames;
      back += text_of(f->payload);
      if (f->last_chunk()) break;
    }
    EXPECT_EQ(back, m) << "size " << size;
    EXPECT_EQ(frames, std::max<std::size_t>(1, (size + MAX_CHUNK - 1) / MAX_CHUNK));
    auto other = h.next();
    ASSERT_TRUE(other);
    EXPECT_EQ(other->stream_id, 1u);
    EXPECT_EQ(text_of(other->payload), "x");
  }
}

TEST(HostStreams, ClientCloseEndsStreamSilently) {
  auto backend = host::make_echo_backend();
  HostSide h(*backend);
  ASSERT_TRUE(h.next());  // Hello
  h.send(FrameKind::Open, 5);
  h.send(FrameKind::Data, 5, 0, "half of a message");
  h.send(FrameKind::Close, 5);
  // Neither a Close back nor anything for data that follows the close.
  h.send(FrameKind::Data, 5, LAST_CHUNK, "late");
  h.send(FrameKind::Data, 9, LAST_CHUNK, "never opened");
  EXPECT_FALSE(h.next());
  // The id can be opened again; the dropped half message is gone.
  h.send(FrameKind::Open, 5);
  h.send_message(5, "again");
  auto f = h.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(text_of(f->payload), "again");
}

TEST(HostStreams, BackEndEndingAStreamSendsClose) {
  OneShotBackend backend;
  HostSide h(backend);
  ASSERT_TRUE(h.next());  // Hello
  h.send(FrameKind::Open, 7);
  h.send_message(7, "bye");
  auto f = h.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, FrameKind::Close);
  EXPECT_EQ(f->stream_id, 7u);
  EXPECT_TRUE(f->payload.empty());
}

TEST(HostChromium, ServesDevToolsThroughAStreamAndCleansUp) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "no /usr/bin/chromium";
  auto browser = std::make_shared<host::Chromium>();
  auto doc = nlohmann::json::parse(browser->version_json());
  EXPECT_TRUE(doc["Browser"].get<std::string>().starts_with("Chrome/"));
  EXPECT_TRUE(browser->ws_path().starts_with("/devtools/browser/"));
  auto dir = browser->dir();
  auto pid = browser->pid();

  auto backend = host::make_chromium_backend(browser);
  {
    HostSide h(*backend);
    auto hello = h.next();
    ASSERT_TRUE(hello);
    EXPECT_EQ(text_of(hello->payload), browser->version_json());
    h.send(FrameKind::Open, 1);
    h.send_message(1, R"({"id":1,"method":"Browser.getVersion"})");
    std::string reply;
    for (;;) {
      auto f = h.next();
      ASSERT_TRUE(f);
      ASSERT_EQ(f->kind, FrameKind::Data);
      reply += text_of(f->payload);
      if (f->last_chunk()) break;
    }
    auto answer = nlohmann::json::parse(reply);
    EXPECT_EQ(answer["id"], 1);
    EXPECT_TRUE(answer["result"]["product"].is_string());
  }

  browser->stop();
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_NE(::kill(pid, 0), 0);
}
