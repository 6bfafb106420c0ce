#pragma once
// What the servers on real sockets (HTTP and the database's WebSocket server) share: the
// listening socket (bind address:port, port 0 for any free one, with address reuse) and
// the answer to a connection beyond their cap.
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

// Answers a connection beyond the server's cap with "503 too many open connections" and
// closes it (the socket is kept alive by the write until it is done).
void RefuseBusy(boost::asio::ip::tcp::socket socket);

}  // namespace kv::http
