// The host's side of one tunnel connection, above the encryption: it greets
// the client with a Hello frame and then serves the streams the client opens.
//
//   Open  -> a new stream, handed to the back end (an Open for an id in use
//            replaces that stream)
//   Data  -> chunks reassembled into one message, which goes to the stream's
//            back end once the chunk flagged LAST_CHUNK arrives
//   Close -> the stream ends (nothing is sent back)
//
// The back end's replies go out as Data frames; when the back end ends a
// stream on its own, a Close frame tells the client.
#pragma once

#include "channel.hpp"
#include "frame.hpp"
#include "host_backend.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>

namespace qor::host {

// Places in each stream's queue of client messages.
inline constexpr std::size_t kStreamQueue = 256;

// Sends the Hello frame, then serves `inbound` until it ends; every stream
// ends with it. `outbound` takes the encoded frames for the client.
net::awaitable<void> serve_frames(Backend& backend, Receiver<Frame> inbound, Sender<EncodedFrame> outbound);

}  // namespace qor::host
