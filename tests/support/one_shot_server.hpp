// One HTTP exchange on loopback that allocates nothing while it serves: the request is read into the stack
// and the reply was written before the test arms its freed-memory probe, so any freed copy of a secret the
// probe finds is the worker's.
//
//   OneShotServer server(OneShotServer::json_reply(body));
//   client.set_base_url(server.url());
#pragma once

#include <string>
#include <string_view>
#include <thread>

#include "support/loopback_listener.hpp"

namespace sorvin::test {

class OneShotServer {
 public:
  // `reply` is sent whole, as it is, once the request (headers and Content-Length's body) has arrived.
  explicit OneShotServer(std::string reply);
  ~OneShotServer();
  OneShotServer(const OneShotServer&) = delete;
  OneShotServer& operator=(const OneShotServer&) = delete;

  // A "200 OK" reply carrying `body` as JSON, its length given, the connection closed after it.
  static std::string json_reply(std::string_view body);

  std::string url() const;

 private:
  void serve();

  std::string reply_;
  LoopbackListener listener_;
  std::thread thread_;
};

}  // namespace sorvin::test
