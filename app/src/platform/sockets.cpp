/*
 * Process and socket settings are made with POSIX calls where Asio has no option for them.
 */
#include "sockets.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

namespace net = boost::asio;

namespace qor::platform {

void raise_open_file_limit() noexcept {
  rlimit limit{};
  // Nothing to do when the limit cannot be read or the soft limit already equals the hard one.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void enable_tcp_keepalive(net::ip::tcp::socket& socket, std::chrono::seconds idle) {
  boost::system::error_code ignored;
  socket.set_option(net::socket_base::keep_alive(true), ignored);
  // TCP_KEEPIDLE takes whole seconds as an int; a failure is ignored.
  int secs = static_cast<int>(idle.count());
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
}

bool nothing_to_read(net::ip::tcp::socket& socket) {
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // A non-blocking peek takes nothing. Only EAGAIN means empty; a byte, a return of 0 (peer
  // closed) or any other error gives false.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace qor::platform
