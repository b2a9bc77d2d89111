#include "api/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/lock_check.hpp"
#include "common/secret.hpp"

namespace sorvin {
namespace {

// libcurl's own blocks hold what goes over the wire: the header list and the request built from it (keys,
// the device token) with a small body appended, the receive buffer with the reply (a token). No option keeps
// a secret out of them, so every block libcurl frees is overwritten first, and one realloc would move is
// moved by hand.
void curl_wiping_free(void* block) {
  if (block == nullptr) return;
  OPENSSL_cleanse(block, malloc_usable_size(block));
  std::free(block);
}

void* curl_wiping_realloc(void* block, std::size_t size) {
  if (block == nullptr) return std::malloc(size);
  const std::size_t old_size = malloc_usable_size(block);
  if (size == 0) {
    curl_wiping_free(block);
    return nullptr;
  }
  if (size <= old_size) return block;
  void* bigger = std::malloc(size);
  if (bigger == nullptr) return nullptr;  // the old block stays the caller's, as with realloc
  std::memcpy(bigger, block, old_size);
  curl_wiping_free(block);
  return bigger;
}

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // libcurl sets OpenSSL up in its own set-up whatever the flags or the URL. Reading OpenSSL's
    // configuration and its error texts is what costs (a megabyte of library pages); plain http to the local
    // backend needs neither, so they are kept out here (OpenSSL does each part once; this call comes first)
    // and the configuration is read before the first https transfer instead. No error text of OpenSSL's
    // reaches us: a failed transfer is known by its libcurl code.
    OPENSSL_init_ssl(
        OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_LOAD_SSL_STRINGS,
        nullptr);
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, &::malloc, &curl_wiping_free, &curl_wiping_realloc, &::strdup,
                         &::calloc);
  });
}

// What OpenSSL's own set-up reads when let: the file OPENSSL_CONF names, or the system's, if there is one.
void tls_config_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    CONF_modules_load_file(
        nullptr, nullptr,
        CONF_MFLAGS_DEFAULT_SECTION | CONF_MFLAGS_IGNORE_MISSING_FILE | CONF_MFLAGS_IGNORE_RETURN_CODES);
  });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // Token characters only: a colon, a space or a control character would change what is sent.
    if (c <= 32 || c >= 127 || c == ':' || c == ';') return false;
  }
  return true;
}

struct BodySink {
  std::string* out;
  std::size_t max;
  bool secret = false;
  bool over = false;
  const std::function<bool(std::string_view)>* stream = nullptr;
  std::size_t streamed = 0;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (n > sink->max - (sink->stream != nullptr ? sink->streamed : sink->out->size())) {
    sink->over = true;
    return 0;  // makes libcurl abort the transfer
  }
  if (sink->stream != nullptr) {
    if (!(*sink->stream)(std::string_view(data, n))) return 0;
    sink->streamed += n;
    return n;
  }
  std::string& out = *sink->out;
  if (sink->secret && out.size() + n > out.capacity()) {
    // Moved by hand into a bigger buffer, and the old one wiped: a plain append would free it as it is.
    std::string bigger;
    bigger.reserve(std::max(out.size() + n, 2 * out.capacity()));
    bigger.append(out);
    wipe(out);
    out = std::move(bigger);
  }
  out.append(data, n);
  return n;
}

// Called as the request is about to go out on a connection. libcurl sends a request again, on a fresh
// connection, when the kept one it went out on turns out closed before any reply came: that second sending
// is refused, and the request fails as if its connection had broken.
int refuse_second_sending(void* sendings, char*, char*, int, int) {
  return ++*static_cast<int*>(sendings) > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
};

struct CurlPart {
  char* p = nullptr;
  ~CurlPart() { curl_free(p); }
};

// A thread's own multi handle, kept for its life: libcurl keeps the trusted authorities it read for an https
// handshake there, so a loop that asks the backend every few seconds reads and parses the system's bundle
// once, not on every request. It keeps the connection of the thread's last poll, for its next one.
struct KeptMulti {
  CURLM* h = curl_multi_init();
  ~KeptMulti() {
    if (h != nullptr) curl_multi_cleanup(h);
  }
};

// Runs one transfer to its end. The easy interface's own loop wakes every second while it waits on the
// socket (a long poll would wake 25 times for nothing); this one sleeps until the socket is ready or the
// transfer's own deadline comes, whichever is first.
CURLcode transfer(CURL* curl, std::chrono::milliseconds request_timeout) {
  thread_local KeptMulti kept;
  CURLM* multi = kept.h;
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
  // The cap only matters when libcurl sets no timer of its own, which it always does with a time-out set.
  const int longest = static_cast<int>(std::clamp<std::int64_t>(request_timeout.count(), 1, 60'000));
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
        result = message->data.result;
        done = true;
      }
    }
    if (done) break;
    if (running == 0) {
      result = CURLE_RECV_ERROR;  // not expected: no transfer left and no result for ours
      break;
    }
    if (curl_multi_poll(multi, nullptr, 0, longest, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  curl_multi_remove_handle(multi, curl);
  return result;
}

}  // namespace

HttpRequest::~HttpRequest() {
  for (auto& h : headers) wipe(h.value);
}

std::string_view transport_error_kind(TransportKind kind) {
  switch (kind) {
    case TransportKind::Timeout:
      return "timeout";
    case TransportKind::Connect:
      return "connect";
    case TransportKind::Certificate:
      return "certificate";
    case TransportKind::Decode:
      return "decode";
    case TransportKind::TooLarge:
      return "too large";
    case TransportKind::Other:
      break;
  }
  return "other";
}

TransportKind classify_curl_error(int curl_code) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransportKind::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PROXY:
      return TransportKind::Connect;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return TransportKind::Certificate;
    case CURLE_BAD_CONTENT_ENCODING:
      return TransportKind::Decode;
    default:
      return TransportKind::Other;
  }
}

namespace {
thread_local std::string last_failure;
}  // namespace

std::string last_transfer_failure() {
  return last_failure;
}

bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

bool is_loopback_host(std::string_view host) {
  if (lower(host) == "localhost") return true;
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

namespace {

bool allowed(std::string_view url, bool& https) {
  global_init_once();
  CurlUrl u;
  if (u.h == nullptr) return false;
  const std::string text(url);
  if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  CurlPart scheme, host;
  if (curl_url_get(u.h, CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK) return false;
  if (curl_url_get(u.h, CURLUPART_HOST, &host.p, 0) != CURLUE_OK) return false;
  const std::string s = lower(scheme.p);
  https = s == "https";
  if (https) return true;
  // Plain http would carry the keys and tokens in clear; only the local stand-in backend may use it.
  return s == "http" && is_loopback_host(host.p);
}

}  // namespace

bool url_allowed(std::string_view url) {
  bool https = false;
  return allowed(url, https);
}

// DNS answers and TLS sessions are shared between requests; connections are not: a thread's polls keep
// theirs in its multi handle.
struct HttpClient::Share {
  CURLSH* sh = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Share() {
    sh = curl_share_init();
    if (sh == nullptr) return;
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() {
    if (sh != nullptr) curl_share_cleanup(sh);
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

HttpClient::HttpClient(const Timings& timings, Sleeper sleeper, std::string authorities)
    : connect_timeout_(timings.api_connect_timeout),
      request_timeout_(timings.api_request_timeout),
      user_agent_(std::string("SorvinWorker/") + SORVIN_APP_VERSION),
      sleeper_(std::move(sleeper)),
      authorities_(std::move(authorities)) {}

const HttpClient::Share& HttpClient::share() const {
  // libcurl's global set-up starts the TLS library (its configuration, providers and random generator:
  // megabytes of library pages touched). It is made for the first transfer, so a worker that never talks to
  // the backend (unpaired, idle) never pays for it.
  std::call_once(share_once_, [this] {
    global_init_once();
    share_ = std::make_unique<Share>();
  });
  return *share_;
}

HttpClient::~HttpClient() = default;

bool HttpClient::backoff_wait(std::chrono::milliseconds d) const {
  if (sleeper_) return sleeper_(d);
  std::this_thread::sleep_for(d);
  return true;
}

std::expected<HttpReply, TransportKind> HttpClient::perform(const HttpRequest& request) const {
  lock_check::assert_not_holding_state("backend request");
  bool https = false;
  if (!allowed(request.url, https)) return std::unexpected(TransportKind::Other);
  if (https) tls_config_once();
  if (request.method != "POST" && request.method != "PUT" && request.method != "GET") {
    return std::unexpected(TransportKind::Other);
  }

  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) {
    if (!valid_header_name(h.name) || !valid_header_value(h.value)) {
      curl_slist_free_all(headers);
      return std::unexpected(TransportKind::Other);
    }
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" would remove it).
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    curl_slist* next = curl_slist_append(headers, line.c_str());
    wipe(line);
    if (next == nullptr) {
      curl_slist_free_all(headers);
      return std::unexpected(TransportKind::Other);
    }
    headers = next;
  }
  // No "100-continue" round trip before large bodies.
  if (curl_slist* next = curl_slist_append(headers, "Expect:")) headers = next;

  const Share& shared = share();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    curl_slist_free_all(headers);
    return std::unexpected(TransportKind::Other);
  }

  HttpReply reply;
  BodySink sink{&reply.body, request.max_reply_bytes, request.secret_reply};
  if (request.body_sink) sink.stream = &request.body_sink;
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  // The bundle file alone, which libcurl keeps between transfers (a directory of authorities would make it
  // read the trust again for every handshake; the system keeps both with the same authorities).
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  if (!authorities_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, authorities_.c_str());
  // A poll goes on the connection the thread's last poll kept, and keeps its own; any other request is the
  // only one its connection ever carries.
  const long own_connection = request.keep_connection ? 0L : 1L;
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, own_connection);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, own_connection);
  int sendings = 0;
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &refuse_second_sending);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &sendings);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request_timeout_.count()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_reply_bytes));
  if (shared.sh != nullptr) curl_easy_setopt(curl, CURLOPT_SHARE, shared.sh);
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    if (request.method == "PUT") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // Never a null pointer: libcurl would then read the body from standard input.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
  }

  char failure_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, failure_text);
  CURLcode rc = transfer(curl, request_timeout_);
  if (rc == CURLE_ABORTED_BY_CALLBACK && sendings > 1) {
    rc = CURLE_RECV_ERROR;
    failure_text[0] = '\0';
  }
  if (rc != CURLE_OK) last_failure = failure_text[0] != '\0' ? failure_text : curl_easy_strerror(rc);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);

  if (status < 100 || status > 999) {
    if (rc == CURLE_OK) return std::unexpected(TransportKind::Other);
    return std::unexpected(classify_curl_error(rc));
  }
  reply.status = static_cast<std::uint16_t>(status);
  if (rc != CURLE_OK) {
    // Over the cap: a body that brought more, or a size declared in the headers that libcurl refused.
    const bool over_cap = sink.over || rc == CURLE_FILESIZE_EXCEEDED;
    reply.body_failure = over_cap ? TransportKind::TooLarge : classify_curl_error(rc);
  }
  return reply;
}

}  // namespace sorvin
