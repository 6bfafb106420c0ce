/*
 * Serves a line-based console on a Unix socket with one background thread. Start claims the path
 * and launches Serve, which accepts a peer and stays in Converse until that peer leaves; Converse
 * cuts the bytes into lines for the callback, and Write carries the answers back. mu_ guards the
 * connection state shared by the socket thread and whichever thread answers. Stop ends both poll
 * loops through the wake pipe.
 */
#include "server/console_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kv::server {

ConsoleSocket::ConsoleSocket(std::string path, OnLine on_line) : path_(std::move(path)), on_line_(std::move(on_line)) {}

ConsoleSocket::~ConsoleSocket() { Stop(); }

bool ConsoleSocket::Start(std::string* error) {
  // Resetting listen_fd_ to -1 matters beyond the close: Stop removes the file only while that
  // descriptor is open, so a failed Start never deletes another server's socket.
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, which the memcpy below copies as the extra byte.
  if (path_.empty() || path_.size() >= sizeof(addr.sun_path))
    return fail("the console socket's path is empty or longer than " + std::to_string(sizeof(addr.sun_path) - 1) +
                " bytes");
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  struct stat st{};
  // lstat looks at the entry itself, so a symbolic link is refused even when it points at a
  // socket.
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail(path_ + " exists and is not a socket");
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A connect that succeeds proves some process still listens there, so the file must not be
    // taken from it.
    bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    if (probe >= 0) ::close(probe);
    if (live) return fail(path_ + " is the console of a server that is running");
    ::unlink(path_.c_str());
  }
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return fail(std::string("socket: ") + std::strerror(errno));
  // The file is made owner-only as it is made, not after.
  mode_t old = ::umask(0177);
  int bound = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  // Saved at once, because the message is built after another call.
  int bind_errno = errno;
  ::umask(old);
  if (bound != 0) return fail("cannot bind " + path_ + ": " + std::strerror(bind_errno));
  ::chmod(path_.c_str(), 0600);
  if (::listen(listen_fd_, 4) != 0) {
    ::unlink(path_.c_str());
    return fail(std::string("listen: ") + std::strerror(errno));
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::unlink(path_.c_str());
    return fail(std::string("pipe: ") + std::strerror(errno));
  }
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void ConsoleSocket::Stop() {
  // stopping_ is never set back, so an object that was stopped cannot serve again.
  if (stopping_.exchange(true)) return;
  if (wake_[1] >= 0) {
    char c = 0;
    ssize_t ignored = ::write(wake_[1], &c, 1);
    (void)ignored;
  }
  // The thread polls the listening socket and the pipe without a lock, so it must be gone before
  // they are closed. For the same reason Stop must not be called from the line callback, which
  // runs on that thread and would join itself.
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (conn_fd_ >= 0) ::close(conn_fd_);
    conn_fd_ = -1;
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
  listen_fd_ = -1;
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void ConsoleSocket::Serve() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake byte is never read, so the pipe stays readable and stops this loop even when
    // Converse saw it first.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      const char refused[] = "refused: the console is its owner's only\n";
      ssize_t ignored = ::send(fd, refused, sizeof(refused) - 1, MSG_NOSIGNAL);
      (void)ignored;
      ::close(fd);
      continue;
    }
    // A reader that stops reading cannot hold the server's loop: a blocked answer is dropped.
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    Converse(fd);
  }
}

void ConsoleSocket::Converse(int fd) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn_fd_ = fd;
    // The system reuses descriptor numbers, so replies are tied to this counter: an answer made
    // for connection 7 is dropped once connection 8 is open.
    id = ++conn_id_;
  }
  std::string pending;
  bool overlong = false;
  char buf[1024];
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed its side; a last line without a newline is discarded.
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buf[i];
      if (c != '\n') {
        // The first 4096 bytes are kept, the next one sets overlong, and the rest is swallowed
        // until the newline.
        if (pending.size() < kMaxLine) pending += c;
        else overlong = true;
        continue;
      }
      if (!pending.empty() && pending.back() == '\r') pending.pop_back();
      if (overlong) {
        Write(id, "line too long (over " + std::to_string(kMaxLine) + " bytes); dropped\n");
      } else {
        on_line_(pending, [this, id](const std::string& text) { Write(id, text); });
      }
      pending.clear();
      overlong = false;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (conn_fd_ == fd) {
    ::close(fd);
    conn_fd_ = -1;
  }
}

void ConsoleSocket::Write(uint64_t connection, const std::string& text) {
  // Held during the whole send, so the descriptor cannot be closed halfway and two answers cannot
  // mix.
  std::lock_guard<std::mutex> lock(mu_);
  if (connection != conn_id_ || conn_fd_ < 0) return;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::send(conn_fd_, text.data() + off, text.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the operator went away; the answer is dropped
    off += static_cast<size_t>(n);
  }
}

}  // namespace kv::server
