// Test DNS servers for GoogleTest: runs tests/servers/dns_server.py "serve" as a child process,
// which starts the servers a configuration describes on loopback and stops them when its standard
// input closes (when this object dies, or when the test process dies in any way).
#ifndef DKIM_TESTS_DNS_SERVER_PROCESS_H_
#define DKIM_TESTS_DNS_SERVER_PROCESS_H_

#include <sys/types.h>

#include <string>

#include <nlohmann/json.hpp>

namespace dkim_test {

class DnsServerProcess {
 public:
  DnsServerProcess() = default;
  ~DnsServerProcess();
  DnsServerProcess(const DnsServerProcess&) = delete;
  DnsServerProcess& operator=(const DnsServerProcess&) = delete;

  // Starts the servers of `config` (the "serve" configuration of dns_server.py), with `workdir`
  // for the configuration file. Returns false with `error` set when they cannot be started.
  bool start(const nlohmann::json& config, const std::string& workdir, std::string* error);
  // The description line the helper printed: name -> {"server", "port", "trust_anchor"}.
  const nlohmann::json& servers() const { return servers_; }
  std::string server(const std::string& name) const { return servers_.at(name).at("server"); }
  // Stops one server early; true once the helper confirms it.
  bool stop(const std::string& name);
  // Stops every server and the helper.
  void stopAll();

 private:
  bool readLine(std::string* line, int timeoutMs);

  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::string pending_;
  nlohmann::json servers_;
};

}  // namespace dkim_test

#endif  // DKIM_TESTS_DNS_SERVER_PROCESS_H_
