#pragma once
// Opens a listening socket for the servers on real sockets (HTTP and the database's
// WebSocket server): bind address:port (port 0: any free one), with address reuse.
#include <utility>  // before asio: this Boost with GCC 12 in C++20 needs it

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace kv::http {

// On success `acceptor` holds the listening socket; on failure it is empty and `error`
// (when given) says why.
bool Listen(std::optional<boost::asio::ip::tcp::acceptor>& acceptor, boost::asio::io_context& io,
            const std::string& address, uint16_t port, std::string* error);

}  // namespace kv::http
