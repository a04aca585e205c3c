// A TCP proxy in front of the test database server that loses a connection at a chosen
// moment: when the client sends a given string of bytes. Tests of a connection lost in the
// middle of a transaction use it instead of guessing when to end the server's session.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "common/posix.h"
#include "config/config.h"

namespace testing_support {

// Listens on 127.0.0.1 on a port of its own and forwards each connection to the server that
// PGHOST and PGPORT name (a Unix-socket directory when PGHOST begins with "/"). As soon as
// the bytes a client sends contain `cut_at`, it closes that connection on both sides without
// forwarding them; the server never sees the statement, the client sees the server gone.
// Other connections, and those opened later, are forwarded as before. One thread of its own
// serves them all; the destructor stops it and closes every socket. Throws
// std::system_error when it cannot listen.
class CutProxy {
 public:
  // What a cut does to the connection.
  enum class Cut {
    close,       // both sides see it closed
    black_hole,  // nothing more goes either way, and neither side is told: the proxy's
                 // sockets drop every packet unacknowledged, as a vanished host or a
                 // firewall would, until the proxy ends
    freeze,      // nothing more goes either way, but both sides stay up: the kernel still
                 // acknowledges what fits its buffers, as with a hung server process or a
                 // proxy that stops forwarding, until thaw()
  };

  explicit CutProxy(std::string cut_at, Cut how = Cut::close);
  ~CutProxy();
  CutProxy(const CutProxy&) = delete;
  CutProxy& operator=(const CutProxy&) = delete;

  int port() const { return port_; }
  // Black-holes every connection from now on, those open and those opened later, as when
  // the client's host drops off the network.
  void black_hole_all();
  // Lets the frozen connections go on, and freezes no more: what either side sent meanwhile
  // is forwarded, and a side that closed meanwhile ends its connection.
  void thaw();
  // How many connections were cut so far.
  int cuts() const { return cuts_.load(); }

  // `database`, a "database" object of config.json, sent through the proxy instead, without
  // TLS so that the statements can be seen.
  config::Json route(config::Json database) const;

 private:
  void serve() noexcept;

  std::string cut_at_;
  Cut how_;
  posix::Fd listener_;
  posix::Fd stop_;  // an eventfd: readable once the destructor wants the thread to end
  posix::Fd wake_;  // an eventfd: readable once black_hole_all was called
  std::atomic<bool> all_black_{false};
  std::atomic<bool> thawed_{false};
  int port_ = 0;
  std::atomic<int> cuts_{0};
  std::thread thread_;
};

}  // namespace testing_support
