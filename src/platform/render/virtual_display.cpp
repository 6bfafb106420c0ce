/*
 * Starts an Xvfb process, learns its display number through a pipe and points DISPLAY at it. The
 * object returned by Start owns the process, and its destructor ends it. DISPLAY belongs to the
 * whole process, so Start has to run before the code that opens a window.
 */
#include "platform/render/virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

extern char** environ;

namespace kv::render {

std::unique_ptr<VirtualDisplay> VirtualDisplay::Start(std::string* error, int width, int height, double timeout) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<VirtualDisplay> {
    if (error) *error = why;
    return nullptr;
  };
  int fds[2];
  if (pipe(fds) != 0) return fail("cannot make a pipe for Xvfb");
  std::string fd = std::to_string(fds[1]);
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay alive and unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child needs only the write end, which it inherits under the number given after -displayfd.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Without this close the parent would itself hold the pipe open, and read would never report the
  // end if the server died early.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return fail("cannot start Xvfb (is the xvfb package installed?)");
  }
  // From here the object owns the process, so a later failure also stops the server through the
  // destructor.
  std::unique_ptr<VirtualDisplay> d(new VirtualDisplay());
  d->pid_ = pid;
  // The server writes its display number and a newline once it accepts connections.
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
  while (number.empty() || number.back() != '\n') {
    // The remaining time is worked out anew for each round, so output that arrives in pieces
    // cannot stretch the total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[32];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
    return fail("Xvfb did not report a display");
  // A report of "7" and a newline gives ":7".
  d->name_ = ":" + number;
  if (const char* old = std::getenv("DISPLAY")) {
    d->had_display_ = true;
    d->old_display_ = old;
  }
  setenv("DISPLAY", d->name_.c_str(), 1);
  return d;
}

VirtualDisplay::~VirtualDisplay() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Waits until the server has really gone, and reaps it so that no zombie is left.
    waitpid(pid_, &status, 0);
  }
  if (had_display_) setenv("DISPLAY", old_display_.c_str(), 1);
  else unsetenv("DISPLAY");
}

}  // namespace kv::render
