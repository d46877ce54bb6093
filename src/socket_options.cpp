// The TCP options of a cluster worker's connection (socket_options.h).
#include "socket_options.h"
#include <algorithm>
#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tavo {

int send_without_delay(const std::vector<int>& ports) {
#ifdef _WIN32
  (void)ports;
  return 0;
#else
  // R's connections are few and descriptors are handed out lowest first, so
  // the first thousand hold them (scanning a limit of a million would not
  // be cheap).
  const long limit = std::min<long>(sysconf(_SC_OPEN_MAX), 1024);
  int set = 0;
  for (int fd = 0; fd < limit; ++fd) {
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
    sockaddr_storage peer;
    socklen_t plen = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
    int port = -1;
    if (peer.ss_family == AF_INET) {
      port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    } else if (peer.ss_family == AF_INET6) {
      port = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
    }
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) continue;
    const int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0) ++set;
  }
  return set;
#endif
}

}  // namespace tavo
