// Socket settings the system's defaults do not make.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>

namespace qor::platform {

// Raises the soft limit on open files to the hard limit, for a process that
// serves connections: a desktop session's usual soft limit of 1024 is soon
// reached by a few hundred idle clients, and every client is then stalled.
// A failure leaves the limit as it was.
void raise_open_file_limit() noexcept;

// Enables TCP keep-alive probes after `idle` without traffic.
void enable_tcp_keepalive(boost::asio::ip::tcp::socket& socket, std::chrono::seconds idle);

// True when `socket` is open with nothing waiting to be read: no byte and
// no end of stream. Looks without waiting and without taking anything.
bool nothing_to_read(boost::asio::ip::tcp::socket& socket);

}  // namespace qor::platform
