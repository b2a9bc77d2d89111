// A listening socket on 127.0.0.1, at a port the system picks, for a test server that takes one connection.
#pragma once

#include <cstdint>

namespace sorvin::test {

class LoopbackListener {
 public:
  // A test failure when no socket can be opened; port() is then 0.
  LoopbackListener();
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::uint16_t port() const { return port_; }
  // The next connection (its socket, the caller's to close), or -1 once wake() was called.
  int accept_one();
  // Ends an accept_one still waiting.
  void wake();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace sorvin::test
