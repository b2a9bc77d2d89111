/*
 * Asks the release feeds for a newer version, turns the answer into an offer, and installs an
 * offer by replacing the program's file. The offer carries the address, signature, key, target
 * path and size cap, so installing needs no Updater. The package is streamed into a staged file
 * beside the program, verified there against its signature and signed comment, made executable,
 * and only then renamed over the program. replace_program shares the last steps for bytes already
 * in memory. Failures come back as text, and a step that fails once the staged file exists removes
 * that file.
 */
#include "update/updater.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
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

// Takes the number instead of reading errno, so a caller can save it before a clean-up call
// overwrites it.
std::string errno_text(int err) {
  return std::system_category().message(err);
}

// Owns one descriptor and closes it once; -1 means it holds none.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  // The source is left with -1, so its destructor closes nothing; open_staged needs this move to
  // hand its Fd out inside the expected.
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives the descriptor up without closing it, for finish_staged, which has to see the result of
  // close itself.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// In the program's own folder, because rename replaces a file in one step only within one file
// system. A program "bin/app" is staged as "bin/.app.update".
std::filesystem::path staged_path(const std::filesystem::path& program) {
  return program.parent_path() / ("." + program.filename().string() + ".update");
}

// write may take fewer bytes than asked, so the loop goes on with the rest, and a call interrupted
// by a signal is repeated. After any other error the file holds a part of the bytes; the caller
// has to remove it.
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

// A fresh staged file, not executable: the bytes it takes are unverified until `finish_staged`.
std::expected<Fd, std::string> open_staged(const std::filesystem::path& staged) {
  ::unlink(staged.c_str());  // a leftover of an interrupted install
  // O_EXCL makes the open fail if the name has come back since the unlink, so bytes go only into a
  // file created here. Reading is needed as well as writing: download_and_install maps the file
  // through this same descriptor.
  Fd fd(::open(staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return std::unexpected("cannot write beside the program: " + errno_text(errno));
  return fd;
}

// Makes the staged file an executable program, whole on disk.
std::expected<void, std::string> finish_staged(Fd& fd) {
  // The mode given at creation is narrowed by the umask; fchmod sets exactly 0755.
  if (::fchmod(fd.get(), 0755) != 0)
    return std::unexpected("cannot make the new program executable: " + errno_text(errno));
  // Has to come before the rename: otherwise a power loss could leave the program's name on a file
  // whose bytes never reached the disk.
  if (::fsync(fd.get()) != 0) return std::unexpected("cannot flush the new program: " + errno_text(errno));
  // Released first, so the Fd's destructor does not close the same number again, even when close
  // reports an error. The Fd is empty from here on.
  if (::close(fd.release()) != 0)
    return std::unexpected("cannot close the new program: " + errno_text(errno));
  return {};
}

// Each step runs only while `done` still holds success, so one unlink at the end covers a failed
// write and a failed finish alike.
std::expected<void, std::string> stage(const std::filesystem::path& staged, std::string_view bytes) {
  auto fd = open_staged(staged);
  if (!fd) return std::unexpected(fd.error());
  std::expected<void, std::string> done = write_all(fd->get(), bytes);
  if (!done) done = std::unexpected("cannot write the new program: " + done.error());
  if (done) done = finish_staged(*fd);
  if (!done) ::unlink(staged.c_str());
  return done;
}

// The staged file's bytes, mapped read-only (the page cache holds them, not the heap).
class MappedFile {
 public:
  static std::expected<MappedFile, std::string> map(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected("cannot read the new program: " + errno_text(errno));
    MappedFile out;
    out.size_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of 0, so an empty file gets no mapping and bytes() returns an empty
    // view.
    if (out.size_ == 0) return out;
    void* at = ::mmap(nullptr, out.size_, PROT_READ, MAP_PRIVATE, fd, 0);
    // MAP_FAILED is not null, so it is tested before being stored; the destructor treats any
    // address other than null as a mapping to undo.
    if (at == MAP_FAILED) return std::unexpected("cannot read the new program: " + errno_text(errno));
    out.at_ = at;
    return out;
  }
  // The source forgets its address, so the pages are unmapped once. Views from bytes() stay valid
  // until the last owner is destroyed.
  MappedFile(MappedFile&& other) noexcept
      : at_(std::exchange(other.at_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile() {
    if (at_ != nullptr) ::munmap(at_, size_);
  }
  std::string_view bytes() const {
    return at_ == nullptr ? std::string_view() : std::string_view(static_cast<const char*>(at_), size_);
  }

 private:
  MappedFile() = default;
  void* at_ = nullptr;
  std::size_t size_ = 0;
};

// Writes the folder's entries to disk, which makes a rename in it last. Failures are ignored
// because by then the new program is already in place.
void sync_folder(const std::filesystem::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) (void)::fsync(fd.get());
}

// GETs `url` (capped at `cap` bytes); the body goes to `sink` as it arrives when one is given, else into the
// reply.
std::expected<HttpReply, std::string> fetch(const HttpClient& http, const std::string& url, std::size_t cap,
                                            std::string_view what,
                                            std::function<bool(std::string_view)> sink = {}) {
  // Tested before anything is sent. With a sink, part of the body may already have been handed
  // over when a later test here fails, so the caller must discard what it stored.
  if (!url_allowed(url)) return std::unexpected(fmt::format("the {} address is not https", what));
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.max_reply_bytes = cap;
  request.body_sink = std::move(sink);
  auto reply = http.perform(request);
  if (!reply)
    return std::unexpected(
        fmt::format("the {} could not be fetched ({})", what, transport_error_kind(reply.error())));
  // Redirects are never followed: a feed or package that moved is refused like any other answer.
  if (reply->status != 200)
    return std::unexpected(fmt::format("the {} answered HTTP {}", what, reply->status));
  // Tested before the general case so that the message can name the cap.
  if (reply->body_failure == TransportKind::TooLarge)
    return std::unexpected(fmt::format("the {} is bigger than {} bytes", what, cap));
  if (reply->body_failure) return std::unexpected(fmt::format("the {} did not arrive whole", what));
  return std::move(*reply);
}

}  // namespace

// Fixed when the program is compiled. The text must equal a key under the manifest's "platforms";
// without such a key parse_manifest refuses the manifest.
std::string_view platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

// What is read through a Fields object counts only once its finish() has succeeded, so each
// finish() comes before the values are checked.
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
  // Updater::check dereferences the parsed version without a test of its own and relies on this
  // one.
  if (!parse_semver(m.version)) return std::unexpected("the manifest's version is not a semantic version");
  // Checked when present, but not kept in the result.
  if (pub_date && !parse_rfc3339(*pub_date)) return std::unexpected("the manifest's pub_date is not a time");
  // Just this platform's entry is opened; a defect inside another one does not stop the update
  // here.
  const auto entry = platforms.find(std::string(platform));
  if (entry == platforms.end())
    return std::unexpected(fmt::format("the manifest has no package for {}", platform));
  Fields p(*entry, "platform");
  m.package_url = p.str("url");
  const std::string signature = p.str("signature");
  if (auto done = p.finish(); !done) return std::unexpected(done.error().message);
  // The field is base64 around the whole signature text. This undoes the outer layer;
  // verify_minisign decodes the lines within it.
  const auto decoded = base64_decode_strict(signature);
  if (!decoded) return std::unexpected("the package signature is not base64");
  m.signature.assign(decoded->begin(), decoded->end());
  // fetch tests the address again, but refusing it here fails the check, before there is an offer.
  if (!url_allowed(m.package_url)) return std::unexpected("the package address is not https");
  return m;
}

std::expected<Updater, std::string> Updater::build(UpdaterSetup setup, const Timings& timings) {
  if (setup.settings.pubkey.empty())
    return std::unexpected("this build has no release key, so it never updates");
  // Parsed only to refuse a bad key early. The text is what is kept, and download_and_install
  // parses it again.
  if (auto key = parse_minisign_key_base64(setup.settings.pubkey); !key)
    return std::unexpected(
        "the updater is off: the build's release key is not a valid minisign public key (" + key.error() +
        ")");
  if (setup.settings.endpoints.empty()) return std::unexpected("this build names no release feed");
  if (setup.program.empty()) return std::unexpected("the program's own file is unknown");
  // check() dereferences this version's parse result, so an Updater must not exist without a valid
  // one.
  if (!parse_semver(setup.current_version))
    return std::unexpected("the running version is not a semantic version");
  return Updater(std::move(setup), std::make_shared<HttpClient>(timings));
}

// The first feed that answers decides. A feed that cannot be fetched passes the turn to the next,
// but a bad manifest ends the check with its error. An empty optional means there is nothing
// newer; when no feed answers, the last failure is returned.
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
    // An equal version is no offer either: with 1.9.0 running, 1.9.0 and 1.8.5 give none, while
    // 1.10.0 does, since the parts compare as numbers.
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

// Adds to the whole file name, so "app" becomes "app.old". put_in_place and
// remove_previous_program both take the name from here and so agree on it.
std::filesystem::path previous_program_path(const std::filesystem::path& program) {
  std::filesystem::path old = program;
  old += ".old";
  return old;
}

namespace {

// The steps after the staged file is whole: the current program kept under its previous name, the staged
// file renamed over it.
std::expected<void, std::string> put_in_place(const std::filesystem::path& program,
                                              const std::filesystem::path& staged, const ReplaceHook& hook) {
  // The hook is optional and is told of a step after it is done.
  auto step = [&](ReplaceStep s) {
    if (hook) hook(s);
  };
  step(ReplaceStep::staged);

  // The running program stays reachable under its previous name until the new one has started.
  const auto old = previous_program_path(program);
  // link does not overwrite an existing name, so the old one has to go first. ENOENT just means
  // there was none.
  if (::unlink(old.c_str()) != 0 && errno != ENOENT) {
    // Saved because the unlink below may change errno.
    const int err = errno;
    ::unlink(staged.c_str());
    return std::unexpected("cannot clear the previous program's place: " + errno_text(err));
  }
  // A second name for the same file rather than a move, so the program's own name exists
  // throughout. The rename below changes only what that name points to; the old file lives on
  // under this one.
  if (::link(program.c_str(), old.c_str()) != 0) {
    const int err = errno;
    ::unlink(staged.c_str());
    return std::unexpected("cannot keep the current program: " + errno_text(err));
  }
  step(ReplaceStep::old_kept);

  // Replaces the name in one step: whoever opens the program gets the whole old file or the whole
  // new one. On failure the current program stays as it was.
  if (::rename(staged.c_str(), program.c_str()) != 0) {
    const int err = errno;
    ::unlink(staged.c_str());
    return std::unexpected("cannot put the new program in place: " + errno_text(err));
  }
  sync_folder(program.parent_path());
  step(ReplaceStep::replaced);
  return {};
}

}  // namespace

// Installs the bytes as given, with no signature test of its own; verifying them is up to the
// caller.
std::expected<void, std::string> replace_program(const std::filesystem::path& program, std::string_view bytes,
                                                 const ReplaceHook& hook) {
  const auto staged = staged_path(program);
  if (auto s = stage(staged, bytes); !s) return s;
  return put_in_place(program, staged, hook);
}

void remove_previous_program(const std::filesystem::path& program) {
  // An empty path would turn into plain ".old" and name a file in the current folder. Must not run
  // during an install, as it removes the staged file as well; a missing file is no error.
  if (program.empty()) return;
  ::unlink(previous_program_path(program).c_str());
  ::unlink(staged_path(program).c_str());
}

std::string_view package_file_name(std::string_view url) {
  // The query goes first because it may hold a slash itself: "dl/app-1.2?from=a/b" gives
  // "app-1.2", not "b".
  const std::size_t end = url.find_first_of("?#");
  if (end != std::string_view::npos) url = url.substr(0, end);
  const std::size_t slash = url.rfind('/');
  return slash == std::string_view::npos ? url : url.substr(slash + 1);
}

// Reads the comment as words split at blanks and tabs and passes over words with other names.
// "built:x version:1.2.0 file:app" fits version 1.2.0 and file app. Values are compared as plain
// text, so a different spelling of the same version is refused.
std::expected<void, std::string> check_release_comment(std::string_view comment, std::string_view version,
                                                       std::string_view file) {
  std::optional<std::string_view> signed_version;
  std::optional<std::string_view> signed_file;
  while (!comment.empty()) {
    const std::size_t start = comment.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    // The last word has no blank behind it; min turns npos into the comment's length so that
    // remove_prefix stays within range.
    const std::size_t end = std::min(comment.find_first_of(" \t"), comment.size());
    const std::string_view word = comment.substr(0, end);
    comment.remove_prefix(end);
    // Each prefix is paired with a pointer to its result, so setting the slot fills the optional
    // tested after the loop.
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
  // An equal version is refused too. Like the key below, this is settled before anything is
  // downloaded or written.
  if (compare_semver(*offered, *parse_semver(kRunningVersion)) <= 0)
    return std::unexpected(
        fmt::format("the release {} is not newer than the running {}", update.version, kRunningVersion));
  const auto key = parse_minisign_key_base64(update.public_key);
  if (!key) return std::unexpected(key.error());
  // A copy with the longer download limit in the field for ordinary requests; the caller's timings
  // stay unchanged.
  Timings download = timings;
  download.api_request_timeout = timings.update_download_timeout;
  const HttpClient http(download);

  // The package goes to the staged file as it arrives; it is made executable and put in place only once its
  // signature verified, and removed on any failure.
  const auto staged = staged_path(update.program);
  auto fd = open_staged(staged);
  if (!fd) return std::unexpected(fd.error());
  // Used for failures up to finish_staged. After that put_in_place removes the staged file itself.
  auto fail = [&](std::string what) -> std::expected<void, std::string> {
    ::unlink(staged.c_str());
    return std::unexpected(std::move(what));
  };
  // Kept apart because fetch's own error tells of the transfer, not of the disk. It is tested
  // before the reply so that the real cause is reported.
  std::optional<std::string> write_failure;
  auto reply = fetch(http, update.package_url, static_cast<std::size_t>(update.max_package_bytes), "package",
                     [&](std::string_view part) {
                       auto w = write_all(fd->get(), part);
                       if (!w) write_failure = w.error();
                       return w.has_value();
                     });
  if (write_failure) return fail("cannot write the new program: " + *write_failure);
  if (!reply) return fail(reply.error());

  // The inner function ends the mapping before the file is finished and renamed. The comment comes
  // back as a string of its own, so it outlives the mapped bytes.
  std::expected<std::string, std::string> comment = [&]() -> std::expected<std::string, std::string> {
    auto mapped = MappedFile::map(fd->get());
    if (!mapped) return std::unexpected(mapped.error());
    return verify_minisign(*key, update.signature, mapped->bytes());
  }();
  if (!comment) return fail(comment.error());
  // The manifest itself is not signed: only the signed comment says which release these bytes are, so a
  // genuine old package offered under a new version number is refused here.
  if (auto named = check_release_comment(*comment, update.version, package_file_name(update.package_url));
      !named)
    return fail(named.error());
  // Comes after both checks, so the file has no execute permission until its signature and its
  // named release have been accepted.
  if (auto finished = finish_staged(*fd); !finished) return fail(finished.error());
  return put_in_place(update.program, staged, hook);
}

}  // namespace sorvin
