// ports.h: loopback TCP ports for the tests and the benchmarks: one free to listen on, a
// listening socket held for a child, and connections to a local server.
//
//   uint16_t port = FreePort();            // the child binds it a moment later
//   int listener = ListeningSocket();      // or hand the child a socket already listening
//   uint16_t held = SocketPort(listener);
//   int fd = TryConnect(port);             // -1 while nothing listens there
#pragma once

#include <cstdint>

namespace meritbook::test_support {

// FreePort asks the system for a port on 127.0.0.1 nobody listens on (0 if none). The child
// binds it a moment later; a caller retries with another port should somebody take it in
// between.
uint16_t FreePort();

// ListeningSocket: a TCP socket listening on 127.0.0.1 at a port the system picks, as systemd
// holds one for a service; -1 on failure. The caller closes it.
int ListeningSocket(int backlog = 512);

// SocketPort: the local port of socket `fd`; 0 when it has none.
uint16_t SocketPort(int fd);

// TryConnect opens a blocking connection to 127.0.0.1:port; -1 while nothing listens there.
int TryConnect(uint16_t port);

}  // namespace meritbook::test_support
