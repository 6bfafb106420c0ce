/*
 * Opens listening sockets and turns away surplus connections for the socket servers. Listen runs
 * the setup steps in order, stops at the first error and hands back either a listening acceptor or
 * a message. RefuseBusy sends one fixed answer and closes the socket without involving a session.
 */
#include "platform/http/listen.h"

#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <boost/system/error_code.hpp>

namespace kv::http {

bool Listen(std::optional<boost::asio::ip::tcp::acceptor>& acceptor, boost::asio::io_context& io,
            const std::string& address, uint16_t port, std::string* error) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  // Accepts a literal IP address only; a host name such as "localhost" is an error, since nothing
  // is resolved here.
  auto addr = asio::ip::make_address(address, ec);
  if (ec) {
    if (error) *error = "bad address " + address + ": " + ec.message();
    return false;
  }
  asio::ip::tcp::endpoint ep(addr, port);
  acceptor.emplace(io);
  acceptor->open(ep.protocol(), ec);
  // Address reuse has to be set before bind to have an effect on it.
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (error) *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + ec.message();
    acceptor.reset();
    return false;
  }
  return true;
}

void RefuseBusy(boost::asio::ip::tcp::socket socket) {
  namespace asio = boost::asio;
  static constexpr char kBusy[] =
      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: text/plain\r\n"
      "Content-Length: 25\r\n\r\ntoo many open connections";
  auto s = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
  // The text is static, so it outlives the asynchronous write; the minus one leaves out the
  // terminating zero byte.
  asio::async_write(*s, asio::buffer(kBusy, sizeof(kBusy) - 1), [s](boost::system::error_code, size_t) {
    boost::system::error_code ec;
    s->shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    s->close(ec);
  });
}

}  // namespace kv::http
