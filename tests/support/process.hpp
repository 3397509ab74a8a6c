#pragma once

// Running a real program from a test: a child process with a chosen working directory,
// environment and arguments, whose standard output and standard error are captured apart.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.hpp"

namespace testsupport {

struct ProcessOptions {
  std::string program;            ///< path of the executable (no PATH search)
  std::vector<std::string> args;  ///< arguments after argv[0] (argv[0] is program)
  std::string working_dir;        ///< empty: the test's own working directory
  /// The child's environment. It replaces this process's environment unless inherit_env is set,
  /// in which case it is laid over a copy of it. A value may be empty: that sets the variable to
  /// the empty text, which is not the same as leaving it out.
  std::map<std::string, std::string> env;
  bool inherit_env = false;
  std::vector<std::string> unset_env;  ///< with inherit_env: names to leave out of the copy
  std::string stdin_data;              ///< written to the child's standard input, which then closes
  /// Ask the kernel to SIGKILL the child when the thread that started it ends, so a test that
  /// crashes or is killed by its time-out leaves no process behind. Start the child from a thread
  /// that outlives it (the test's own) or clear this.
  bool die_with_parent = true;
  /// Close the reading end of the child's standard output (or error) as soon as it runs, so
  /// that every write there fails (EPIPE, or SIGPIPE unless the child ignores it), as when the
  /// logger reading a service's output went away. Nothing of that stream is captured then.
  bool close_stdout_reader = false;
  bool close_stderr_reader = false;
};

/// How a child ended.
struct ExitStatus {
  bool exited = false;  ///< ended by exit/return: code is set
  int code = -1;
  bool signaled = false;  ///< ended by a signal: signal is set
  int signal = 0;

  bool Exited(int want) const { return exited && code == want; }
  /// "exit status 1" or "killed by signal 15 (Terminated)", for assertion messages.
  std::string Describe() const;
};

/// A started child process. Output is read on a thread of its own, so the child never blocks on a
/// full pipe and a test can wait for text to appear while the child runs. Thread-safe.
/// The destructor SIGKILLs a child still running and reaps it.
class Process {
 public:
  using Duration = std::chrono::steady_clock::duration;

  /// Starts the program; fails with the reason when it cannot be run (e.g. exec's error).
  static common::Result<std::unique_ptr<Process>> Start(const ProcessOptions& options);
  ~Process();

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  /// Sends a signal to the child; false when it has already been reaped or kill fails.
  bool Signal(int signo);

  /// Waits until the child ends and its output is fully read; nullopt when the timeout passes
  /// first (the child keeps running). Returns the same status again once it ended.
  std::optional<ExitStatus> Wait(Duration timeout);

  /// Wait, and on timeout SIGKILL the child and wait for that; the status then says so.
  ExitStatus WaitOrKill(Duration timeout);

  /// Whether the child has ended (reaps it if so, without blocking).
  bool Running();

  /// Output captured so far.
  std::string Stdout() const;
  std::string Stderr() const;

  /// Waits until standard output (or error) holds the text, or the child closes it, or the
  /// timeout passes. True when the text appeared.
  bool WaitForStdout(std::string_view text, Duration timeout);
  bool WaitForStderr(std::string_view text, Duration timeout);

  /// Waits until the child's main thread sleeps in the kernel (state S in /proc), as a program
  /// does once its start-up has ended in a blocking wait. True when it did within the timeout.
  bool WaitForMainThreadAsleep(Duration timeout);
  /// Waits until no signal sent to the child is pending any more: it has been taken (by a
  /// handler or sigwait) or has ended the child. True when so within the timeout.
  bool WaitForSignalsTaken(Duration timeout);

 private:
  Process() = default;
  void ReadLoop();
  bool WaitForText(const std::string Process::*stream, const bool Process::*closed,
                   std::string_view text, Duration timeout);
  bool Reap(bool block);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  int wake_read_fd_ = -1;  // closes the reader early when the child leaves its pipes open
  int wake_write_fd_ = -1;
  std::string stdin_data_;
  std::thread reader_;

  std::mutex reap_mu_;     // serialises waitpid and kill, so a reaped pid is never signalled
  mutable std::mutex mu_;  // guards what follows; taken after reap_mu_ when both are needed
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool out_closed_ = false;
  bool err_closed_ = false;
  std::optional<ExitStatus> status_;
};

/// Splits text into lines at line feeds; a last line without one is kept, no empty tail added.
std::vector<std::string> SplitLines(std::string_view text);

/// The lines of `text` that contain `needle`.
std::vector<std::string> LinesWith(std::string_view text, std::string_view needle);

/// The bot under test: KOVRA_BOT_BIN, else the one built beside the tests.
std::string BotBinary();

/// A port on 127.0.0.1 that nothing listens on right now: a random one below the kernel's ephemeral
/// range, bound once to check, then released.
std::uint16_t UnusedLocalPort();

/// A fresh, empty folder under the temporary folder (TEST_TMPDIR, else TMPDIR, else /tmp, as the
/// test framework picks it), removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  /// Writes a file inside the folder (binary, replacing it) and returns its path.
  std::filesystem::path WriteFile(const std::string& name, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
