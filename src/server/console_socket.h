#pragma once
// The operator console over a local (Unix) socket: the socket file is the owner's only
// (0600) and a connection from any other user id is turned away. One connection at a
// time; a connection sends command lines (several, one after the other) and gets each
// answer's text back as the console produces it. A line longer than kMaxLine is answered
// with an error and dropped.
//
// The socket's thread only reads lines and hands them on (OnLine); replies may come from
// any thread, later, and are dropped once their connection is gone.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace kv::server {

class ConsoleSocket {
 public:
  using Reply = std::function<void(const std::string& text)>;
  // Called on the socket's thread with each line (without its end) and the way to answer it.
  using OnLine = std::function<void(const std::string& line, Reply reply)>;
  static constexpr size_t kMaxLine = 4096;

  ConsoleSocket(std::string path, OnLine on_line);
  ~ConsoleSocket();
  ConsoleSocket(const ConsoleSocket&) = delete;
  ConsoleSocket& operator=(const ConsoleSocket&) = delete;

  // Binds the path (a stale socket file left by a process that is gone is replaced; a
  // live one or any other file is not) and starts the thread. False with *error otherwise.
  bool Start(std::string* error = nullptr);
  // Closes the connection and the socket, removes the file, joins the thread. Idempotent.
  void Stop();
  const std::string& path() const { return path_; }

 private:
  void Serve();
  void Converse(int fd);
  void Write(uint64_t connection, const std::string& text);

  std::string path_;
  OnLine on_line_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // a pipe: Stop wakes the thread
  std::thread thread_;
  std::mutex mu_;           // guards conn_fd_, conn_id_
  int conn_fd_ = -1;
  uint64_t conn_id_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace kv::server
