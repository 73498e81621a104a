// dkim-milter: signs outgoing and verifies incoming mail for Postfix or Sendmail over the milter
// protocol.
//
//   dkim-milter [-c FILE]      run (in the foreground unless the configuration says background)
//   dkim-milter -n [-c FILE]   check the configuration and exit
//
// Start-up: the configuration is read and checked, the spool made ready, the PID file written,
// the socket opened (as root, so that a unix socket can be given its mode and group), the user
// taken on, then libmilter serves until SIGTERM, SIGINT or SIGHUP. SIGUSR1 reloads the
// configuration; a file that does not load leaves the running one in force.
#include <fcntl.h>
#include <grp.h>
#include <libmilter/mfapi.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "milter/config.h"
#include "milter/log.h"
#include "milter/message.h"
#include "milter/milter.h"
#include "milter/spool.h"

namespace dkim::milter {
namespace {

constexpr int kExitConfig = 78;  // EX_CONFIG
constexpr int kExitFailure = 1;
constexpr char kDefaultConfig[] = "/etc/dkim-milter/dkim-milter.toml";

void usage() {
  std::fputs("usage: dkim-milter [-c FILE] [-n]\n"
             "  -c FILE  configuration file (default /etc/dkim-milter/dkim-milter.toml)\n"
             "  -n       check the configuration and exit\n",
             stderr);
}

// The configuration and its DNS context; every mistake on standard error.
[[nodiscard]] std::shared_ptr<const Setup> loadSetup(const std::string& path, bool toLog) {
  std::vector<std::string> errors;
  std::shared_ptr<const Setup> setup;
  if (std::shared_ptr<const Config> config = configLoad(path, &errors)) setup = setupMake(config, &errors);
  for (const std::string& error : errors) {
    if (toLog) {
      logLine(LOG_ERR, error);
    } else {
      std::fprintf(stderr, "dkim-milter: %s\n", error.c_str());
    }
  }
  return setup;
}

// SIGUSR1: loads the configuration again; the sessions keep running throughout.
void reloadLoop(std::string path, sigset_t signals) {
  for (;;) {
    int signal = 0;
    if (sigwait(&signals, &signal) != 0 || signal != SIGUSR1) continue;
    const std::shared_ptr<const Setup> running = milterCurrentSetup();
    std::shared_ptr<const Setup> loaded = loadSetup(path, true);
    if (!loaded) {
      logLine(LOG_ERR, "reload of " + path + " failed: the configuration loaded before stays in force");
      continue;
    }
    const std::string waiting = configStartOnlyChanges(*running->config, *loaded->config);
    if (!waiting.empty()) logLine(LOG_WARNING, "reload: changes to " + waiting + " take effect at the next start");
    milterReplaceSetup(std::move(loaded));
    logLine(LOG_INFO, "configuration reloaded from " + path);
  }
}

[[nodiscard]] bool writePidFile(const std::string& path, std::string* error) {
  const std::string text = std::to_string(::getpid()) + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::close(fd) != 0) {
    *error = "cannot write the PID file \"" + path + "\": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Takes on the configured user (and its groups); only a daemon started as root can.
[[nodiscard]] bool becomeUser(const Config& config, std::string* error) {
  if (config.user.empty() || (::geteuid() == config.userId && ::getegid() == config.userGroup)) return true;
  if (::initgroups(config.user.c_str(), config.userGroup) != 0 || ::setgid(config.userGroup) != 0 ||
      ::setuid(config.userId) != 0) {
    *error = "cannot run as user \"" + config.user + "\": " + std::strerror(errno);
    return false;
  }
  if (::setuid(0) == 0) {
    *error = "root privileges could be taken back after changing to user \"" + config.user + "\"";
    return false;
  }
  return true;
}

// The milter protocol answers the end of a message with several small packets (each header
// change, then the verdict). With Nagle's algorithm on, every packet after the first waits for
// the mail server's delayed acknowledgement, some 40 ms a message: the listening TCP socket gets
// TCP_NODELAY, which Linux passes on to the connections it accepts. libmilter gives no handle on
// the socket it opened, but it is the process's one listening TCP socket.
void setNoDelay() {
  for (int fd = 0; fd < 1024; ++fd) {
    int listening = 0;
    socklen_t length = sizeof listening;
    sockaddr_storage address{};
    socklen_t addressLength = sizeof address;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0) continue;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0) continue;
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) continue;
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
      logLine(LOG_WARNING, std::string("cannot set TCP_NODELAY on the socket: ") + std::strerror(errno));
    }
  }
}

// Opens the listening socket; a unix socket gets its mode and group (and the daemon's user).
[[nodiscard]] bool openSocket(const Config& config, std::string* error) {
  std::string address = config.socket.text;
  if (smfi_setconn(address.data()) != MI_SUCCESS) {
    *error = "libmilter refuses the socket \"" + address + "\"";
    return false;
  }
  const mode_t saved = ::umask(0177);
  const bool opened = smfi_opensocket(true) == MI_SUCCESS;
  ::umask(saved);
  if (!opened) {
    *error = "cannot listen on \"" + address + "\" (in use, or its directory missing?)";
    return false;
  }
  if (!config.socket.isUnix) {
    setNoDelay();
    return true;
  }
  const uid_t owner = config.user.empty() ? static_cast<uid_t>(-1) : config.userId;
  const gid_t group = config.socketGroupSet ? config.socketGroup : static_cast<gid_t>(-1);
  if ((owner != static_cast<uid_t>(-1) || group != static_cast<gid_t>(-1)) &&
      ::chown(config.socket.path.c_str(), owner, group) != 0) {
    *error = "cannot give the socket \"" + config.socket.path + "\" its owner and group: " + std::strerror(errno);
    return false;
  }
  if (::chmod(config.socket.path.c_str(), config.socketMode) != 0) {
    *error = "cannot set the mode of the socket \"" + config.socket.path + "\": " + std::strerror(errno);
    return false;
  }
  return true;
}

// In the background, the parent waits for the daemon to say it is ready (or why it is not) on a
// pipe, and exits with that outcome.
[[nodiscard]] int forkToBackground(int* readyFd) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child > 0) {
    ::close(fds[1]);
    char status = 1;
    if (::read(fds[0], &status, 1) != 1) status = 1;
    std::_Exit(status == 0 ? 0 : kExitFailure);
  }
  ::close(fds[0]);
  ::setsid();
  *readyFd = fds[1];
  return 0;
}

int run(int argc, char** argv) {
  std::string path = kDefaultConfig;
  bool checkOnly = false;
  int option = 0;
  while ((option = ::getopt(argc, argv, "c:nh")) != -1) {
    switch (option) {
      case 'c':
        path = optarg;
        break;
      case 'n':
        checkOnly = true;
        break;
      default:
        usage();
        return option == 'h' ? 0 : 64;
    }
  }
  if (optind != argc) {
    usage();
    return 64;
  }

  // The signals the daemon acts on are taken by threads waiting for them: SIGUSR1 by the reload
  // thread, SIGHUP, SIGTERM and SIGINT by libmilter's. They are blocked here, before any thread
  // starts (the DNS context's among them), so that every thread inherits the block and none is
  // ended by a signal's default action.
  sigset_t reloadSignals;
  sigemptyset(&reloadSignals);
  sigaddset(&reloadSignals, SIGUSR1);
  sigset_t blocked = reloadSignals;
  sigaddset(&blocked, SIGHUP);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGINT);
  pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> errors;
  std::shared_ptr<const Config> first = configLoad(path, &errors);
  for (const std::string& error : errors) std::fprintf(stderr, "dkim-milter: %s\n", error.c_str());
  if (!first) return kExitConfig;
  if (checkOnly) {
    // The DNS settings too: their context starts threads, so only after the fork below otherwise.
    if (!loadSetup(path, false)) return kExitConfig;
    std::printf("%s: configuration OK\n", path.c_str());
    return 0;
  }
  const Config& config = *first;

  int readyFd = -1;
  if (config.background && forkToBackground(&readyFd) != 0) {
    std::fprintf(stderr, "dkim-milter: cannot start in the background: %s\n", std::strerror(errno));
    return kExitFailure;
  }
  logOpen(config.log, config.logFacility);

  std::shared_ptr<const Setup> setup;
  {
    std::vector<std::string> setupErrors;
    setup = setupMake(first, &setupErrors);
    for (const std::string& error : setupErrors) logLine(LOG_ERR, error);
    if (!setup) return kExitConfig;
  }

  std::string error;
  const bool changeUser = !config.user.empty() && ::geteuid() == 0;
  const uid_t owner = changeUser ? config.userId : ::geteuid();
  const gid_t group = changeUser ? config.userGroup : ::getegid();
  // Never released: sessions on libmilter threads may use it until the process ends.
  SpoolDirectory* spool = SpoolDirectory::open(config.spoolDir, owner, group, changeUser, &error).release();
  if (spool == nullptr) {
    logLine(LOG_ERR, error);
    return kExitFailure;
  }
  if (!config.pidFile.empty() && !writePidFile(config.pidFile, &error)) {
    logLine(LOG_ERR, error);
    return kExitFailure;
  }
  smfiDesc description = milterDescription();
  if (smfi_register(description) != MI_SUCCESS) {
    logLine(LOG_ERR, "libmilter refuses to register the filter");
    return kExitFailure;
  }
  if (!openSocket(config, &error) || !becomeUser(config, &error)) {
    logLine(LOG_ERR, error);
    if (!config.pidFile.empty()) (void)::unlink(config.pidFile.c_str());
    return kExitFailure;
  }
  milterInit(spool, setup);
  std::thread(reloadLoop, path, reloadSignals).detach();

  logLine(LOG_INFO, "started on " + config.socket.text + " with " + path);
  if (readyFd >= 0) {
    const char ok = 0;
    (void)::write(readyFd, &ok, 1);
    ::close(readyFd);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      if (config.log != LogTarget::kStderr) ::dup2(null, STDERR_FILENO);
      if (null > STDERR_FILENO) ::close(null);
    }
  }

  const int status = smfi_main();

  // Sessions still running lose their messages (the mail server applies its default action);
  // their spool files go now.
  spool->close();
  if (!config.pidFile.empty()) (void)::unlink(config.pidFile.c_str());
  logLine(status == MI_SUCCESS ? LOG_INFO : LOG_ERR,
          status == MI_SUCCESS ? std::string("stopped") : std::string("stopped after a libmilter failure"));
  // Without destructors: libmilter threads may still be inside a message.
  std::_Exit(status == MI_SUCCESS ? 0 : kExitFailure);
}

}  // namespace
}  // namespace dkim::milter

int main(int argc, char** argv) {
  try {
    return dkim::milter::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dkim-milter: %s\n", e.what());
    return 1;
  }
}
