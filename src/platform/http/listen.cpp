#include "platform/http/listen.h"

#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

namespace kv::http {

bool Listen(std::optional<boost::asio::ip::tcp::acceptor>& acceptor, boost::asio::io_context& io,
            const std::string& address, uint16_t port, std::string* error) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) {
    if (error) *error = "bad address " + address + ": " + ec.message();
    return false;
  }
  asio::ip::tcp::endpoint ep(addr, port);
  acceptor.emplace(io);
  acceptor->open(ep.protocol(), ec);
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

}  // namespace kv::http
