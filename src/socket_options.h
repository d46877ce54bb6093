// The TCP options of a cluster worker's connection to its master
// (socket_options.cpp).
#ifndef TAVO_SOCKET_OPTIONS_H
#define TAVO_SOCKET_OPTIONS_H

#include <vector>

namespace tavo {

// Sends at once what this process writes on its connected TCP sockets whose
// peer listens on one of `ports` (TCP_NODELAY): R writes a long message in
// several pieces, and Nagle's rule holds each later piece back until the
// receiver acknowledges the earlier ones, which it delays by some 40 ms.
// Returns the number of sockets set; 0 where the system has no such option.
int send_without_delay(const std::vector<int>& ports);

}  // namespace tavo

#endif
