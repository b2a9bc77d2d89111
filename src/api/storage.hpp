// Raw byte transfers to and from the backend's object storage ("storage/v1"). The backend hands out a signed
// URL or a storage path; it is always rewritten onto the client's own base URL, so a reply can never point
// the worker at another host. Only the publishable key is sent. Failures are plain texts, not "E_" codes.
// Storage URLs carry their tokens in the query: they are never logged.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "api/client.hpp"

namespace sorvin {

struct StorageError {
  std::string message;
};

// base URL (as it is) + "/storage/v1/" + the path of `url` after its scheme and host (query kept), with
// leading "/" and one leading "storage/v1/" removed. Never fails.
std::string storage_url(const BackendClient& client, std::string_view url);

// The content type of a resume upload by its format text ("docx", "pdf", "txt"; anything else is
// "application/octet-stream").
std::string_view resume_content_type(std::string_view format);

// One PUT of a JPEG snapshot; no retry.
std::expected<void, StorageError> upload_snapshot(const BackendClient& client, std::string_view url,
                                                  std::string jpeg);

// One GET; the whole body (at most kMaxStorageDownloadBytes). Also serves the resume download.
std::expected<std::string, StorageError> download_workshop_file(const BackendClient& client,
                                                                std::string_view url);

// Up to three PUTs of a resume file, retried after a transport failure, 429 or 500 and above.
std::expected<void, StorageError> put_resume_bytes(const BackendClient& client, std::string_view url,
                                                   std::string_view bytes, std::string_view format);

}  // namespace sorvin
