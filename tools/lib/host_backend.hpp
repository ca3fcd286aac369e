// What the host serves behind its streams.
//
// Each stream that the client opens is handed to the back end, which gets the
// client's messages in order and sends its own back. `echo` returns every
// message unchanged; `chromium` bridges each stream to a DevTools WebSocket
// connection of a local headless Chromium (host_chromium.hpp).
#pragma once

#include "channel.hpp"
#include "shared_bytes.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace qor::host {

namespace net = boost::asio;

// One complete stream message (bytes; text and binary travel alike), in the
// buffer it was read or put together in.
using Message = SharedBytes;

// Sends one message to the client on this stream; false once the stream or
// the tunnel is gone.
using MessageSink = std::function<net::awaitable<bool>(Message)>;

class Backend {
 public:
  virtual ~Backend() = default;

  // The Hello payload: the browser's version document, a JSON object with a
  // "Browser" member.
  virtual std::string version_json() const = 0;

  // Serves one stream until either side is done: `in` yields the client's
  // messages and ends when the client closes the stream or the tunnel goes.
  // Returning ends the stream (the caller tells the client if need be).
  virtual net::awaitable<void> serve_stream(Receiver<Message> in, MessageSink out) = 0;

  // Empty chunks (Data frames without LAST_CHUNK) sent ahead of every reply:
  // 0 for an honest host; more makes a hostile one that splits its answers
  // into useless pieces, to measure what the client's reassembly holds.
  virtual std::size_t empty_chunks_per_reply() const { return 0; }

  // True for a hostile host that never finishes a reply: every chunk goes
  // out, none flagged as the last, to measure what the client holds of
  // messages still coming.
  virtual bool unfinished_replies() const { return false; }

  // A pause before the last chunk of every reply: a host that keeps the
  // client's reassembly waiting, so that other streams' traffic comes
  // between the beginning of a reply and its end.
  virtual std::chrono::milliseconds last_chunk_delay() const { return {}; }
};

// How the echo back end misbehaves, if it does.
struct EchoOptions {
  std::size_t empty_chunks = 0;  // empty chunks ahead of every reply
  std::size_t copies = 1;        // every message goes back this many times
  bool unfinished = false;       // replies without their end
  std::chrono::milliseconds last_chunk_delay{0};  // a pause before every reply's end
};

// Sends every message straight back, as `options` say.
std::unique_ptr<Backend> make_echo_backend(EchoOptions options = {});

}  // namespace qor::host
