#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <random>

#include "support/failure.hpp"

extern char** environ;

namespace testsupport {
namespace {

// What the child reports through the close-on-exec pipe when it cannot run the program.
struct ChildFailure {
  int stage;  // 1 chdir, 2 dup2, 3 execve
  int err;
};

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool MakePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0; }

// The first of TEST_TMPDIR and TMPDIR that is set and not empty, else /tmp, as the test
// framework chooses its temporary folder.
std::filesystem::path TempRoot() {
  for (const char* name : {"TEST_TMPDIR", "TMPDIR"}) {
    if (const char* dir = std::getenv(name); dir != nullptr && *dir != '\0') return dir;
  }
  return "/tmp";
}

}  // namespace

std::string ExitStatus::Describe() const {
  if (exited) return "exit status " + std::to_string(code);
  if (signaled) {
    const char* name = ::strsignal(signal);
    return "killed by signal " + std::to_string(signal) + " (" + (name ? name : "?") + ")";
  }
  return "not ended";
}

common::Result<std::unique_ptr<Process>> Process::Start(const ProcessOptions& options) {
  // Everything the child needs is built before fork: between fork and exec only
  // async-signal-safe calls are allowed, since other threads may hold locks (malloc's included).
  std::vector<std::string> arg_strings;
  arg_strings.push_back(options.program);
  arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> env_map;
  if (options.inherit_env) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      std::string_view entry(*e);
      const auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      env_map.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    for (const auto& name : options.unset_env) env_map.erase(name);
  }
  for (const auto& [k, v] : options.env) env_map[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env_map) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1}, fail[2] = {-1, -1},
      wake[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {out, err, in, fail, wake}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  if (!MakePipe(out) || !MakePipe(err) || !MakePipe(in) || !MakePipe(fail) || !MakePipe(wake)) {
    const int e = errno;
    close_all();
    return common::Error(std::string("pipe: ") + std::strerror(e));
  }

  const pid_t parent = ::getpid();
  const char* dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
  const bool die_with_parent = options.die_with_parent;
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    close_all();
    return common::Error(std::string("fork: ") + std::strerror(e));
  }
  if (pid == 0) {
    auto fail_with = [&](int stage) {
      ChildFailure f{stage, errno};
      (void)!::write(fail[1], &f, sizeof f);
      ::_exit(127);
    };
    if (die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the parent went before prctl took hold
    }
    // A fresh program expects default signal handling and an empty mask, whatever the test
    // process (or the thread that forked) had set up.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
    }
    if (dir != nullptr && ::chdir(dir) != 0) fail_with(1);
    if (::dup2(in[0], STDIN_FILENO) < 0 || ::dup2(out[1], STDOUT_FILENO) < 0 ||
        ::dup2(err[1], STDERR_FILENO) < 0) {
      fail_with(2);
    }
    ::execve(argv[0], argv.data(), envp.data());
    fail_with(3);
  }

  CloseFd(out[1]);
  CloseFd(err[1]);
  CloseFd(in[0]);
  CloseFd(fail[1]);
  // Before the exec is even confirmed: the child cannot have written anything yet.
  if (options.close_stdout_reader) CloseFd(out[0]);
  if (options.close_stderr_reader) CloseFd(err[0]);
  ChildFailure failure{};
  ssize_t got;
  do {
    got = ::read(fail[0], &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  CloseFd(fail[0]);
  if (got == static_cast<ssize_t>(sizeof failure)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_all();
    static constexpr const char* kStage[] = {"", "chdir ", "dup2 ", "exec "};
    const std::string what = failure.stage == 1   ? options.working_dir
                             : failure.stage == 3 ? options.program
                                                  : std::string("stdio");
    return common::Error(std::string(kStage[failure.stage]) + what + ": " +
                         std::strerror(failure.err));
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->out_fd_ = out[0];
  p->err_fd_ = err[0];
  p->in_fd_ = in[1];
  p->wake_read_fd_ = wake[0];
  p->wake_write_fd_ = wake[1];
  p->out_closed_ = p->out_fd_ < 0;
  p->err_closed_ = p->err_fd_ < 0;
  p->stdin_data_ = options.stdin_data;
  ::fcntl(p->in_fd_, F_SETFL, ::fcntl(p->in_fd_, F_GETFL) | O_NONBLOCK);
  if (p->stdin_data_.empty()) CloseFd(p->in_fd_);
  p->reader_ = std::thread([raw = p.get()] { raw->ReadLoop(); });
  return p;
}

void Process::ReadLoop() {
  // A child that stops reading its input must not kill the test with SIGPIPE: with the signal
  // blocked on this thread, the write fails with EPIPE instead.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  std::size_t written = 0;
  char buf[16384];
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    pollfd fds[4];
    int n = 0;
    const int out_i = out_fd_ >= 0 ? n : -1;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    const int err_i = err_fd_ >= 0 ? n : -1;
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    const int in_i = in_fd_ >= 0 ? n : -1;
    if (in_fd_ >= 0) fds[n++] = {in_fd_, POLLOUT, 0};
    const int wake_i = n;
    fds[n++] = {wake_read_fd_, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[wake_i].revents != 0) break;
    if (in_i >= 0 && fds[in_i].revents != 0) {
      const ssize_t w = ::write(in_fd_, stdin_data_.data() + written, stdin_data_.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == stdin_data_.size()) {
        CloseFd(in_fd_);
      }
    }
    auto drain = [&](int index, int& fd, std::string& sink, bool& closed) {
      if (index < 0 || fds[index].revents == 0) return;
      const ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) return;
      std::lock_guard<std::mutex> lock(mu_);
      if (r > 0) {
        sink.append(buf, static_cast<std::size_t>(r));
      } else {
        CloseFd(fd);
        closed = true;
      }
      cv_.notify_all();
    };
    drain(out_i, out_fd_, out_, out_closed_);
    drain(err_i, err_fd_, err_, err_closed_);
  }
  CloseFd(in_fd_);
  std::lock_guard<std::mutex> lock(mu_);
  CloseFd(out_fd_);
  CloseFd(err_fd_);
  out_closed_ = err_closed_ = true;
  cv_.notify_all();
}

bool Process::Reap(bool block) {
  std::lock_guard<std::mutex> lock(reap_mu_);
  if (status_.has_value()) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signaled = true;
    s.signal = WTERMSIG(status);
  }
  std::lock_guard<std::mutex> l2(mu_);
  status_ = s;
  return true;
}

bool Process::Running() { return !Reap(false); }

bool Process::Signal(int signo) {
  std::lock_guard<std::mutex> lock(reap_mu_);
  // Once reaped, the pid may belong to someone else: never signal it then.
  if (status_.has_value()) return false;
  return ::kill(pid_, signo) == 0;
}

std::optional<ExitStatus> Process::Wait(Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The child's exit is polled; a short sleep keeps this cheap and the loop ends at the deadline.
  while (!Reap(false)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<Duration>(std::chrono::milliseconds(2), deadline - now));
  }
  std::unique_lock<std::mutex> lock(mu_);
  // Output still in the pipes is read before the status is handed back; a grandchild holding
  // the pipes open only delays this until the deadline.
  cv_.wait_until(lock, deadline, [&] { return out_closed_ && err_closed_; });
  return status_;
}

ExitStatus Process::WaitOrKill(Duration timeout) {
  if (auto s = Wait(timeout)) return *s;
  Signal(SIGKILL);
  if (auto s = Wait(std::chrono::seconds(10))) return *s;
  Reap(true);
  std::lock_guard<std::mutex> lock(mu_);
  return status_.value_or(ExitStatus{});
}

std::string Process::Stdout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string Process::Stderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

bool Process::WaitForText(const std::string Process::*stream, const bool Process::*closed,
                          std::string_view text, Duration timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  auto found = [&] { return (this->*stream).find(text) != std::string::npos; };
  cv_.wait_for(lock, timeout, [&] { return found() || this->*closed; });
  return found();
}

bool Process::WaitForStdout(std::string_view text, Duration timeout) {
  return WaitForText(&Process::out_, &Process::out_closed_, text, timeout);
}

bool Process::WaitForStderr(std::string_view text, Duration timeout) {
  return WaitForText(&Process::err_, &Process::err_closed_, text, timeout);
}

namespace {

// The text of a /proc file of the child ("" once it is gone).
std::string ReadProcFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Polls `done` until it holds or the timeout passes; these states change without a wake-up.
template <typename Pred>
bool PollUntil(Pred done, Process::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

bool Process::WaitForMainThreadAsleep(Duration timeout) {
  const std::string stat =
      "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/stat";
  return PollUntil(
      [&] {
        // "pid (name) S ...": the state follows the name, which may itself hold ')'.
        const std::string text = ReadProcFile(stat);
        const auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
      },
      timeout);
}

bool Process::WaitForSignalsTaken(Duration timeout) {
  const std::string status = "/proc/" + std::to_string(pid_) + "/status";
  return PollUntil(
      [&] {
        const std::string text = ReadProcFile(status);
        if (text.empty()) return true;  // reaped: nothing is pending
        // Signals sent to the process (kill) wait in the shared set until a thread takes one.
        const auto at = text.find("ShdPnd:");
        if (at == std::string::npos) return false;
        const auto end = text.find('\n', at);
        const std::string mask = text.substr(at + 7, end - at - 7);
        return mask.find_first_not_of("0\t ") == std::string::npos;
      },
      timeout);
}

Process::~Process() {
  if (!Reap(false)) {
    Signal(SIGKILL);
    Reap(true);
  }
  if (wake_write_fd_ >= 0) {
    const char c = 0;
    (void)!::write(wake_write_fd_, &c, 1);
  }
  if (reader_.joinable()) reader_.join();
  CloseFd(wake_read_fd_);
  CloseFd(wake_write_fd_);
}

std::vector<std::string> LinesWith(std::string_view text, std::string_view needle) {
  std::vector<std::string> out;
  for (auto& line : SplitLines(text)) {
    if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

std::string BotBinary() {
  const char* bin = std::getenv("KOVRA_BOT_BIN");
  if (bin != nullptr && *bin != '\0') return bin;
  return KOVRA_BINARY_DIR "/kovra-bot";
}

std::uint16_t UnusedLocalPort() {
  // Below the kernel's ephemeral range (32768 and up by default): a port the kernel hands out
  // could be taken by any outgoing connection of a test running beside this one between our
  // check and the bot's bind, which then fails with "Address already in use".
  constexpr int kFirst = 20000;
  constexpr int kCount = 12000;
  static std::mt19937 pick(std::random_device{}());
  static std::mutex mu;
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port;
    {
      std::lock_guard<std::mutex> lock(mu);
      port = kFirst + static_cast<int>(pick() % kCount);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ReportFailure(std::string("socket: ") + std::strerror(errno));
      return 0;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return static_cast<std::uint16_t>(port);
  }
  ReportFailure("no free port on 127.0.0.1 from " + std::to_string(kFirst) + " to " +
                std::to_string(kFirst + kCount - 1));
  return 0;
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

TempDir::TempDir() {
  std::string tmpl = (TempRoot() / "kovra-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::cerr << "mkdtemp " << tmpl << ": " << std::strerror(errno) << "\n";
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::WriteFile(const std::string& name, std::string_view content) const {
  const auto p = path_ / name;
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::cerr << "open " << p << ": " << std::strerror(errno) << "\n";
    std::abort();
  }
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      std::cerr << "write " << p << ": " << std::strerror(errno) << "\n";
      std::abort();
    }
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);
  return p;
}

}  // namespace testsupport
