/*
 * Forks and execs one child at a time and collects its piped output on the caller's thread. Start
 * prepares the pipes and the argument and environment arrays; afterwards Read alone drains the
 * pipe, appending to the raw text and cutting complete lines from it. WaitFor, Wait, Lines and
 * Output go through Read, so output advances only when such a call is made. A pid_ above zero
 * means a child that has not been reaped yet; Wait and Stop reset it, and Stop also closes both
 * pipe ends.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace kv::testing {

namespace {
using SteadyClock = std::chrono::steady_clock;

SteadyClock::time_point After(double seconds) {
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

// Leaves -1 in the caller's variable, so a second call does nothing and later checks see the
// descriptor as closed.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}
}  // namespace

ChildProcess::~ChildProcess() { Stop(SIGKILL); }

bool ChildProcess::Start(std::vector<std::string> args, ChildOptions options, std::string* error) {
  assert(!args.empty());
  if (pid_ > 0) {
    *error = "already running";
    return false;
  }
  CloseFd(in_);  // left by a run that ended on its own
  CloseFd(out_);
  text_.clear();
  line_start_ = 0;
  lines_.clear();
  next_line_ = 0;
  int to[2] = {-1, -1}, from[2] = {-1, -1};
  // With a log file no output pipe is made and out_ stays -1. O_CLOEXEC keeps the parent's ends
  // from leaking into executed programs.
  if ((options.console && ::pipe2(to, O_CLOEXEC) != 0) || (options.log_path.empty() && ::pipe2(from, O_CLOEXEC) != 0)) {
    // The from pipe is made last, so on this path it was never opened.
    for (int fd : {to[0], to[1]})
      if (fd >= 0) ::close(fd);
    *error = "pipe failed";
    return false;
  }
  // Everything the child uses is made before the fork: the child runs only system calls.
  std::vector<char*> argv;
  // argv and envp hold pointers into args and env_text, so neither may change once its pointers
  // are taken.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    // The inherited ASAN_OPTIONS is dropped before the replacement is appended, so the child does
    // not get two entries.
    if (options.leak_checks || std::string(*e).rfind("ASAN_OPTIONS=", 0) != 0) env_text.emplace_back(*e);
  }
  if (!options.leak_checks) env_text.emplace_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* log_path = options.log_path.c_str();
  const char* err_path = options.err_path.c_str();
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {to[0], to[1], from[0], from[1]})
      if (fd >= 0) ::close(fd);
    *error = "fork failed";
    return false;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    // dup2 clears close-on-exec on the copy, so descriptors 0 to 2 survive execve while the
    // originals close.
    int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(options.console ? to[0] : devnull, 0);
    if (*log_path) {
      int log = ::open(log_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(log >= 0 ? log : devnull, 1);
      ::dup2(log >= 0 ? log : devnull, 2);
    } else {
      ::dup2(from[1], 1);
      int err = *err_path ? ::open(err_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
      ::dup2(err >= 0 ? err : devnull, 2);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  if (options.console) {
    ::close(to[0]);
    in_ = to[1];
  }
  // The parent must drop its copy of the write end, or read would never report the end of output.
  if (options.log_path.empty()) {
    ::close(from[1]);
    // Non-blocking, so the loop in Read stops with EAGAIN at an empty pipe instead of hanging.
    out_ = from[0];
    ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
  }
  return true;
}

void ChildProcess::Send(const std::string& line) {
  ASSERT_GE(in_, 0) << "the child has no console";
  std::string l = line + "\n";
  ASSERT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
}

void ChildProcess::Read(int timeout_ms) {
  if (out_ < 0) {
    // Sleeping uses up the timeout, so the polling loop in Wait does not spin when there is no
    // pipe.
    if (timeout_ms > 0) ::usleep(static_cast<useconds_t>(timeout_ms) * 1000);
    return;
  }
  pollfd p{out_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n > 0) {
      text_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) CloseFd(out_);  // the output has ended
    break;
  }
  // A line split across reads stays in text_ until its newline arrives: "ab\ncd" stores "ab" and
  // moves line_start_ to 3.
  for (size_t nl; (nl = text_.find('\n', line_start_)) != std::string::npos; line_start_ = nl + 1)
    lines_.push_back(text_.substr(line_start_, nl - line_start_));
}

std::optional<std::string> ChildProcess::WaitFor(const std::string& prefix, double seconds) {
  auto end = After(seconds);
  for (;;) {
    Read(0);
    for (; next_line_ < lines_.size(); ++next_line_)
      if (lines_[next_line_].rfind(prefix, 0) == 0) return lines_[next_line_++].substr(prefix.size());
    // Checked after the scan, so lines that arrived together with the end of output are still
    // examined.
    if (out_ < 0 || SteadyClock::now() > end) return std::nullopt;
    Read(50);
  }
}

uint16_t ChildProcess::WaitForPort(const std::string& prefix, double seconds) {
  auto address = WaitFor(prefix, seconds);
  if (!address) return 0;
  size_t colon = address->rfind(':');
  if (colon == std::string::npos) return 0;
  char* end = nullptr;
  long port = std::strtol(address->c_str() + colon + 1, &end, 10);
  return end != address->c_str() + colon + 1 && *end == '\0' && port > 0 && port <= 65535 ? static_cast<uint16_t>(port)
                                                                                          : 0;
}

void ChildProcess::Signal(int signal_number) {
  if (pid_ > 0) ::kill(pid_, signal_number);
}

int ChildProcess::Wait(double seconds) {
  if (pid_ <= 0) return -1;
  auto end = After(seconds);
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) {  // not ours to wait for any more
      pid_ = -1;
      return -1;
    }
    // pid_ stays set on a timeout, so the caller can wait again and Stop can tell this case from a
    // failed waitpid.
    if (SteadyClock::now() > end) return -1;
    // Reading meanwhile keeps a child with much output from blocking on a full pipe and never
    // exiting.
    Read(5);
  }
  pid_ = -1;
  Read(0);  // what it wrote before it ended
  // Exit status 3 gives 3; an end by SIGKILL (9) gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ChildProcess::Stop(int signal_number) {
  if (pid_ > 0) {
    ::kill(pid_, signal_number);
    if (Wait(20) < 0 && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      Read(0);
    }
  }
  CloseFd(in_);
  CloseFd(out_);
}

const std::vector<std::string>& ChildProcess::Lines() {
  Read(0);
  return lines_;
}

const std::string& ChildProcess::Output() {
  Read(0);
  return text_;
}

}  // namespace kv::testing
