// Helpers of the end-to-end tests: a scratch directory, the real server
// started in it on a free loopback port, and a raw client whose every read is
// bounded in time. Header only: the test target compiles just *_test.cpp.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace harness {

using Clock = std::chrono::steady_clock;

// Upper bound of any single wait. Sanitizer builds run several times slower
// than plain ones, so this is generous; a healthy run never comes near it.
constexpr int kWaitMs = 20000;

inline int MsLeft(Clock::time_point end) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return d < 0 ? 0 : static_cast<int>(d);
}

inline void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream o(path, std::ios::binary | std::ios::trunc);
  o.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return o.good();
}

inline size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size()))
    ++n;
  return n;
}

// Waits until the file at path holds text.
inline bool WaitFile(const std::string& path, const std::string& text, int ms = kWaitMs) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    if (MsLeft(end) == 0) return false;
    SleepMs(5);
  }
}

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvex-e2e-XXXXXX").string();
    std::vector<char> b(tmpl.begin(), tmpl.end());
    b.push_back('\0');
    if (mkdtemp(b.data())) path_ = b.data();
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  bool Write(const std::string& rel, const std::string& bytes) const {
    return WriteFile(*this / rel, bytes);
  }
  std::string Read(const std::string& rel) const { return ReadFile(*this / rel); }

 private:
  std::string path_;
};

// A loopback port that is free at this moment: bind port 0, read it, close.
inline int FreePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  socklen_t len = sizeof sa;
  int port = -1;
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
    port = ntohs(sa.sin_port);
  close(s);
  return port;
}

// Socket inodes of the open descriptors of process pid.
inline std::set<std::string> SocketInodes(pid_t pid) {
  std::set<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  for (int guard = 0; guard < 100000; ++guard) {
    dirent* e = readdir(d);
    if (!e) break;
    char link[256];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = 0;
    if (strncmp(link, "socket:[", 8) == 0) out.insert(std::string(link + 8, strcspn(link + 8, "]")));
  }
  closedir(d);
  return out;
}

// True when process pid holds a TCP socket listening on port. Looks at the
// kernel's socket table instead of connecting, so that waiting for the server
// never makes a session of its own.
inline bool Listening(pid_t pid, int port) {
  std::set<std::string> mine = SocketInodes(pid);
  if (mine.empty()) return false;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column names
  char want[8];
  snprintf(want, sizeof want, "%04X", port);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, local, remote, st, q, tr, retr, uid, timeout, inode;
    if (!(f >> sl >> local >> remote >> st >> q >> tr >> retr >> uid >> timeout >> inode)) continue;
    size_t colon = local.find(':');
    if (colon == std::string::npos || local.substr(colon + 1) != want || st != "0A") continue;
    if (mine.count(inode)) return true;
  }
  return false;
}

// Exit code of a wait status; a death by signal s shows as 128 + s.
inline int ExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The real server, run as "orvex" from a scratch directory: a symbolic link to
// the built program, so that it reads orvex.cfg from that directory, and that
// directory as its current one, so that the Squish paths resolve there.
// Standard output and standard error go to out.txt in the directory, made
// anew for each run.
class Server {
 public:
  explicit Server(const TempDir& dir) : dir_(dir) {}
  ~Server() { Kill(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Writes orvex.cfg as cfg plus an NNTPPort line, starts the program and
  // waits until it listens. A port taken by someone else in the meantime
  // makes the server print its TCP error and stop: then it is tried again
  // on another port. False when it never listened.
  bool Start(const std::string& cfg) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      if (port_ <= 0) return false;
      if (!dir_.Write("orvex.cfg", cfg + "NNTPPort " + std::to_string(port_) + "\n")) return false;
      if (!Spawn()) return false;
      auto end = Clock::now() + std::chrono::milliseconds(kWaitMs);
      while (MsLeft(end) > 0) {
        if (Listening(pid_, port_)) return true;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
          pid_ = -1;
          status_ = st;
          break;
        }
        SleepMs(5);
      }
      if (pid_ > 0) return false;  // alive but never listened
      if (Output().find("?-TCP/IP error") == std::string::npos) return false;
    }
    return false;
  }

  // Starts the program with the files as they are (orvex.cfg or not) and
  // waits for it to end by itself; the exit code, or -1 on a time-out.
  int RunToExit() {
    if (!Spawn()) return -1;
    return Wait(kWaitMs);
  }

  // Sends sig and waits for the exit; the exit code, or -1 on a time-out.
  int Stop(int sig = SIGTERM) {
    if (pid_ <= 0) return status_ >= 0 ? ExitCode(status_) : -1;
    kill(pid_, sig);
    return Wait(kWaitMs);
  }

  // Waits up to ms for the process to end; its exit code, or -1.
  int Wait(int ms) {
    if (pid_ <= 0) return status_ >= 0 ? ExitCode(status_) : -1;
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        status_ = st;
        return ExitCode(st);
      }
      if (r < 0 || MsLeft(end) == 0) return -1;
      SleepMs(5);
    }
  }

  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string Output() const { return dir_.Read("out.txt"); }

  // Waits until the output holds text at least `times` times.
  bool WaitOutput(const std::string& text, size_t times = 1, int ms = kWaitMs) const {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (Count(Output(), text) >= times) return true;
      if (MsLeft(end) == 0) return false;
      SleepMs(5);
    }
  }

  // The start of a sanitizer report in the output, or an empty text.
  std::string SanitizerReport() const {
    std::string out = Output();
    for (const char* mark : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer",
                             "ERROR: LeakSanitizer", "runtime error:"}) {
      size_t p = out.find(mark);
      if (p != std::string::npos) return out.substr(p, 4000);
    }
    return {};
  }

 private:
  bool Spawn() {
    const std::string prog = dir_ / "orvex";
    std::error_code ec;
    if (!std::filesystem::is_symlink(prog, ec)) {
      std::filesystem::create_symlink(ORVEX_BIN, prog, ec);
      if (ec) return false;
    }
    const std::string out = dir_ / "out.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.path().c_str());
    // Each run starts a fresh output: a retry or a restart must not leave
    // lines of an earlier run for a later check to find.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char> arg0(prog.begin(), prog.end());
    arg0.push_back('\0');
    char* argv[] = {arg0.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    pid_ = pid;
    status_ = -1;
    return true;
  }

  const TempDir& dir_;
  pid_t pid_ = -1;
  int status_ = -1;
  int port_ = -1;
};

// The line layer of the test clients: replies are read from what the
// transport T's Fill(until) appends to buf_, commands go out by T's Send.
template <class T>
class Lines {
 public:
  // Everything up to and including the first occurrence of end; on a
  // time-out or a close before it, whatever arrived (without end).
  std::string ReadUntil(const std::string& end, int ms = kWaitMs) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      size_t p = buf_.find(end);
      if (p != std::string::npos) {
        std::string r = buf_.substr(0, p + end.size());
        buf_.erase(0, p + end.size());
        return r;
      }
      if (!static_cast<T*>(this)->Fill(until)) {
        std::string r;
        r.swap(buf_);
        return r;
      }
    }
  }
  // One status line, with its CR LF.
  std::string Line(int ms = kWaitMs) { return ReadUntil("\r\n", ms); }
  // A multi-line reply: up to and including its terminator.
  std::string Multi() { return ReadUntil("\r\n.\r\n"); }
  // Sends a command line and reads one line / a multi-line reply.
  std::string Cmd(const std::string& line) {
    static_cast<T*>(this)->Send(line + "\r\n");
    return Line();
  }
  std::string CmdMulti(const std::string& line) {
    static_cast<T*>(this)->Send(line + "\r\n");
    return Multi();
  }

 protected:
  std::string buf_;
};

// A raw client over loopback. Every read waits at most kWaitMs; after one
// time-out the client counts as dead and further reads return at once, so a
// failing test ends quickly instead of waiting on every later read.
class Client : public Lines<Client> {
  friend class Lines<Client>;

 public:
  Client() = default;
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects to 127.0.0.1:port, from the source address `from` when given
  // (another address of the loopback range). A receive buffer of rcvbuf
  // bytes, when given, keeps the server's window small, so that a long reply
  // is sure to stall until the client reads.
  bool Connect(int port, const char* from = nullptr, int rcvbuf = 0) {
    Close();
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (from) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      inet_pton(AF_INET, from, &src.sin_addr);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) return Fail();
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    int fl = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
    int r = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (r != 0 && errno != EINPROGRESS) return Fail();
    if (r != 0) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, kWaitMs) != 1) return Fail();
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return Fail();
    }
    fcntl(fd_, F_SETFL, fl);
    dead_ = false;
    eof_ = false;
    buf_.clear();
    return true;
  }

  // Connects to addr:port, addr an IPv4 or IPv6 address text.
  bool ConnectTo(const std::string& addr, int port) {
    Close();
    sockaddr_storage ss{};
    socklen_t len = 0;
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    if (inet_pton(AF_INET6, addr.c_str(), &s6->sin6_addr) == 1) {
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(static_cast<uint16_t>(port));
      len = sizeof *s6;
    } else if (inet_pton(AF_INET, addr.c_str(), &s4->sin_addr) == 1) {
      s4->sin_family = AF_INET;
      s4->sin_port = htons(static_cast<uint16_t>(port));
      len = sizeof *s4;
    } else {
      return false;
    }
    fd_ = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    int fl = fcntl(fd_, F_GETFL);
    fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
    int r = connect(fd_, reinterpret_cast<sockaddr*>(&ss), len);
    if (r != 0 && errno != EINPROGRESS) return Fail();
    if (r != 0) {
      pollfd p{fd_, POLLOUT, 0};
      if (poll(&p, 1, kWaitMs) != 1) return Fail();
      int err = 0;
      socklen_t el = sizeof err;
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &el);
      if (err != 0) return Fail();
    }
    fcntl(fd_, F_SETFL, fl);
    dead_ = false;
    eof_ = false;
    buf_.clear();
    return true;
  }

  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size() && fd_ >= 0) {
      ssize_t r = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return done == bytes.size();
  }

  // Reads until the server closes the connection; what arrived meanwhile.
  std::string ReadToClose(int ms = kWaitMs) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Fill(until)) {
    }
    std::string r;
    r.swap(buf_);
    return r;
  }
  // True when the server has closed the connection (EOF or reset) and sent
  // nothing more before that.
  bool ClosedByPeer(int ms = kWaitMs) {
    std::string rest = ReadToClose(ms);
    buf_ = rest;
    return eof_ && rest.empty();
  }
  // Waits up to ms for data; true when nothing arrived in that time.
  bool Quiet(int ms) {
    if (!buf_.empty()) return false;
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    bool dead = dead_;
    Fill(until);
    dead_ = dead;  // a quiet connection is what was wanted, not a failure
    return buf_.empty() && !eof_;
  }

  // Closes with an RST instead of an orderly FIN.
  void Reset() {
    if (fd_ < 0) return;
    linger lg{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    Close();
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  bool Fail() {
    Close();
    return false;
  }
  // One receive into buf_; false on EOF, error or time-out.
  bool Fill(Clock::time_point until) {
    if (fd_ < 0 || dead_ || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, MsLeft(until));
    if (r < 0 && errno == EINTR) return true;
    if (r <= 0) {
      dead_ = true;
      return false;
    }
    char tmp[65536];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) return true;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool dead_ = false;
  bool eof_ = false;
};

}  // namespace harness
