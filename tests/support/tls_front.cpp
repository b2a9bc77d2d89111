/*
 * Ends TLS on a loopback port and relays the plain bytes to and from a backend port on the same
 * host. `start` makes a key and certificate, writes the certificate out as PEM for clients to
 * trust, then listens and starts the accept thread, which gives each connection a thread of its
 * own. The accept and relay loops check `stopping_` between short polls, and the destructor sets
 * it before joining them.
 */
#include "support/tls_front.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

namespace sorvin::test {
namespace {

// How often the loops look at the stop flag while nothing happens.
constexpr int kPollMs = 20;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};

bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so the local extension is freed whether or not it was added.
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

// A self-signed certificate for the address 127.0.0.1, valid for a day.
std::unique_ptr<X509, X509Free> make_certificate(EVP_PKEY* key) {
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) return nullptr;
  // X.509 counts versions from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starts an hour in the past, so a slightly slow clock does not find the certificate not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  // Signing comes last because the signature covers the extensions. CA:TRUE lets a client use this
  // same certificate as its trust root, and the address is given as an IP alternative name, where
  // clients look for it.
  if (!add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_extension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1") ||
      X509_sign(cert.get(), key, EVP_sha256()) == 0) {
    return nullptr;
  }
  return cert;
}

// Gives a connected socket that the caller must close, or -1 with nothing left open.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct TlsFront::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

std::unique_ptr<TlsFront> TlsFront::start(std::uint16_t backend_port, const std::filesystem::path& dir) {
  std::unique_ptr<TlsFront> front(new TlsFront());
  front->backend_port_ = backend_port;
  front->authority_ = dir / "tls-front.pem";

  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  auto cert = key ? make_certificate(key.get()) : nullptr;
  if (!cert) {
    ADD_FAILURE() << "could not make the test certificate";
    return nullptr;
  }
  if (FILE* out = std::fopen(front->authority_.c_str(), "w")) {
    PEM_write_X509(out, cert.get());
    std::fclose(out);
  }
  front->tls_ = std::make_unique<Tls>();
  front->tls_->ctx = SSL_CTX_new(TLS_server_method());
  // The context takes its own references to the certificate and key, so the local owners may free
  // theirs when `start` returns.
  if (front->tls_->ctx == nullptr || SSL_CTX_use_certificate(front->tls_->ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(front->tls_->ctx, key.get()) != 1) {
    ADD_FAILURE() << "could not set up the test TLS server";
    return nullptr;
  }

  front->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in `addr` is zero, so bind picks a free one and getsockname reads back which it was.
  if (front->listen_fd_ < 0 ||
      ::bind(front->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(front->listen_fd_, 16) != 0 ||
      ::getsockname(front->listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "could not listen on loopback";
    return nullptr;
  }
  front->port_ = ntohs(addr.sin_port);
  // Started last, once the fields the loop reads are set. The raw pointer stays good when the
  // unique_ptr is returned, since the object itself does not move.
  front->acceptor_ = std::thread([raw = front.get()] { raw->accept_loop(); });
  return front;
}

TlsFront::~TlsFront() {
  stopping_ = true;
  // There is no thread to join when `start` gave up early. Joining the acceptor first means no
  // connection can be added after the swap below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  for (std::thread& t : connections) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string TlsFront::url() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

void TlsFront::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to look at the stop flag, so accept4 is called
    // only when the socket reports something.
    if (::poll(&p, 1, kPollMs) != 1) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, client] { serve(client); });
  }
}

void TlsFront::serve(int client) {
  SSL* ssl = SSL_new(tls_->ctx);
  const int backend = connect_loopback(backend_port_);
  // A client that does not trust the certificate ends the handshake here; nothing reaches the backend.
  if (ssl != nullptr && backend >= 0 && SSL_set_fd(ssl, client) == 1 && SSL_accept(ssl) == 1) {
    char buffer[16 * 1024];
    bool open = true;
    while (open && !stopping_) {
      pollfd p[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
      // Bytes already decrypted inside the SSL object do not show up in poll, so pending data
      // skips the wait. `revents` then stays zero, and only the client side is served in that
      // round.
      if (SSL_pending(ssl) == 0 && ::poll(p, 2, kPollMs) <= 0) continue;
      if (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        // End of stream, an error or a short write ends the relay. MSG_NOSIGNAL makes a closed
        // backend return an error instead of raising SIGPIPE.
        open = n > 0 && ::send(backend, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
      }
      if (open && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        const ssize_t n = ::recv(backend, buffer, sizeof buffer, 0);
        open = n > 0 && SSL_write(ssl, buffer, static_cast<int>(n)) == n;
      }
    }
    SSL_shutdown(ssl);
  }
  ERR_clear_error();
  // SSL_set_fd leaves the socket with the caller, so freeing the SSL object does not close
  // `client`; it is closed separately below. A null `ssl` is accepted here.
  SSL_free(ssl);
  if (backend >= 0) ::close(backend);
  ::close(client);
}

}  // namespace sorvin::test
