/*
 * Serves one canned HTTP reply from a background thread, using a stack buffer for the request.
 */
#include "support/one_shot_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

namespace sorvin::test {

OneShotServer::OneShotServer(std::string reply) : reply_(std::move(reply)) {
  // Started in the body, when the listener and reply that serve() uses are already built.
  thread_ = std::thread([this] { serve(); });
}

OneShotServer::~OneShotServer() {
  listener_.wake();  // the request never came
  thread_.join();
}

std::string OneShotServer::json_reply(std::string_view body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string OneShotServer::url() const {
  return "http://127.0.0.1:" + std::to_string(listener_.port());
}

void OneShotServer::serve() {
  const int conn = listener_.accept_one();
  if (conn < 0) return;
  char buf[16384];
  std::size_t have = 0;
  // Headers, then as many body bytes as Content-Length says.
  for (;;) {
    // One byte is kept back for the terminator. When the buffer is full the length asked for is 0,
    // recv returns 0 and the loop ends.
    const ssize_t n = ::recv(conn, buf + have, sizeof buf - 1 - have, 0);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    buf[have] = '\0';
    const char* end = std::strstr(buf, "\r\n\r\n");
    if (end == nullptr) continue;
    const char* length = strcasestr(buf, "content-length:");
    const std::size_t body = length != nullptr ? std::strtoul(length + 15, nullptr, 10) : 0;
    // The 4 covers the blank line: with headers of 100 bytes including it and a Content-Length of
    // 20, reading stops at 120.
    if (have >= static_cast<std::size_t>(end + 4 - buf) + body) break;
  }
  (void)::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
  ::close(conn);
}

}  // namespace sorvin::test
