/*
 * Opens a loopback socket that one thread can block on in accept_one while another ends that wait
 * through wake().
 */
#include "support/loopback_listener.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sorvin::test {

LoopbackListener::LoopbackListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address still has port 0 at bind, which lets the system choose; getsockname then
  // overwrites it with the chosen port.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 1) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "no loopback listener";
    return;
  }
  port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
  if (fd_ >= 0) ::close(fd_);
}

int LoopbackListener::accept_one() {
  return fd_ < 0 ? -1 : ::accept(fd_, nullptr, nullptr);
}

void LoopbackListener::wake() {
  // Shuts down without closing, so the descriptor number cannot be reused while a thread is still
  // in accept.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace sorvin::test
