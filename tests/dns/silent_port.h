// A port on 127.0.0.1 that takes DNS queries (UDP, and TCP connections) and never answers: the
// server that makes a lookup meet its deadline.
#ifndef DKIM_TESTS_DNS_SILENT_PORT_H_
#define DKIM_TESTS_DNS_SILENT_PORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace dkim_test {

class SilentPort {
 public:
  SilentPort() {
    for (int attempt = 0; attempt < 100 && port_ == 0; ++attempt) {
      udp_ = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof address;
      if (bind(udp_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
          getsockname(udp_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(udp_);
        continue;
      }
      tcp_ = socket(AF_INET, SOCK_STREAM, 0);
      if (bind(tcp_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(tcp_, 16) != 0) {
        close(udp_);
        close(tcp_);
        continue;
      }
      port_ = ntohs(address.sin_port);
    }
  }
  ~SilentPort() {
    if (port_ != 0) {
      close(udp_);
      close(tcp_);
    }
  }
  std::string server() const { return "127.0.0.1@" + std::to_string(port_); }

 private:
  int udp_ = -1;
  int tcp_ = -1;
  int port_ = 0;
};

}  // namespace dkim_test

#endif  // DKIM_TESTS_DNS_SILENT_PORT_H_
