/*
 * Sends the backend's resume requests and moves resume bytes between its storage and the kit. The
 * JSON requests go through send_with_retry, and each reply's from_json brings the array form into
 * object form, reads the members through Fields and returns a record only if finish() agrees.
 * Upload runs read, URL, PUT, confirm; download runs URL, fetch, staging, hash checks, placement.
 * Both stop at the first failure, and a download's staging folder lives only as long as that one
 * call.
 */
#include "api/resumes.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "api/client.hpp"
#include "api/record_read.hpp"
#include "api/reply.hpp"
#include "api/storage.hpp"
#include "common/file_io.hpp"
#include "common/path_id.hpp"
#include "kit_files/kit_files.hpp"
#include "logging/log.hpp"

namespace sorvin {

using namespace records;

namespace {

constexpr std::string_view kAddPath = "worker-register/resume";
constexpr std::string_view kUploadUrlPath = "worker-register/resume/upload-url";
constexpr std::string_view kUploadConfirmPath = "worker-register/resume/upload-confirm";
constexpr std::string_view kDownloadUrlPath = "worker-register/resume/download-url";
constexpr std::string_view kRetirePath = "worker-register/resume/retire";
constexpr std::string_view kResumeRequeuePath = "worker-register/picks/requeue-resume-parks";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The hyphenated (8-4-4-4-12) or the plain 32-digit form.
bool is_uuid_text(std::string_view s) {
  if (s.size() == 32) {
    for (char c : s) {
      if (!is_hex(c)) return false;
    }
    return true;
  }
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The places follow from the group lengths, counted from 0: 8, then 8+1+4 = 13, 13+1+4 = 18
    // and 18+1+4 = 23.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// The private staging folder of one download, removed with everything in it when it goes.
class StagingFolder {
 public:
  static std::expected<StagingFolder, std::string> make(std::string_view resume_id) {
    // The error_code form reports a missing temporary folder as text instead of throwing.
    std::error_code ec;
    const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(ec.message());
    // mkdtemp makes a fresh folder of mode 0700: no other user can place a link there or read the file.
    std::string pattern =
        (tmp / (std::string(kResumeStagingPrefix) + std::string(resume_id) + "-XXXXXX")).string();
    // mkdtemp replaces the six X's in place, so `pattern` must be a writable string and holds the
    // real folder name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::string(std::strerror(errno)));
    return StagingFolder(std::filesystem::path(pattern));
  }
  // The source's path is cleared so that its destructor removes nothing. Without this, the
  // temporary that make() moves into its result could delete the folder on its way out.
  StagingFolder(StagingFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  StagingFolder& operator=(StagingFolder&&) = delete;
  ~StagingFolder() {
    if (path_.empty()) return;
    // A destructor must not throw, so a failed removal is dropped and the folder then stays behind
    // in the temporary folder.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit StagingFolder(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// Creates `path` and writes all of `bytes`, or returns the system's error text. A failure part way
// leaves the partial file in place; in a download the staging folder's removal takes it away.
std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  // O_CREAT with O_EXCL fails if the name already exists, so nothing is overwritten. Mode 0600
  // keeps the file to its owner, and O_CLOEXEC keeps the descriptor out of programs started
  // meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  // write may take fewer bytes than asked: if the first call takes 4096 of 10000, `data` moves on
  // by 4096 and 5904 are left. EINTR means a signal came before any byte was taken, so the same
  // call is repeated.
  while (left > 0) {
    const ssize_t put = ::write(fd, data, left);
    if (put < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may change errno.
      const int code = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(code)));
    }
    data += put;
    left -= static_cast<std::size_t>(put);
  }
  // Some file systems report a delayed write error only at close, so its result decides success
  // too.
  if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

}  // namespace

Json resume_add_request_json(const ResumeAddRequest& request) {
  Json out = Json::object();
  out["name"] = request.name;
  out["format"] = request.format;
  out["sha256"] = request.sha256;
  out["size_bytes"] = request.size_bytes;
  out["idempotency_key"] = request.idempotency_key;
  return out;
}

std::expected<ResumeAddResponse, JsonError> ResumeAddResponse::from_json(const Json& value) {
  Json storage;
  // The names stand in the order of the array form. Reordering them would put array elements under
  // the wrong members while the object form went on working, so the mistake would be easy to miss.
  auto obj = record_object(value, "ResumeAddResponse",
                           {"id", "version", "name", "format", "sha256", "replayed"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "ResumeAddResponse");
  ResumeAddResponse out;
  out.id = f.str("id");
  out.version = f.i64("version");
  out.name = f.str("name");
  out.format = f.str("format");
  out.sha256 = f.str("sha256");
  // An older-style short array is covered too: five elements leave "replayed" absent, and it reads
  // as false.
  out.replayed = def_bool(f, "replayed", false);
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::expected<ResumeUploadUrlResponse, JsonError> ResumeUploadUrlResponse::from_json(const Json& value) {
  Json storage;
  auto obj =
      record_object(value, "ResumeUploadUrlResponse", {"id", "upload_url", "path", "expires_in"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "ResumeUploadUrlResponse");
  ResumeUploadUrlResponse out;
  out.id = f.str("id");
  out.upload_url = f.str("upload_url");
  out.path = f.str("path");
  out.expires_in = f.opt_i64("expires_in");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::expected<ResumeUploadConfirmResponse, JsonError> ResumeUploadConfirmResponse::from_json(
    const Json& value) {
  Json storage;
  auto obj = record_object(value, "ResumeUploadConfirmResponse", {"ok", "uploaded_at"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "ResumeUploadConfirmResponse");
  ResumeUploadConfirmResponse out;
  out.ok = f.boolean("ok");
  out.uploaded_at = f.str("uploaded_at");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::expected<ResumeDownloadUrlResponse, JsonError> ResumeDownloadUrlResponse::from_json(const Json& value) {
  Json storage;
  auto obj =
      record_object(value, "ResumeDownloadUrlResponse",
                    {"id", "download_url", "sha256", "format", "size_bytes", "name", "expires_in"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "ResumeDownloadUrlResponse");
  ResumeDownloadUrlResponse out;
  out.id = f.str("id");
  out.download_url = f.str("download_url");
  out.sha256 = f.str("sha256");
  out.format = f.str("format");
  out.size_bytes = f.u64("size_bytes");
  out.name = f.str("name");
  out.expires_in = f.opt_i64("expires_in");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::expected<RequeueResumeParksResponse, JsonError> RequeueResumeParksResponse::from_json(
    const Json& value) {
  Json storage;
  auto obj = record_object(value, "RequeueResumeParksResponse", {"requeued"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "RequeueResumeParksResponse");
  RequeueResumeParksResponse out;
  const Json& list = f.array("requeued");
  if (f.ok()) {
    std::size_t index = 0;
    for (const Json& element : list) {
      // The kind is tested first because get_ref throws on a value that is not a string.
      if (!element.is_string() || !is_uuid_text(element.get_ref<const std::string&>())) {
        f.fail("requeued", "element " + std::to_string(index) + " is not a UUID");
        // One bad id fails the whole reply: the ids gathered so far are not returned, since
        // finish() reports the failure.
        break;
      }
      out.requeued.push_back(element.get<std::string>());
      ++index;
    }
  }
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

Json resume_id_request_json(std::string_view id, std::string_view idempotency_key) {
  Json out = Json::object();
  out["id"] = std::string(id);
  out["idempotency_key"] = std::string(idempotency_key);
  return out;
}

// The idempotency key comes in with the request, so calling this again with the same request
// repeats the same key. The id-based calls below make a new key on each call.
std::expected<ResumeAddResponse, ApiError> post_resume_add(const BackendClient& client,
                                                           const ResumeAddRequest& request) {
  return send_with_retry<ResumeAddResponse>(client, kAddPath, resume_add_request_json(request), true);
}

std::expected<void, std::string> upload_resume_file(const BackendClient& client, std::string_view resume_id,
                                                    const std::filesystem::path& kit_file,
                                                    std::string_view format) {
  // Read before anything is sent, so an unreadable or too large file causes no request at all.
  auto bytes = read_file(kit_file, kMaxResumeFileBytes);
  if (!bytes) return std::unexpected(std::move(bytes.error().message));

  // The body is built once, before the call, so the tries inside send_with_retry are given the
  // same key. The confirm step below gets a key of its own.
  auto target = send_with_retry<ResumeUploadUrlResponse>(
      client, kUploadUrlPath, resume_id_request_json(resume_id, new_idempotency_key()), true);
  if (!target) return std::unexpected(target.error().display());

  if (auto put = put_resume_bytes(client, target->upload_url, *bytes, format); !put) {
    return std::unexpected(std::move(put.error().message));
  }

  auto confirmed = send_with_retry<ResumeUploadConfirmResponse>(
      client, kUploadConfirmPath, resume_id_request_json(resume_id, new_idempotency_key()), true);
  if (!confirmed) return std::unexpected(confirmed.error().display());
  return {};
}

ResumeDownloadOutcome download_resume_file(const BackendClient& client, const ResumeRendition& rendition) {
  // The id names the staging folder: anything but a plain id is refused before anything is sent or made.
  if (!is_plain_path_id(rendition.id)) {
    log::warn(kApiLogTarget, "refusing to download a resume whose id is not a plain id");
    return ResumeDownloadOutcome::fail(std::string(kStageFailed) + std::string(kInvalidResumeId));
  }

  auto reply = send_with_retry<ResumeDownloadUrlResponse>(
      client, kDownloadUrlPath, resume_id_request_json(rendition.id, new_idempotency_key()), true);
  if (!reply) {
    const auto* coded = reply.error().as_coded();
    // This one refusal is an outcome of its own, without an error text; any other error becomes
    // `failed` with its code as the text.
    if (coded != nullptr && coded->code == codes::kResumeNoBytes) {
      return {ResumeDownloadOutcome::Kind::no_bytes, {}, std::nullopt};
    }
    return ResumeDownloadOutcome::fail(std::string(reply.error().code()));
  }

  // The bytes are held in memory first, so a failed fetch creates no folder.
  auto bytes = download_workshop_file(client, reply->download_url);
  if (!bytes) return ResumeDownloadOutcome::fail(std::move(bytes.error().message));

  // `staging` must live until the kit has its copy. Its destructor runs on each return below,
  // failed or not.
  auto staging = StagingFolder::make(rendition.id);
  if (!staging) return ResumeDownloadOutcome::fail(std::string(kStageFailed) + staging.error());

  // The name comes from the reply, so it is sanitized before it is joined: an absolute path on the
  // right of operator/ would replace the staging folder altogether.
  const std::filesystem::path staged = staging->path() / sanitize_resume_file_name(reply->name);
  if (auto written = write_new_file(staged, *bytes); !written) {
    return ResumeDownloadOutcome::fail(std::string(kWriteFailed) + written.error());
  }

  // The hash is taken from the file on disk, not from the bytes in memory, so a fault in writing
  // shows as well. A file that cannot be hashed counts as a mismatch. The texts are compared
  // exactly, so hex digits in another letter case do not match.
  const auto staged_sha = sha256_of_file(staged);
  if (!staged_sha || *staged_sha != reply->sha256)
    return ResumeDownloadOutcome::fail(std::string(kShaMismatch));
  // Bytes of another version must never reach the kit, where a SHA-256 lookup could later pick them.
  if (*staged_sha != rendition.sha256) return ResumeDownloadOutcome::fail(std::string(kNotExpectedResume));

  auto placed = copy_into_resume_kit(staged);
  if (!placed) return ResumeDownloadOutcome::fail(std::string(kPlaceFailed) + placed.error().message);
  // The kit reports a hash for what it placed, and `synced` is returned only when that equals the
  // rendition's too.
  if (placed->sha256 != rendition.sha256) return ResumeDownloadOutcome::fail(std::string(kNotExpectedResume));
  return {ResumeDownloadOutcome::Kind::synced, {}, placed->path};
}

std::expected<void, ApiError> post_resume_retire(const BackendClient& client, std::string_view resume_id) {
  // Json as the reply type accepts any valid JSON, and its content is then dropped: only success
  // or the error matters here.
  auto r = send_with_retry<Json>(client, kRetirePath,
                                 resume_id_request_json(resume_id, new_idempotency_key()), true);
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<std::vector<std::string>, ApiError> post_requeue_resume_parks(const BackendClient& client) {
  // The body is an empty object: the request names no pick and carries no idempotency key.
  auto r = send_with_retry<RequeueResumeParksResponse>(client, kResumeRequeuePath, Json::object(), true);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->requeued);
}

}  // namespace sorvin
