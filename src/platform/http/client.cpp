/*
 * Performs plain HTTP requests on one background thread, one connection per request.
 * HttpClient::Send counts the request and posts it to that thread, where an Exchange checks the
 * address, then resolves, connects, writes and reads in a chain of asynchronous handlers. One
 * timer covers the whole chain. Success and failure both end in Finish, which closes the socket
 * and hands over the result, so callbacks run on the background thread and must not block it.
 */
#include "platform/http/client.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <mutex>
#include <optional>
#include <thread>

namespace kv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

bool ParseUrl(const std::string& text, Url& out, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why + ": \"" + text + "\"";
    return false;
  };
  auto sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return fail("missing scheme");
  Url u;
  for (size_t i = 0; i < sep; ++i) u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
  size_t host_start = sep + 3;
  size_t path_start = text.find_first_of("/?", host_start);
  std::string authority = text.substr(host_start, path_start == std::string::npos ? std::string::npos : path_start - host_start);
  if (authority.empty()) return fail("missing host");
  if (authority.find('@') != std::string::npos) return fail("credentials in address are not accepted");
  auto colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']') == std::string::npos) {
    u.host = authority.substr(0, colon);
    u.port = authority.substr(colon + 1);
    // At most five characters, then digits only: this keeps std::stoi below from throwing or
    // overflowing, since the largest value it can see is 99999.
    if (u.port.empty() || u.port.size() > 5) return fail("bad port");
    for (char c : u.port)
      if (!std::isdigit(static_cast<unsigned char>(c))) return fail("bad port");
    if (std::stoi(u.port) < 1 || std::stoi(u.port) > 65535) return fail("bad port");
  } else {
    u.host = authority;
    u.port = u.scheme == "https" ? "443" : "80";
  }
  if (u.host.empty()) return fail("missing host");
  // The host goes into the Host header and the target into the request line, so a space or line
  // break in either would change the message's structure.
  for (char c : u.host)
    if (std::iscntrl(static_cast<unsigned char>(c)) || c == ' ') return fail("bad host");
  u.target = path_start == std::string::npos ? "/" : text.substr(path_start);
  if (!u.target.empty() && u.target[0] == '?') u.target = "/" + u.target;
  for (char c : u.target)
    if (std::iscntrl(static_cast<unsigned char>(c)) || c == ' ') return fail("bad characters in path");
  out = std::move(u);
  return true;
}

struct HttpClient::Impl {
  asio::io_context io;
  // Keeps io.run() from returning while there is nothing to do; without it the thread would end
  // before the first request.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  std::atomic<int> in_flight{0};
};

namespace {

// One request from start to finish. Each handler holds a shared pointer to the exchange, which
// keeps it alive while an operation is pending, so it must be created with make_shared. Its
// members need no lock because the handlers all run on the client's single thread.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(HttpClient::Impl& client, ClientRequest request, std::function<void(ClientResult)> done)
      : client_(client), resolver_(client.io), stream_(client.io), timer_(client.io), req_(std::move(request)),
        done_(std::move(done)) {}

  void Start() {
    Url url;
    std::string err;
    // A bad address is reported through the callback like a network failure, not thrown to the
    // caller of Send.
    if (!ParseUrl(req_.url, url, &err)) return Finish(Fail(err));
    if (url.scheme != "http") return Finish(Fail("unsupported scheme " + url.scheme));
    out_.version(11);
    out_.method_string(req_.method);
    out_.target(url.target);
    out_.set(bhttp::field::host, url.host + ":" + url.port);
    out_.set(bhttp::field::user_agent, "kavrel");
    out_.set(bhttp::field::connection, "close");
    // Applied after the defaults, so a caller's header replaces a default of the same name; if the
    // caller gives a name twice, the last value wins.
    for (auto& [k, v] : req_.headers) out_.set(k, v);
    out_.body() = req_.body;
    // Works out the length headers from the body, so it has to come after the body is set.
    out_.prepare_payload();

    timer_.expires_after(req_.timeout);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;  // cancelled: finished in time
      // Set before the cancelling below, so that the operation it aborts is reported by Fail as a
      // time-out and not as a cancelled operation.
      self->timed_out_ = true;
      self->resolver_.cancel();
      beast::error_code ignored;
      self->stream_.socket().close(ignored);
    });
    resolver_.async_resolve(url.host, url.port,
                            [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
                              if (ec) return self->Finish(self->Fail("resolve: " + ec.message()));
                              self->Connect(results);
                            });
  }

 private:
  void Connect(const tcp::resolver::results_type& results) {
    stream_.async_connect(results, [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return self->Finish(self->Fail("connect: " + ec.message()));
      beast::error_code opt;
      self->stream_.socket().set_option(tcp::no_delay(true), opt);
      bhttp::async_write(self->stream_, self->out_, [self](beast::error_code ec2, std::size_t) {
        if (ec2) return self->Finish(self->Fail("send: " + ec2.message()));
        // 64 << 20 is 67,108,864 bytes (64 MiB). A longer body ends the read with an error and
        // takes the failure path.
        self->parser_.body_limit(64u << 20);
        bhttp::async_read(self->stream_, self->buffer_, self->parser_, [self](beast::error_code ec3, std::size_t) {
          if (ec3) return self->Finish(self->Fail("receive: " + ec3.message()));
          ClientResult r;
          r.completed = true;
          r.status = static_cast<int>(self->parser_.get().result_int());
          r.body = std::move(self->parser_.get().body());
          self->Finish(std::move(r));
        });
      });
    });
  }

  // Builds the result for a failed exchange. If the headers had already arrived, the part of the
  // body received so far is passed on, so a result can carry text although completed is false.
  ClientResult Fail(const std::string& why) {
    ClientResult r;
    r.completed = false;
    r.timed_out = timed_out_;
    r.error = timed_out_ ? "timed out after " + std::to_string(req_.timeout.count()) + " ms" : why;
    if (parser_.is_header_done()) r.body = parser_.get().body();
    return r;
  }

  void Finish(ClientResult r) {
    // Lets the callback run at most once and the in-flight count drop once, even if a second path
    // gets here.
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    // Lowered before the callback runs, so a callback that reads InFlight() no longer counts its
    // own request.
    client_.in_flight.fetch_sub(1);
    auto done = std::move(done_);
    if (done) done(std::move(r));
  }

  HttpClient::Impl& client_;
  tcp::resolver resolver_;
  beast::tcp_stream stream_;
  asio::steady_timer timer_;
  ClientRequest req_;
  std::function<void(ClientResult)> done_;
  bhttp::request<bhttp::string_body> out_;
  beast::flat_buffer buffer_;
  bhttp::response_parser<bhttp::string_body> parser_;
  bool timed_out_ = false;
  bool finished_ = false;
};

}  // namespace

HttpClient::HttpClient() : impl_(std::make_shared<Impl>()) {
  impl_->work.emplace(asio::make_work_guard(impl_->io));
  auto* m = impl_.get();
  impl_->thread = std::thread([m] { m->io.run(); });
}

// Stopping the loop abandons unfinished exchanges, and their callbacks are not called. The join
// must come before impl_ is released, because the thread uses it through a plain pointer. For the
// same reason the client must not be destroyed from one of its own callbacks: the thread would be
// joining itself.
HttpClient::~HttpClient() {
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void HttpClient::Send(ClientRequest request, std::function<void(ClientResult)> done) {
  // Counted on the caller's thread before posting, so InFlight() also includes requests still
  // waiting in the queue.
  impl_->in_flight.fetch_add(1);
  auto* m = impl_.get();
  asio::post(m->io, [m, request = std::move(request), done = std::move(done)]() mutable {
    auto ex = std::make_shared<Exchange>(*m, std::move(request), std::move(done));
    ex->Start();
  });
}

int HttpClient::InFlight() const { return impl_->in_flight.load(); }

}  // namespace kv::http
