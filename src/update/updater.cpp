#include "update/updater.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/json.hpp"
#include "common/time.hpp"
#include "update/minisign.hpp"
#include "update/version.hpp"

namespace sorvin {
namespace {

std::string errno_text(int err) {
  return std::system_category().message(err);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::filesystem::path staged_path(const std::filesystem::path& program) {
  return program.parent_path() / ("." + program.filename().string() + ".update");
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> stage(const std::filesystem::path& staged, std::string_view bytes) {
  ::unlink(staged.c_str());  // a leftover of an interrupted install
  Fd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700));
  if (fd.get() < 0) return std::unexpected("cannot write beside the program: " + errno_text(errno));
  auto fail = [&](std::string what) {
    ::unlink(staged.c_str());
    return std::unexpected(std::move(what));
  };
  if (auto w = write_all(fd.get(), bytes); !w) return fail("cannot write the new program: " + w.error());
  if (::fchmod(fd.get(), 0755) != 0)
    return fail("cannot make the new program executable: " + errno_text(errno));
  if (::fsync(fd.get()) != 0) return fail("cannot flush the new program: " + errno_text(errno));
  if (::close(fd.release()) != 0) return fail("cannot close the new program: " + errno_text(errno));
  return {};
}

void sync_folder(const std::filesystem::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) (void)::fsync(fd.get());
}

std::expected<HttpReply, std::string> fetch(const HttpClient& http, const std::string& url, std::size_t cap,
                                            std::string_view what) {
  if (!url_allowed(url)) return std::unexpected(fmt::format("the {} address is not https", what));
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.max_reply_bytes = cap;
  auto reply = http.perform(request);
  if (!reply)
    return std::unexpected(
        fmt::format("the {} could not be fetched ({})", what, transport_error_kind(reply.error())));
  // Redirects are never followed: a feed or package that moved is refused like any other answer.
  if (reply->status != 200)
    return std::unexpected(fmt::format("the {} answered HTTP {}", what, reply->status));
  if (reply->body_failure) {
    return std::unexpected(fmt::format("the {} did not arrive whole or is bigger than {} bytes", what, cap));
  }
  return std::move(*reply);
}

}  // namespace

std::string_view platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text, std::string_view platform) {
  auto json = parse_json(text);
  if (!json) return std::unexpected("the manifest is not JSON: " + json.error().message);
  Fields f(*json, "manifest");
  Manifest m;
  m.version = f.str("version");
  m.notes = f.opt_str("notes");
  const auto pub_date = f.opt_str("pub_date");
  const Json& platforms = f.object("platforms");
  if (auto done = f.finish(); !done) return std::unexpected(done.error().message);
  if (!parse_semver(m.version)) return std::unexpected("the manifest's version is not a semantic version");
  if (pub_date && !parse_rfc3339(*pub_date)) return std::unexpected("the manifest's pub_date is not a time");
  const auto entry = platforms.find(std::string(platform));
  if (entry == platforms.end())
    return std::unexpected(fmt::format("the manifest has no package for {}", platform));
  Fields p(*entry, "platform");
  m.package_url = p.str("url");
  const std::string signature = p.str("signature");
  if (auto done = p.finish(); !done) return std::unexpected(done.error().message);
  const auto decoded = base64_decode_strict(signature);
  if (!decoded) return std::unexpected("the package signature is not base64");
  m.signature.assign(decoded->begin(), decoded->end());
  if (!url_allowed(m.package_url)) return std::unexpected("the package address is not https");
  return m;
}

std::expected<Updater, std::string> Updater::build(UpdaterSetup setup, const Timings& timings) {
  if (setup.settings.pubkey.empty())
    return std::unexpected("this build has no release key, so it never updates");
  if (auto key = parse_minisign_key_base64(setup.settings.pubkey); !key)
    return std::unexpected(
        "the updater is off: the build's release key is not a valid minisign public key (" + key.error() +
        ")");
  if (setup.settings.endpoints.empty()) return std::unexpected("this build names no release feed");
  if (setup.program.empty()) return std::unexpected("the program's own file is unknown");
  if (!parse_semver(setup.current_version))
    return std::unexpected("the running version is not a semantic version");
  return Updater(std::move(setup), std::make_shared<HttpClient>(timings));
}

std::expected<std::optional<PendingUpdate>, std::string> Updater::check() const {
  std::string failure = "no feed answered";
  for (const std::string& endpoint : setup_.settings.endpoints) {
    auto reply = fetch(*http_, endpoint, kMaxManifestBytes, "release feed");
    if (!reply) {
      failure = reply.error();
      continue;
    }
    auto manifest = parse_manifest(reply->body, platform_key());
    if (!manifest) return std::unexpected(manifest.error());
    if (compare_semver(*parse_semver(manifest->version), *parse_semver(setup_.current_version)) <= 0)
      return std::optional<PendingUpdate>{};
    PendingUpdate update;
    update.version = std::move(manifest->version);
    update.notes = manifest->notes.value_or("");
    update.package_url = std::move(manifest->package_url);
    update.signature = std::move(manifest->signature);
    update.public_key = setup_.settings.pubkey;
    update.program = setup_.program;
    update.max_package_bytes = setup_.max_package_bytes;
    return update;
  }
  return std::unexpected(failure);
}

std::filesystem::path previous_program_path(const std::filesystem::path& program) {
  std::filesystem::path old = program;
  old += ".old";
  return old;
}

std::expected<void, std::string> replace_program(const std::filesystem::path& program, std::string_view bytes,
                                                 const ReplaceHook& hook) {
  auto step = [&](ReplaceStep s) {
    if (hook) hook(s);
  };
  const auto staged = staged_path(program);
  if (auto s = stage(staged, bytes); !s) return s;
  step(ReplaceStep::staged);

  // The running program stays reachable under its previous name until the new one has started.
  const auto old = previous_program_path(program);
  if (::unlink(old.c_str()) != 0 && errno != ENOENT) {
    const int err = errno;
    ::unlink(staged.c_str());
    return std::unexpected("cannot clear the previous program's place: " + errno_text(err));
  }
  if (::link(program.c_str(), old.c_str()) != 0) {
    const int err = errno;
    ::unlink(staged.c_str());
    return std::unexpected("cannot keep the current program: " + errno_text(err));
  }
  step(ReplaceStep::old_kept);

  if (::rename(staged.c_str(), program.c_str()) != 0) {
    const int err = errno;
    ::unlink(staged.c_str());
    return std::unexpected("cannot put the new program in place: " + errno_text(err));
  }
  sync_folder(program.parent_path());
  step(ReplaceStep::replaced);
  return {};
}

void remove_previous_program(const std::filesystem::path& program) {
  if (program.empty()) return;
  ::unlink(previous_program_path(program).c_str());
  ::unlink(staged_path(program).c_str());
}

std::string_view package_file_name(std::string_view url) {
  const std::size_t end = url.find_first_of("?#");
  if (end != std::string_view::npos) url = url.substr(0, end);
  const std::size_t slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

std::expected<void, std::string> check_release_comment(std::string_view comment, std::string_view version,
                                                       std::string_view file) {
  std::optional<std::string_view> signed_version;
  std::optional<std::string_view> signed_file;
  while (!comment.empty()) {
    const std::size_t start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    const std::size_t end = std::min(comment.find_first_of(" \t"), comment.size());
    const std::string_view word = comment.substr(0, end);
    comment.remove_prefix(end);
    for (auto [prefix, slot] : {std::pair{std::string_view("version:"), &signed_version},
                                std::pair{std::string_view("file:"), &signed_file}}) {
      if (!word.starts_with(prefix)) continue;
      // Two values for one name would let a reader pick either: refused.
      if (slot->has_value()) return std::unexpected(fmt::format("the signature names its {} twice", prefix));
      *slot = word.substr(prefix.size());
    }
  }
  if (!signed_version) return std::unexpected("the signature does not name the release's version");
  if (*signed_version != version)
    return std::unexpected(fmt::format("the signature is for version {}, not {}", *signed_version, version));
  if (!signed_file) return std::unexpected("the signature does not name the release's file");
  if (*signed_file != file)
    return std::unexpected(fmt::format("the signature is for the file {}, not {}", *signed_file, file));
  return {};
}

std::expected<void, std::string> download_and_install(const PendingUpdate& update, const Timings& timings,
                                                      const ReplaceHook& hook) {
  // An offer is only ever for a newer version; this holds whatever produced the offer.
  const auto offered = parse_semver(update.version);
  if (!offered) return std::unexpected("the release's version is not a semantic version");
  if (compare_semver(*offered, *parse_semver(kRunningVersion)) <= 0)
    return std::unexpected(
        fmt::format("the release {} is not newer than the running {}", update.version, kRunningVersion));
  const auto key = parse_minisign_key_base64(update.public_key);
  if (!key) return std::unexpected(key.error());
  Timings download = timings;
  download.api_request_timeout = timings.update_download_timeout;
  const HttpClient http(download);
  auto reply = fetch(http, update.package_url, static_cast<std::size_t>(update.max_package_bytes), "package");
  if (!reply) return std::unexpected(reply.error());
  auto comment = verify_minisign(*key, update.signature, reply->body);
  if (!comment) return std::unexpected(comment.error());
  // The manifest itself is not signed: only the signed comment says which release these bytes are, so a
  // genuine old package offered under a new version number is refused here.
  if (auto named = check_release_comment(*comment, update.version, package_file_name(update.package_url));
      !named)
    return std::unexpected(named.error());
  return replace_program(update.program, reply->body, hook);
}

}  // namespace sorvin
