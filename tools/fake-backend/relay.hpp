// The fake backend's front door: it accepts the clients' connections on its own listening socket and relays
// each one, byte for byte, to the HTTP server on an internal loopback port. The HTTP library gives a request
// handler no handle on its connection, but the relay owns both sockets of every connection, so a handler
// can drop its own connection (`drop`) without looking at any descriptor it does not own.
//
//   auto relay = Relay::listen("127.0.0.1", 0, server_port);   // nullptr when binding fails
//   relay->drop(request.remote_port);   // the server saw the relay's leg: its local port names it
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace sorvin::fake {

class Relay {
 public:
  // Binds `host`:`port` (0: a free port) and starts accepting; connections are relayed to
  // 127.0.0.1:`server_port`.
  static std::unique_ptr<Relay> listen(const std::string& host, int port, int server_port);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int port() const;
  // Connections accepted so far.
  std::size_t accepted() const;

  // Shuts down both legs of the connection whose leg to the server has local port `server_leg_port`, before
  // the server has written a byte of its reply; the client sees the connection close. False when no such
  // connection is open.
  bool drop(int server_leg_port);

  // Stops accepting, ends every connection and joins every thread; the destructor calls it.
  void stop();

  struct Impl;

 private:
  explicit Relay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvin::fake
