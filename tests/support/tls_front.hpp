// An https server on loopback for tests: a throwaway certificate for 127.0.0.1 made at start (its own
// authority, written to a file a test's HTTP client trusts), TLS ended here, and the bytes of each connection
// passed on to a plain http server on loopback (the fake backend), as a hosted backend's front would.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sorvin::test {

class TlsFront {
 public:
  // Serving at once; nullptr (with a test failure) when the certificate or the socket cannot be made. The
  // certificate goes to `dir`.
  static std::unique_ptr<TlsFront> start(std::uint16_t backend_port, const std::filesystem::path& dir);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::string url() const;  // "https://127.0.0.1:<port>"
  // The certificate as a PEM file: the one authority a client must trust to reach this server.
  const std::filesystem::path& authority_file() const { return authority_; }

 private:
  struct Tls;
  TlsFront() = default;
  void accept_loop();
  void serve(int client);

  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t backend_port_ = 0;
  std::filesystem::path authority_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace sorvin::test
