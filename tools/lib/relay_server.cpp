#include "relay_server.hpp"

#include "buffer_pool.hpp"
#include "race.hpp"
#include "shared_bytes.hpp"
#include "shared_bytes_buffer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

namespace qor::tools {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

// Room for the head of an upgrade request; a longer one ends the connection.
constexpr std::uint32_t kHeadLimit = 16 * 1024;

struct Room;

// One joined WebSocket client. Everything runs on the server's one thread.
// Messages travel as SharedBytes: a message is read into the buffer that
// carries it to the other side's write, and one writer coroutine per peer
// sends the queue in order.
struct Peer : std::enable_shared_from_this<Peer> {
  explicit Peer(const net::any_io_executor& ex) : wake(ex, net::steady_timer::time_point::max()), pool(ex) {}
  virtual ~Peer() = default;
  struct Out {
    enum Kind { Binary, Text, Close } kind;
    SharedBytes data;
    std::uint16_t code = 0;
  };
  static SharedBytes bytes(std::string_view s) {
    return SharedBytes::copy_of({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  }
  // Queues a message; messages leave in order.
  void enqueue(Out out) {
    if (closing) return;
    if (out.kind == Out::Close) closing = true;
    queue.push_back(std::move(out));
    if (!writer_started) {
      writer_started = true;
      net::co_spawn(executor(), write_loop(shared_from_this()), net::detached);
    }
    wake.cancel();
  }
  // The connection is gone: the writer stops once it has nothing left.
  void end() {
    ended = true;
    wake.cancel();
  }
  net::awaitable<void> write_loop(std::shared_ptr<Peer> /*keep alive*/) {
    for (;;) {
      while (queue.empty()) {
        if (ended) co_return;
        co_await park(wake);
      }
      Out out = std::move(queue.front());
      queue.pop_front();
      if (!co_await write(out)) {
        queue.clear();
        co_return;
      }
    }
  }
  virtual net::any_io_executor executor() = 0;
  virtual net::awaitable<bool> write(const Out& out) = 0;
  // Ends the connection without a close message.
  virtual void drop() = 0;

  std::shared_ptr<Room> room;
  int side = 0;
  std::deque<Out> queue;
  net::steady_timer wake;  // never expires; cancelled when there is news
  bool writer_started = false;
  bool ended = false;
  bool closing = false;
  // Blocks for the messages read from this peer, back once forwarded.
  BufferPool pool;
};

template <class WS>
struct PeerOn final : Peer {
  explicit PeerOn(WS s) : Peer(s.get_executor()), ws(std::move(s)) {
    // Each message goes on as one frame in one write. Beast's default cuts
    // it into frames of 4 KiB, and the receiver then pays two reads and a
    // wake-up for every 4 KiB.
    ws.auto_fragment(false);
  }
  net::any_io_executor executor() override { return ws.get_executor(); }
  void drop() override {
    closing = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }
  net::awaitable<bool> write(const Out& out) override {
    if (out.kind == Out::Close) {
      auto [ec] = co_await ws.async_close(
          websocket::close_reason(static_cast<websocket::close_code>(out.code),
                                  beast::string_view(reinterpret_cast<const char*>(out.data.data()), out.data.size())),
          use_tuple);
      co_return !ec;
    }
    ws.binary(out.kind == Out::Binary);
    auto [ec, n] = co_await ws.async_write(net::buffer(out.data.data(), out.data.size()), use_tuple);
    co_return !ec;
  }
  WS ws;
};

// Two sides of a channel (pairing: first and second; tunnel: client and
// host) and what one side sent while the other was away.
struct Room {
  bool pairing = false;
  std::string key;
  std::shared_ptr<Peer> sides[2];
  std::deque<SharedBytes> waiting[2];  // from side i, for side 1 - i
};

struct Route {
  bool pairing = false;
  std::string id;
  int side = 0;
};

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The route of a request target, or nothing for a 404.
std::optional<Route> route_of(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query = target.find('?') == std::string_view::npos ? "" : target.substr(target.find('?') + 1);
  if (path.starts_with("/v1/pair/")) {
    auto digits = path.substr(9);
    if (!all_digits(digits) || !query.empty()) return std::nullopt;
    return Route{true, std::string(digits), 0};
  }
  if (path.starts_with("/v1/ch/")) {
    auto id = path.substr(7);
    if (id.empty() || id.find('/') != std::string_view::npos) return std::nullopt;
    if (query == "role=client") return Route{false, std::string(id), 0};
    if (query == "role=host") return Route{false, std::string(id), 1};
  }
  return std::nullopt;
}

}  // namespace

struct RelayServer::Impl {
  explicit Impl(RelayOptions o) : options(std::move(o)), acceptor(io) {}

  void join(const std::shared_ptr<Peer>& peer, const Route& route) {
    std::erase_if(peers, [](const std::weak_ptr<Peer>& p) { return p.expired(); });
    peers.push_back(peer);
    std::shared_ptr<Room> room;
    int side = route.side;
    if (route.pairing) {
      auto& slot = pair_rooms[route.id];
      if (!slot || (slot->sides[0] && slot->sides[1])) {
        slot = std::make_shared<Room>();
        slot->pairing = true;
        slot->key = route.id;
      }
      room = slot;
      side = room->sides[0] ? 1 : 0;
    } else {
      auto& slot = channels[route.id];
      if (!slot) {
        slot = std::make_shared<Room>();
        slot->key = route.id;
      }
      room = slot;
      if (auto older = room->sides[side]) {
        older->room.reset();
        older->enqueue({Peer::Out::Close, Peer::bytes("replaced by a newer connection"), 4001});
      }
    }
    room->sides[side] = peer;
    peer->room = room;
    peer->side = side;
    for (auto& m : room->waiting[1 - side]) peer->enqueue({Peer::Out::Binary, std::move(m)});
    room->waiting[1 - side].clear();
    if (!room->pairing && room->sides[0] && room->sides[1] && options.send_ready) {
      room->sides[0]->enqueue({Peer::Out::Text, Peer::bytes(options.ready_text)});
      room->sides[1]->enqueue({Peer::Out::Text, Peer::bytes(options.ready_text)});
    }
  }

  void forward(Peer& from, SharedBytes message) {
    auto& room = *from.room;
    if (options.on_binary) {
      static constexpr std::string_view kPairSides[] = {"first", "second"};
      static constexpr std::string_view kChannelSides[] = {"client", "host"};
      std::string channel = (room.pairing ? "pair/" : "ch/") + room.key;
      auto side = (room.pairing ? kPairSides : kChannelSides)[from.side];
      if (!options.on_binary(channel, side,
                             {reinterpret_cast<const char*>(message.data()), message.size()}))
        return;
    }
    if (auto to = room.sides[1 - from.side])
      to->enqueue({Peer::Out::Binary, std::move(message)});
    else
      room.waiting[from.side].push_back(std::move(message));
  }

  void leave(const std::shared_ptr<Peer>& peer) {
    auto room = std::move(peer->room);
    if (!room || room->sides[peer->side] != peer) return;
    room->sides[peer->side].reset();
    room->waiting[peer->side].clear();
    if (room->pairing) {
      if (auto other = room->sides[1 - peer->side]) {
        other->room.reset();
        other->enqueue({Peer::Out::Close, {}, 1000});
      }
      room->sides[1 - peer->side].reset();
    }
    auto& rooms = room->pairing ? pair_rooms : channels;
    auto it = rooms.find(room->key);
    if (it != rooms.end() && it->second == room && !room->sides[0] && !room->sides[1]) rooms.erase(it);
  }

  // Passes the peer's binary messages on until it goes.
  template <class WS>
  net::awaitable<void> serve_peer(std::shared_ptr<PeerOn<WS>> peer) {
    ++open;
    for (;;) {
      SharedBytesBuffer buffer(peer->ws.read_message_max(), &peer->pool);
      auto [ec, n] = co_await peer->ws.async_read(buffer, use_tuple);
      if (ec) break;
      if (!peer->ws.got_binary() || !peer->room) continue;
      forward(*peer, buffer.take());
    }
    peer->end();
    leave(peer);
    --open;
  }

  template <class Stream>
  net::awaitable<void> serve_http(Stream stream) {
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeadLimit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    if (ec) co_return;
    auto& req = parser.get();
    auto route = route_of(req.target());
    if (!route || !websocket::is_upgrade(req)) {
      http::response<http::string_body> res{route ? http::status::bad_request : http::status::not_found,
                                            req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = route ? "expected a WebSocket upgrade\n" : "no such route\n";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, use_tuple);
      co_return;
    }
    using WS = websocket::stream<Stream>;
    auto peer = std::make_shared<PeerOn<WS>>(WS(std::move(stream)));
    auto [aec] = co_await peer->ws.async_accept(req, use_tuple);
    if (aec) co_return;
    join(peer, *route);
    co_await serve_peer(peer);
  }

  net::awaitable<void> serve(tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    if (!tls) {
      co_await serve_http(std::move(stream));
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(stream), *tls);
    auto [ec] = co_await tls_stream.async_handshake(ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    co_await serve_http(std::move(tls_stream));
  }

  net::awaitable<void> listen() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(use_tuple);
      if (ec) {
        if (ec == net::error::operation_aborted) co_return;
        continue;
      }
      // Relayed chunks are often one full frame and a small tail: without
      // this the tail waits for the previous segment's acknowledgement.
      boost::system::error_code ignored;
      sock.set_option(tcp::no_delay(true), ignored);
      net::co_spawn(io, serve(std::move(sock)), net::detached);
    }
  }

  // Takes the current connection of `role` on channel `id` out of the
  // channel and runs `f` with it, on the server's thread, waiting up to ten
  // seconds for one to be there (a client's connect can return just before
  // the relay has joined it); throws when none comes. Once out, the
  // connection gets and passes on nothing more and the channel waits for a
  // new one of that role: one that is still closing never stands in for the
  // next.
  template <class F>
  void end_side(const std::string& id, const std::string& role, F f) {
    int side = role == "host" ? 1 : 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      std::promise<bool> done;
      net::post(io, [&] {
        auto it = channels.find(id);
        auto peer = it == channels.end() ? nullptr : it->second->sides[side];
        if (peer) {
          leave(peer);
          f(*peer);
        }
        done.set_value(peer != nullptr);
      });
      if (done.get_future().get()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    throw std::runtime_error("relay: no " + role + " connection on channel " + id);
  }

  // Declared first: destroyed last, after everything that uses it.
  net::io_context io;
  RelayOptions options;
  std::unique_ptr<ssl::context> tls;
  tcp::acceptor acceptor;
  std::map<std::string, std::shared_ptr<Room>> pair_rooms;
  std::map<std::string, std::shared_ptr<Room>> channels;
  std::vector<std::weak_ptr<Peer>> peers;  // to break the peer-room links at the end
  // Counted on the server's thread, read by connections() on the caller's:
  // the one place where the two threads meet without a post.
  std::atomic<std::size_t> open{0};
  std::uint16_t port = 0;
  std::thread thread;
};

RelayServer::RelayServer(RelayOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  auto& o = impl_->options;
  if (!o.tls_cert_file.empty() && !o.tls_key_file.empty()) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(o.tls_cert_file);
    impl_->tls->use_private_key_file(o.tls_key_file, ssl::context::pem);
  }
  tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), o.port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  net::co_spawn(impl_->io, impl_->listen(), net::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

RelayServer::~RelayServer() {
  impl_->io.stop();
  impl_->thread.join();
  impl_->pair_rooms.clear();
  impl_->channels.clear();
  for (auto& p : impl_->peers)
    if (auto peer = p.lock()) peer->room.reset();
}

std::uint16_t RelayServer::port() const { return impl_->port; }

std::string RelayServer::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->tls ? "wss" : "ws", impl_->port);
}

void RelayServer::close_channel_side(const std::string& id, const std::string& role, std::uint16_t code,
                                     const std::string& reason) {
  impl_->end_side(id, role, [&](Peer& peer) { peer.enqueue({Peer::Out::Close, Peer::bytes(reason), code}); });
}

void RelayServer::drop_channel_side(const std::string& id, const std::string& role) {
  impl_->end_side(id, role, [](Peer& peer) { peer.drop(); });
}

std::size_t RelayServer::connections() const { return impl_->open.load(); }

}  // namespace qor::tools
