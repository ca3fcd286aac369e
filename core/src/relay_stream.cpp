#include "relay_stream.hpp"

#include "buffer_pool.hpp"
#include "error.hpp"
#include "panic.hpp"
#include "race.hpp"
#include "shared_bytes_buffer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <deque>

namespace qor {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;

namespace detail {

// What both halves share: the socket, the items read ahead and the turn of
// the writers. Everything runs on the one thread of the event loop, so
// plain flags and timers serve as the signals: a waiter parks on a timer
// that never expires and is woken by its cancellation, then looks again.
//
// Items wait in `queue` (at most one message plus a ping, a pong and the
// end); `item_ready` wakes a receiver, `item_taken` wakes the reader once
// the message has been taken.
struct RelayConnection : std::enable_shared_from_this<RelayConnection> {
  explicit RelayConnection(const net::any_io_executor& ex)
      : item_ready(ex, kNever), item_taken(ex, kNever), write_turn(ex, kNever) {}
  static constexpr auto kNever = net::steady_timer::time_point::max();
  virtual ~RelayConnection() = default;

  virtual net::awaitable<boost::system::error_code> write(std::span<const std::uint8_t> bytes) = 0;
  virtual net::awaitable<boost::system::error_code> ping() = 0;
  virtual net::awaitable<boost::system::error_code> close(std::uint16_t code, std::string_view reason) = 0;
  // Closes the socket and stops the reader.
  virtual void shut() = 0;

  void push(RelayItem item) {
    bool control = item.kind == RelayItem::Kind::Ping || item.kind == RelayItem::Kind::Pong;
    if (control && std::any_of(queue.begin(), queue.end(), [&](const RelayItem& q) { return q.kind == item.kind; }))
      return;  // one is enough to say that something arrived
    queue.push_back(std::move(item));
    item_ready.cancel();
  }

  // True while an item other than a ping or pong waits to be taken.
  bool holds_message() const {
    return std::any_of(queue.begin(), queue.end(), [](const RelayItem& q) {
      return q.kind != RelayItem::Kind::Ping && q.kind != RelayItem::Kind::Pong;
    });
  }

  std::optional<RelayItem> take() {
    if (queue.empty()) return std::nullopt;
    std::optional<RelayItem> item(std::move(queue.front()));
    queue.pop_front();
    item_taken.cancel();
    return item;
  }

  // One message goes out at a time, each whole: a sender waits for its turn.
  net::awaitable<void> begin_write() {
    while (writing) co_await park(write_turn);
    writing = true;
  }
  void end_write() {
    writing = false;
    write_turn.cancel();
  }

  std::deque<RelayItem> queue;
  net::steady_timer item_ready;
  net::steady_timer item_taken;
  net::steady_timer write_turn;
  bool writing = false;
  bool shut_down = false;
};

// The handle the halves share; the last one gone closes the connection.
struct RelayOwner {
  explicit RelayOwner(std::shared_ptr<RelayConnection> c) : conn(std::move(c)) {}
  RelayOwner(const RelayOwner&) = delete;
  RelayOwner& operator=(const RelayOwner&) = delete;
  ~RelayOwner() { conn->shut(); }
  std::shared_ptr<RelayConnection> conn;
};

namespace {

template <class WS>
struct Connection final : RelayConnection {
  Connection(WS&& socket, std::shared_ptr<ssl::context> tls_config)
      : RelayConnection(socket.get_executor()), tls(std::move(tls_config)), ws(std::move(socket)),
        pool(ws.get_executor()) {}

  net::awaitable<boost::system::error_code> write(std::span<const std::uint8_t> bytes) override {
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(net::buffer(bytes.data(), bytes.size()), use_tuple);
    co_return ec;
  }

  net::awaitable<boost::system::error_code> ping() override {
    auto [ec] = co_await ws.async_ping({}, use_tuple);
    co_return ec;
  }

  net::awaitable<boost::system::error_code> close(std::uint16_t code, std::string_view reason) override {
    websocket::close_reason why(static_cast<websocket::close_code>(code),
                                beast::string_view(reason.data(), reason.size()));
    // Nothing is delivered after our close, and with a control callback set
    // Beast defers the handling of a close frame found in its read buffer by
    // one turn of the loop: if our close is sent in that turn, the read and
    // the close each wait for the other's lock for ever. Without the
    // callback the read takes the frame at once and the close completes.
    ws.control_callback();
    auto [ec] = co_await ws.async_close(why, use_tuple);
    co_return ec;
  }

  void start() {
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      RelayItem item;
      if (kind == websocket::frame_type::close) {
        // Delivered now: what follows (our acknowledgement, the closing of
        // the transport) cannot change how the relay ended the stream.
        close_received = true;
        item.kind = RelayItem::Kind::Close;
        const auto& reason = ws.reason();
        if (reason.code != websocket::close_code::none)
          item.close = CloseFrame{static_cast<std::uint16_t>(reason.code),
                                  std::string(reason.reason.data(), reason.reason.size())};
      } else {
        item.kind = kind == websocket::frame_type::ping ? RelayItem::Kind::Ping : RelayItem::Kind::Pong;
        item.data = SharedBytes::copy_of(
            {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
      }
      push(std::move(item));
    });
    net::co_spawn(ws.get_executor(), reader(shared_from_this()), [](std::exception_ptr ep) {
      if (ep) panic("relay reader failed unexpectedly");
    });
  }

  void shut() override {
    shut_down = true;
    item_taken.cancel();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }

  net::awaitable<void> reader(std::shared_ptr<RelayConnection> /*keep alive*/) {
    for (;;) {
      while (holds_message()) {
        co_await park(item_taken);
        if (shut_down) co_return;
      }
      // The message lands in the buffer that carries it on, one the pool
      // kept from a message already delivered when it can.
      SharedBytesBuffer buffer(kRelayMessageLimit, &pool);
      auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
      if (close_received) co_return;  // the Close item went out already
      RelayItem item;
      if (!ec) {
        item.kind = ws.got_text() ? RelayItem::Kind::Text : RelayItem::Kind::Binary;
        item.data = buffer.take();
      } else if (ec == net::error::eof || ec == ssl::error::stream_truncated ||
                 ec == net::error::operation_aborted) {
        item.kind = RelayItem::Kind::End;
      } else {
        item.kind = RelayItem::Kind::Error;
        item.error = ec;
      }
      bool last = item.ends_stream();
      push(std::move(item));
      if (last) co_return;
    }
  }

  std::shared_ptr<ssl::context> tls;  // outlives the stream that uses it
  WS ws;
  BufferPool pool;
  bool close_received = false;
};

template <class WS>
void set_options(WS& ws) {
  ws.read_message_max(kRelayMessageLimit);
  ws.auto_fragment(false);
  // A client masks what it sends in a buffer of this size, one write per
  // buffer: room for a whole message makes that one write per message
  // instead of one per 4 KiB.
  ws.write_buffer_bytes(kRelayMessageLimit);
  // The Host header and request order of the upgrade request.
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    std::string host(req[http::field::host]);
    std::string key(req[http::field::sec_websocket_key]);
    for (auto f : {http::field::host, http::field::upgrade, http::field::connection,
                   http::field::sec_websocket_key, http::field::sec_websocket_version})
      req.erase(f);
    req.set(http::field::host, host);
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, key);
  }));
}

template <class WS>
RelayStream start(WS&& ws, std::shared_ptr<ssl::context> tls) {
  auto conn = std::make_shared<Connection<WS>>(std::move(ws), std::move(tls));
  conn->start();
  auto owner = std::make_shared<RelayOwner>(conn);
  return RelayStream(RelaySender(owner), RelayReceiver(owner));
}

}  // namespace

void set_relay_socket_options(PlainRelaySocket& ws) { set_options(ws); }
void set_relay_socket_options(TlsRelaySocket& ws) { set_options(ws); }

RelayStream start_relay_stream(PlainRelaySocket&& ws) { return start(std::move(ws), nullptr); }
RelayStream start_relay_stream(TlsRelaySocket&& ws, std::shared_ptr<ssl::context> tls) {
  return start(std::move(ws), std::move(tls));
}

}  // namespace detail

namespace {

// Runs one write of the connection in the caller's turn; throws its error.
template <class Op>
net::awaitable<void> send_in_turn(std::shared_ptr<detail::RelayConnection> keep, Op op) {
  auto& conn = *keep;
  co_await conn.begin_write();
  struct Turn {
    detail::RelayConnection& c;
    ~Turn() { c.end_write(); }
  } turn{conn};
  boost::system::error_code ec = co_await op(conn);
  if (ec) throw Error::from(ec);
}

std::shared_ptr<detail::RelayConnection> connection_of(const std::shared_ptr<detail::RelayOwner>& owner) {
  if (!owner) panic("send on a relay stream that was moved away");
  return owner->conn;
}

}  // namespace

net::awaitable<void> RelaySender::send_binary(std::span<const std::uint8_t> bytes) {
  return send_in_turn(connection_of(owner_), [bytes](detail::RelayConnection& c) { return c.write(bytes); });
}

net::awaitable<void> RelaySender::send_ping() {
  return send_in_turn(connection_of(owner_), [](detail::RelayConnection& c) { return c.ping(); });
}

net::awaitable<void> RelaySender::send_close(std::uint16_t code, std::string_view reason) {
  return send_in_turn(connection_of(owner_), [code, why = std::string(reason)](detail::RelayConnection& c) {
    return c.close(code, why);
  });
}

net::awaitable<void> RelayStream::close_within(std::chrono::steady_clock::duration grace) {
  try {
    co_await race(send_close(0), sleep_for(grace));
  } catch (const std::exception&) {
    // Whatever became of the close, the connection is being let go.
  }
}

net::awaitable<RelayItem> RelayReceiver::recv() {
  if (ended_ || !owner_) co_return RelayItem{};
  auto& conn = *owner_->conn;
  for (;;) {
    if (auto item = conn.take()) {
      if (item->ends_stream()) ended_ = true;
      co_return std::move(*item);
    }
    // Abandoned meanwhile (lost a race): the item stays for the next call.
    co_await park(conn.item_ready);
  }
}

}  // namespace qor
