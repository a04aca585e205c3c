#include "support/cut_proxy.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace testing_support {
namespace {

// One client's connection and the proxy's own to the server.
struct Link {
  posix::Fd client;
  posix::Fd server;
  std::string to_server;  // read from the client, not yet written to the server
  std::string to_client;
  std::string recent;   // the client's last bytes, to find the cut across two reads
  bool ending = false;  // one side is gone: what is pending is written, then both close
  bool closed = false;
  bool silent = false;  // black-holed: kept open, never read or written again
  bool frozen = false;  // kept open, not read or written until the proxy thaws
};

// Makes the kernel drop every packet that comes to `socket` before TCP sees it: none is
// acknowledged, keepalive probes included. False when the filter cannot be attached.
bool drop_everything(const posix::Fd& socket) {
  static sock_filter drop[] = {{BPF_RET | BPF_K, 0, 0, 0}};
  static const sock_fprog program = {1, drop};
  return ::setsockopt(socket.get(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

// A connection to the server that PGHOST and PGPORT name, as libpq would find it; an empty
// Fd when it cannot be reached.
posix::Fd connect_to_server() {
  const char* host_env = std::getenv("PGHOST");
  const char* port_env = std::getenv("PGPORT");
  std::string host = host_env != nullptr && *host_env ? host_env : "/var/run/postgresql";
  std::string port = port_env != nullptr && *port_env ? port_env : "5432";
  if (host[0] == '/') {
    posix::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = host + "/.s.PGSQL." + port;
    if (!fd || path.size() >= sizeof address.sun_path) return {};
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    return fd;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return {};
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, ::freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    posix::Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (fd && ::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return fd;
  }
  return {};
}

// Reads what `from` has into `into`; false when it is closed or failed.
bool receive(const posix::Fd& from, std::string& into) {
  char buffer[65536];
  ssize_t n = ::recv(from.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

// Writes what it can of `pending` to `to`; false when `to` is closed or failed.
bool send_some(const posix::Fd& to, std::string& pending) {
  ssize_t n = ::send(to.get(), pending.data(), pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n >= 0) {
    pending.erase(0, static_cast<std::size_t>(n));
    return true;
  }
  return errno == EAGAIN || errno == EINTR;
}

}  // namespace

CutProxy::CutProxy(std::string cut_at, Cut how) : cut_at_(std::move(cut_at)), how_(how) {
  listener_ = posix::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener_) posix::throw_errno("socket for the proxy");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 16) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    posix::throw_errno("listen on", "127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  stop_ = posix::Fd(::eventfd(0, EFD_CLOEXEC));
  if (!stop_) posix::throw_errno("eventfd for the proxy");
  wake_ = posix::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) posix::throw_errno("eventfd for the proxy");
  thread_ = std::thread([this] { serve(); });
}

CutProxy::~CutProxy() {
  std::uint64_t one = 1;
  // An eventfd takes 8 bytes at once or none; it cannot be full after one write.
  [[maybe_unused]] ssize_t written = ::write(stop_.get(), &one, sizeof one);
  thread_.join();
}

void CutProxy::thaw() {
  thawed_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(wake_.get(), &one, sizeof one);
}

void CutProxy::black_hole_all() {
  all_black_ = true;
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(wake_.get(), &one, sizeof one);
}

config::Json CutProxy::route(config::Json database) const {
  database["host"] = "127.0.0.1";
  database["port"] = std::to_string(port_);
  database["sslmode"] = "disable";
  database["gssencmode"] = "disable";
  return database;
}

void CutProxy::serve() noexcept {
  std::vector<std::unique_ptr<Link>> links;
  std::vector<pollfd> fds;
  for (;;) {
    // Each side is read only while nothing waits to go to the other: a slow reader holds
    // its writer back instead of filling the proxy.
    fds.assign({{stop_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}});
    for (const auto& link : links) {
      short client = 0, server = 0;
      if (link->silent || link->frozen) {
        fds.push_back({-1, 0, 0});  // poll leaves negative descriptors alone
        fds.push_back({-1, 0, 0});
        continue;
      }
      if (!link->ending && link->to_server.empty()) client |= POLLIN;
      if (!link->ending && link->to_client.empty()) server |= POLLIN;
      if (!link->to_client.empty()) client |= POLLOUT;
      if (!link->to_server.empty()) server |= POLLOUT;
      fds.push_back({link->client.get(), client, 0});
      fds.push_back({link->server.get(), server, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;
    if ((fds[2].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
    }
    if (thawed_) {
      for (auto& link : links) link->frozen = false;
    }
    if (all_black_) {
      for (auto& link : links) {
        if (!link->silent && drop_everything(link->client) && drop_everything(link->server)) {
          link->silent = true;
          ++cuts_;
        }
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      posix::Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      posix::Fd server = client ? connect_to_server() : posix::Fd();
      if (server) {
        auto link = std::make_unique<Link>();
        link->client = std::move(client);
        link->server = std::move(server);
        link->silent = all_black_ && drop_everything(link->client) && drop_everything(link->server);
        links.push_back(std::move(link));
      }
    }
    // The links accepted just now have no descriptors in this round's poll.
    for (std::size_t i = 0; i + 3 < fds.size(); i += 2) {
      Link& link = *links[i / 2];
      if (link.silent || fds[i + 3].fd < 0) continue;  // frozen at the start of this round
      const short client = fds[i + 3].revents;
      const short server = fds[i + 4].revents;
      if (((client | server) & POLLERR) != 0) {
        link.closed = true;
        continue;
      }
      if ((client & POLLOUT) != 0 && !send_some(link.client, link.to_client)) link.closed = true;
      if ((server & POLLOUT) != 0 && !send_some(link.server, link.to_server)) link.closed = true;
      if ((server & (POLLIN | POLLHUP)) != 0 && !link.ending &&
          !receive(link.server, link.to_client)) {
        link.ending = true;
      }
      if ((client & (POLLIN | POLLHUP)) != 0 && !link.ending) {
        std::string got;
        if (!receive(link.client, got)) link.ending = true;
        std::string seen = link.recent + got;
        if (how_ == Cut::freeze && !thawed_ && seen.find(cut_at_) != std::string::npos) {
          // Nothing of what came with it goes on; the sockets stay as they are.
          link.frozen = true;
          ++cuts_;
          continue;
        }
        if (how_ != Cut::freeze && seen.find(cut_at_) != std::string::npos) {
          // Nothing of what came with it goes on.
          // Should a filter not hold, the connection is closed instead, which the test sees.
          link.silent = how_ == Cut::black_hole && drop_everything(link.client) &&
                        drop_everything(link.server);
          link.closed = !link.silent;
          ++cuts_;
          continue;
        }
        link.to_server += got;
        std::size_t keep = std::min(seen.size(), cut_at_.size() - 1);
        link.recent = seen.substr(seen.size() - keep);
      }
      if (link.ending && link.to_client.empty() && link.to_server.empty()) link.closed = true;
    }
    // Closing both sockets is what the client and the server see as the connection lost.
    std::erase_if(links, [](const auto& link) { return link->closed; });
  }
}

}  // namespace testing_support
