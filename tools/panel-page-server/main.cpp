// panel-page-server: serves the embedded panel page on 127.0.0.1 for the page tests.
//
// Prints "listening on http://127.0.0.1:<port>" once it accepts connections, and stops when its standard
// input closes, so it never outlives the test run that started it.
#include <httplib.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "app/app_context.hpp"
#include "shell/assets.hpp"

int main() {
  const sorvin::shell::AssetTable table = sorvin::shell::embedded_panel_assets();
  const sorvin::shell::ServePolicy policy{sorvin::content_security_policy(),
                                          std::string(sorvin::shell::kAppOrigin)};

  httplib::Server server;
  server.Get(".*", [&](const httplib::Request& request, httplib::Response& response) {
    // The raw target, as the webview hands the request path to the lookup (still percent-encoded).
    const sorvin::shell::AssetResponse answer = sorvin::shell::serve(table, request.target, policy);
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    response.set_header("Cache-Control", "no-store");
    response.set_content(answer.body, answer.content_type);
  });

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "panel-page-server: could not listen on 127.0.0.1\n";
    return 1;
  }
  std::thread stop_on_eof([&server] {
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    server.stop();
  });
  std::cout << "listening on http://127.0.0.1:" << port << std::endl;
  const bool ok = server.listen_after_bind();
  stop_on_eof.join();
  return ok ? 0 : 1;
}
