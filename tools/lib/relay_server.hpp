// A local relay for tests: a WebSocket server on 127.0.0.1 that joins two
// clients on a channel and passes their binary messages across.
//
//   /v1/pair/{digits}                the first two connections are joined;
//                                    binary messages pass both ways, in order
//                                    (a message sent before the other end is
//                                    there waits for it); when one end leaves,
//                                    the other is closed (1000)
//   /v1/ch/{id}?role=client|host     one client and one host; once both are
//                                    there each is sent the text "ready";
//                                    binary messages pass both ways; a newer
//                                    connection of a role closes the older
//                                    one with code 4001
//   anything else                    HTTP 404
//
// Text messages from the clients are dropped. The server runs on a thread of
// its own until it is destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qor::tools {

struct RelayOptions {
  std::uint16_t port = 0;             // 0: the system picks
  std::string ready_text = "ready";   // sent to both ends of a channel once both are there
  bool send_ready = true;             // false: never send it
  // Called on the server's thread for every binary message before it is
  // passed on, with the channel ("pair/{digits}" or "ch/{id}"), the sender's
  // side ("first"/"second" or "client"/"host") and the message; false drops it.
  std::function<bool(std::string_view channel, std::string_view from, std::string_view message)> on_binary;
  // Serve "wss" with this certificate chain and key (PEM files) when both are set.
  std::string tls_cert_file;
  std::string tls_key_file;
};

class RelayServer {
 public:
  // Binds 127.0.0.1 and starts serving; throws on failure.
  explicit RelayServer(RelayOptions options = {});
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:{port}" (or "wss://...").
  std::string base_url() const;

  // Closes the current connection of `role` ("client" or "host") on channel
  // `id` with this close code and reason, as a takeover would. The
  // connection leaves the channel at once: the next one of that role takes
  // its place even while it is still closing, and "ready" waits for that one.
  // Waits up to ten seconds for such a connection to be there; throws when
  // none comes.
  void close_channel_side(const std::string& id, const std::string& role, std::uint16_t code,
                          const std::string& reason = {});

  // Ends the current connection of `role` on channel `id` without a close
  // message (the client sees the end of the stream); otherwise as
  // close_channel_side.
  void drop_channel_side(const std::string& id, const std::string& role);

  // Number of WebSocket connections currently open.
  std::size_t connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor::tools
