/*
 * Runs the Python DNS helper as a child process and talks to it over two pipes: commands go to its
 * standard input, and replies come back line by line from its standard output. start() writes the
 * configuration, spawns the helper and waits for one line of JSON, which becomes servers_; stop()
 * sends a command and waits for its confirmation; stopAll(), which the destructor also calls,
 * closes the input and reaps the child. An id or descriptor of -1 means there is nothing to
 * release, so stopAll() can follow a partial start or an earlier stopAll().
 */
#include "dns/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>

extern char** environ;

namespace dkim_test {

namespace {

// Limits the wait for one whole reply line, for the first line in start() and for each
// confirmation in stop().
constexpr int kStartTimeoutMs = 60000;

}  // namespace

DnsServerProcess::~DnsServerProcess() { stopAll(); }

bool DnsServerProcess::start(const nlohmann::json& config, const std::string& workdir, std::string* error) {
  const std::string configPath = workdir + "/dns-servers.json";
  {
    std::ofstream out(configPath);
    out << config.dump();
    if (!out) {
      *error = "cannot write " + configPath;
      return false;
    }
  }
  int in[2];
  int out[2];
  // Close-on-exec keeps the parent's pipe ends out of the helper; the copies made by dup2 below do
  // not inherit the flag. If the helper held the write end of its own input, it would never see
  // that input close.
  if (pipe2(in, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return false;
  }
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    *error = "pipe failed";
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string script = DKIM_TEST_SERVERS_DIR "/dns_server.py";
  std::string python = "/usr/bin/python3";
  std::string serve = "serve";
  std::string scriptArg = script;
  std::string configArg = configPath;
  char* argv[] = {python.data(), scriptArg.data(), serve.data(), configArg.data(), nullptr};
  const int spawned = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends. While it held out[1], a helper that died would give no end
  // of file, and readLine() would wait out its full timeout.
  close(in[0]);
  close(out[1]);
  toChild_ = in[1];
  fromChild_ = out[0];
  if (spawned != 0) {
    // After a failed spawn the id is not meaningful; -1 stops stopAll() from waiting on it, while
    // the stored descriptors still get closed.
    pid_ = -1;
    stopAll();
    *error = "cannot run " + python;
    return false;
  }
  std::string line;
  if (!readLine(&line, kStartTimeoutMs)) {
    stopAll();
    *error = "the DNS server helper printed nothing";
    return false;
  }
  // With exceptions turned off, text that is not JSON yields a discarded value, which the next
  // test catches.
  servers_ = nlohmann::json::parse(line, nullptr, false);
  if (servers_.is_discarded() || !servers_.is_object() || servers_.contains("error")) {
    *error = "the DNS servers did not start: " + line;
    stopAll();
    return false;
  }
  return true;
}

bool DnsServerProcess::readLine(std::string* line, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    // Bytes after the newline stay in pending_ for the next call: "a\nb" returns "a" and keeps
    // "b".
    const size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      *line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return true;
    }
    // Worked out anew on each pass, so neither a line arriving in pieces nor an interrupted poll()
    // extends the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd = {fromChild_, POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t got = read(fromChild_, buffer, sizeof buffer);
    if (got <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(got));
  }
}

bool DnsServerProcess::stop(const std::string& name) {
  if (toChild_ < 0) return false;
  const std::string command = "stop " + name + "\n";
  if (write(toChild_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) return false;
  std::string line;
  return readLine(&line, kStartTimeoutMs) && line == "stopped " + name;
}

void DnsServerProcess::stopAll() {
  // Closing the helper's standard input makes it stop its servers and exit.
  if (toChild_ >= 0) close(toChild_);
  toChild_ = -1;
  if (pid_ > 0) {
    // It stops within seconds; one that hangs is asked harder, then killed.
    int status = 0;
    int waitedMs = 0;
    // Polls every 10 ms. waitedMs grows in steps of 10, so it meets 20000 and 30000 exactly and
    // each signal is sent once.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (waitedMs == 20000) kill(pid_, SIGTERM);
      if (waitedMs == 30000) kill(pid_, SIGKILL);
      usleep(10000);
      waitedMs += 10;
    }
  }
  pid_ = -1;
  // Closed only after the wait, so the helper can still write while it shuts down.
  if (fromChild_ >= 0) close(fromChild_);
  fromChild_ = -1;
}

}  // namespace dkim_test
