#include "relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace sorvin::fake {
namespace {

int local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

// Small writes (a status line, then a body) go out at once instead of waiting for the previous one's
// acknowledgement.
void no_delay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Connects to the server on loopback; the wait for the connection (long when the server's backlog is full)
// ends early when `wake` becomes readable. -1 on failure or stop.
int connect_loopback(int port, int wake) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    bool connected = errno == EINPROGRESS;
    while (connected) {
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        connected = errno == EINTR;
        continue;
      }
      if (fds[1].revents != 0) connected = false;
      if (fds[0].revents != 0) break;
    }
    int error = 0;
    socklen_t len = sizeof error;
    if (!connected || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      ::close(fd);
      return -1;
    }
  }
  // The pump works with blocking sockets.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  no_delay(fd);
  return fd;
}

}  // namespace

struct Relay::Impl {
  // How long a client that goes on sending after the server's end is read (and ignored) before its
  // connection is closed anyway.
  static constexpr std::chrono::milliseconds kLinger{2000};
  // The pause before accepting again after running out of descriptors.
  static constexpr std::chrono::milliseconds kAcceptRetry{100};

  struct Connection {
    int client = -1;  // the accepted socket
    int server = -1;  // the relay's own connection to the server
    int server_leg_port = -1;
    bool done = false;  // both sockets closed; the thread is ending
    std::thread thread;
  };

  int listener = -1;
  int wake = -1;  // an eventfd made readable once, at stop; every wait watches it
  int server_port = 0;
  int port = 0;
  std::atomic<std::size_t> accepted{0};
  std::thread acceptor;

  std::mutex mu;  // guards `connections`, their sockets' lifetimes and `stopping`
  std::list<Connection> connections;
  bool stopping = false;
  bool stopped = false;

  void accept_loop();
  void pump(Connection& c);
  void copy_request(Connection& c);
  bool copy_reply(Connection& c);
  void reap();
};

void Relay::Impl::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // Out of descriptors or memory, the connection stays queued and the listener readable: wait a while
      // (or for stop) before the next try instead of spinning. Anything else (gone already, a signal):
      // back to the wait.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        pollfd stop_fd{wake, POLLIN, 0};
        if (::poll(&stop_fd, 1, static_cast<int>(kAcceptRetry.count())) > 0) return;
      }
      continue;
    }
    accepted.fetch_add(1);
    reap();
    const int server = connect_loopback(server_port, wake);
    if (server < 0) {
      ::close(client);
      continue;
    }
    no_delay(client);
    std::lock_guard lock(mu);
    if (stopping) {
      ::close(client);
      ::close(server);
      return;
    }
    Connection& c = connections.emplace_back();
    c.client = client;
    c.server = server;
    c.server_leg_port = local_port(server);
    c.thread = std::thread([this, &c] { pump(c); });
  }
}

// Copies bytes both ways, one thread per direction (so neither waits on the other however full the buffers),
// until the server ends the connection, the client fails or the relay stops. The client's end of sending
// is passed on, so a client that half-closes still gets its reply.
void Relay::Impl::pump(Connection& c) {
  std::mutex up_mu;
  std::condition_variable up_ended;
  bool up_done = false;
  std::thread up([&] {
    copy_request(c);
    std::lock_guard lock(up_mu);
    up_done = true;
    up_ended.notify_all();
  });
  if (copy_reply(c)) {
    // The server has ended: so does the reply. What the client still sends is read and dropped for a
    // while, since closing a socket with unread bytes resets the connection (and may throw away the reply
    // the client has not read yet).
    ::shutdown(c.client, SHUT_WR);
    std::unique_lock lock(up_mu);
    if (!up_ended.wait_for(lock, kLinger, [&] { return up_done; })) ::shutdown(c.client, SHUT_RD);
  } else {
    ::shutdown(c.client, SHUT_RDWR);
    ::shutdown(c.server, SHUT_RDWR);
  }
  up.join();
  // Closed under the lock, so `drop` and `stop` never shut down a descriptor after it was closed (and
  // perhaps reused by someone else).
  std::lock_guard lock(mu);
  ::close(c.client);
  ::close(c.server);
  c.client = c.server = -1;
  c.done = true;
}

// Client to server, until the client ends its sending or fails, or the relay stops. A server that stops
// taking the request (it answered early and closed) still has its reply delivered: the rest of the request
// is read and thrown away meanwhile.
void Relay::Impl::copy_request(Connection& c) {
  std::vector<char> buffer(64 * 1024);
  bool server_taking = true;
  for (;;) {
    pollfd fds[2] = {{c.client, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::recv(c.client, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      if (server_taking && !send_all(c.server, buffer.data(), static_cast<std::size_t>(n)))
        server_taking = false;
    } else if (n == 0) {
      if (server_taking) ::shutdown(c.server, SHUT_WR);
      return;
    } else if (errno != EINTR && errno != EAGAIN) {
      // The client is gone: nobody is left to take the reply.
      ::shutdown(c.server, SHUT_RDWR);
      return;
    }
  }
}

// Server to client; true when the server ended the connection, false when the client failed or the relay
// stops.
bool Relay::Impl::copy_reply(Connection& c) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    pollfd fds[2] = {{c.server, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    const ssize_t n = ::recv(c.server, buffer.data(), buffer.size(), 0);
    if (n > 0) {
      if (!send_all(c.client, buffer.data(), static_cast<std::size_t>(n))) return false;
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      return true;
    }
  }
}

void Relay::Impl::reap() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu);
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->done) {
        finished.push_back(std::move(it->thread));
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) t.join();
}

std::unique_ptr<Relay> Relay::listen(const std::string& host, int port, int server_port) {
  auto impl = std::make_unique<Impl>();
  impl->server_port = server_port;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return nullptr;
  // Non-blocking: a connection gone between the wait and the accept must not block the acceptor.
  impl->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (impl->listener < 0) return nullptr;
  const int on = 1;
  setsockopt(impl->listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(impl->listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(impl->listener, SOMAXCONN) != 0) {
    ::close(impl->listener);
    return nullptr;
  }
  impl->port = local_port(impl->listener);
  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) {
    ::close(impl->listener);
    return nullptr;
  }
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<Relay>(new Relay(std::move(impl)));
}

Relay::Relay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Relay::~Relay() {
  stop();
}

int Relay::port() const {
  return impl_->port;
}

std::size_t Relay::accepted() const {
  return impl_->accepted.load();
}

bool Relay::drop(int server_leg_port) {
  std::lock_guard lock(impl_->mu);
  for (auto& c : impl_->connections) {
    if (!c.done && c.server_leg_port == server_leg_port) {
      ::shutdown(c.client, SHUT_RDWR);
      ::shutdown(c.server, SHUT_RDWR);
      return true;
    }
  }
  return false;
}

void Relay::stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    impl_->stopping = true;
    // Also unblocks a pump stuck writing to a peer that no longer reads.
    for (auto& c : impl_->connections) {
      if (c.done) continue;
      ::shutdown(c.client, SHUT_RDWR);
      ::shutdown(c.server, SHUT_RDWR);
    }
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(impl_->wake, &one, sizeof one);
  impl_->acceptor.join();
  // No connection is added once the acceptor has ended. The list is taken out under the lock because the
  // server's handlers may still be walking it in `drop`; its entries stay where they are, so the pumps
  // finish on them.
  std::list<Impl::Connection> connections;
  {
    std::lock_guard lock(impl_->mu);
    connections.swap(impl_->connections);
  }
  for (auto& c : connections) c.thread.join();
  ::close(impl_->listener);
  ::close(impl_->wake);
}

}  // namespace sorvin::fake
