// server.h: the HTTP/1.1 server: the API behind the cross-origin layer, on plain TCP.
//
//   server::Server srv(cfg);            // builds the API; touches neither disk nor network
//   models::Status s = srv.Run();       // binds cfg.listen and serves; returns only on failure
//
// Tests bind port 0 and stop the server themselves:
//
//   cfg.listen = "127.0.0.1:0";
//   server::Server srv(cfg);
//   ASSERT_TRUE(srv.Start());
//   ... connect to 127.0.0.1:srv.Port() ...
//   srv.Stop();
//
// A graceful stop, as on a termination signal: the listener closes, idle connections close, and
// requests in flight are answered before their connections close:
//
//   srv.StopGracefully(cfg.server.stop_timeout);   // any thread; returns at once
//   srv.Wait();                                    // returns once the last connection closed
//
// Threads: network I/O runs on a pool of max(2, hardware threads) threads; handlers (which
// may wait for the store's lock and fsync) run on a separate worker pool, so a slow disk
// never holds up reading and writing other connections. Start, Wait, Stop and the
// destructor are for one controlling thread; Port may be read from any thread once Start
// has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "config/config.h"
#include "httpapi/api.h"
#include "models/error.h"

namespace meritbook::server {

class Server {
 public:
  // Server builds the API and the allowed-origin set from `cfg` (copied). It never fails:
  // an unusable address or directory shows up when it is used.
  explicit Server(const config::Config& cfg);
  // Stops the server if it is still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Start takes the listening socket that systemd passes (LISTEN_FDS and LISTEN_PID naming
  // this process: descriptor 3), or else resolves and binds the listen address, logs which,
  // and starts serving on background threads. The dataset loads in the background meanwhile: until
  // it has, the health check and "/ready" answer "starting" (requests that need it wait for it).
  // Errors: another process holds the file store's data directory ("another meritbook
  // process is using <dir>", storage::Store::Claim); the address cannot be parsed or
  // resolved, or binding/listening fails; the text reads "listen tcp <address>: <reason>"; a
  // passed descriptor that is no listening TCP socket.
  models::Status Start();

  // PassedSocket tells whether Start took a socket passed by systemd.
  bool PassedSocket() const;

  // WaitReady waits up to `limit` for the instance to leave "starting": the dataset has
  // loaded, or its load failed for a reason that retrying does not mend (the health check
  // then reports the storage). True when it has.
  bool WaitReady(std::chrono::milliseconds limit);

  // Drain makes the health check and "/ready" answer "draining" while the server goes on
  // accepting and serving; StopGracefully follows when the caller chooses. Any thread.
  void Drain();

  // Port is the bound port (useful after binding port 0); 0 before Start succeeds.
  uint16_t Port() const;

  // MaxConnections is the most connections served at once, fixed by Start from the open-file
  // limit then in force and cfg.server.max_connections; a connection beyond it is closed as
  // soon as it is accepted. 0 before Start.
  uint64_t MaxConnections() const;

  // Wait blocks until serving stops: the error that ended it (accepting failed for good),
  // or success after Stop.
  models::Status Wait();

  // Run is Start then Wait: returns only when binding or serving fails, or after Stop.
  models::Status Run();

  // Stop closes the listener and every connection, waits for running handlers to finish and
  // joins all threads. Idempotent.
  void Stop();

  // StopGracefully closes the listener and the connections waiting for a request; each request
  // in flight is served and answered (with "Connection: close") before its connection closes.
  // Serving ends, as after Stop, once the last connection has closed or `grace` has passed
  // (0: no bound); Wait then returns success. Any thread; returns at once; later calls do
  // nothing. REQUIRES: Start succeeded.
  void StopGracefully(std::chrono::seconds grace);

  // api is the server's router, for tests that prepare data through it.
  httpapi::API& api();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace meritbook::server
