#pragma once
// A program of this build (or of the machine) run as a child process by a test. Its
// standard output comes back on a pipe and is read here, a line at a time, by whoever
// waits on it (the test's own thread: nothing reads in the background); its standard
// error goes to a file; its standard input is /dev/null or a pipe for console lines.
// The child dies with the test process (PR_SET_PDEATHSIG), and the destructor ends it
// with SIGKILL and waits for it. A ChildProcess can be started again once it has ended.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv::testing {

struct ChildOptions {
  // Standard error appended to this file; "" = /dev/null.
  std::string err_path;
  // Standard output and error both written to this file (emptied first) instead of being
  // read here; for programs whose output only a person reads.
  std::string log_path;
  // Standard input on a pipe that Send() writes to; otherwise /dev/null.
  bool console = false;
  // By default the child runs without leak checks (a child that is killed would report
  // everything it holds). A child whose clean exit the test checks keeps the test's own.
  bool leak_checks = false;
};

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // args[0] is the executable's path. False with a message when the pipes or the fork
  // fail; an executable that cannot be run ends the child with status 127.
  bool Start(std::vector<std::string> args, ChildOptions options, std::string* error);
  bool Running() const { return pid_ > 0; }

  // One line on the child's standard input (console only).
  void Send(const std::string& line);

  // The rest of the next line of output that starts with prefix, waiting for it at most
  // seconds; the lines up to it are passed, so the next call looks after it. Nothing
  // once the output has ended without such a line.
  std::optional<std::string> WaitFor(const std::string& prefix, double seconds = 30);
  // The port at the end of such a line ("... 127.0.0.1:4711"), or 0.
  uint16_t WaitForPort(const std::string& prefix, double seconds = 30);

  void Signal(int signal_number);
  // The exit status once the child has ended within seconds (128 + the signal when one
  // ended it), reading its output meanwhile; -1 when it is still running.
  int Wait(double seconds = 30);
  // Sends signal_number and waits for the end (SIGKILL after 20 s).
  void Stop(int signal_number);

  // What the child wrote to its standard output so far: every complete line, and all of
  // the text as it came.
  const std::vector<std::string>& Lines();
  const std::string& Output();

 private:
  // Reads what is there; waits up to timeout_ms for more when nothing is.
  void Read(int timeout_ms);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string text_;
  size_t line_start_ = 0;  // where the unfinished last line of text_ begins
  std::vector<std::string> lines_;
  size_t next_line_ = 0;  // the first line WaitFor has not passed
};

}  // namespace kv::testing
