// The resume kit's file layer: the flat `resumes` folder of the data directory, where a kit entry is on this
// computer exactly when some file there has the entry's SHA-256. Hashing a file, placing a file into the
// folder under a free name, and a safe file name from a name the backend sends. It sits below the backend
// client (which places downloaded resumes with it) and the worker's resume-kit tasks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_io.hpp"

namespace sorvin {

// data_dir() / "resumes", read on every call.
std::filesystem::path resume_kit_dir();

// The SHA-256 of the file's whole content as 64 lower-case hex characters; nullopt when it cannot be read or
// is not a regular file (a pipe or a device could block or never end). Streams the file, so its size never
// matters.
std::optional<std::string> sha256_of_file(const std::filesystem::path& path);
// The same for what is left to read of an open file.
std::optional<std::string> sha256_of_fd(int fd);

struct PlacedKitFile {
  std::filesystem::path path;  // the kit file now holding the content
  std::string sha256;
  std::uint64_t size = 0;
};

inline constexpr std::string_view kUnreadablePickedFile = "could not read the picked file";

// The largest kit file: the account's storage takes nothing larger, so a larger file could never be synced.
inline constexpr std::size_t kMaxResumeFileBytes = 64u * 1024 * 1024;
// The error of a placement refused for the size (IoError::code is EFBIG).
inline constexpr std::string_view kResumeFileTooLarge = "the file is larger than 64 MB";

// The most bytes of one file name, on every file system the kit may live on.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// Places a copy of `source` in the kit folder (created when missing) under the source's own name, else
// "stem (n).ext" for the first n whose place is free or already holds the same content (then nothing is
// copied). A name too long for the folder's file system is cut at a character boundary, keeping the extension
// and the room " (n)" takes. The copy is made whole out of sight and then given its name, never replacing a
// file there, so no one ever sees a partial kit file; placements in this process run one at a time. A source
// larger than kMaxResumeFileBytes is refused (EFBIG) and nothing is placed.
std::expected<PlacedKitFile, IoError> copy_into_resume_kit(const std::filesystem::path& source);

inline constexpr std::string_view kFallbackResumeFileName = "Resume.docx";

// NUL, "/", "\" and every other control character become "_"; a name that is empty or white space only, or
// would be "." or "..", gives "Resume.docx"; a name longer than kMaxFileNameBytes is cut at a character
// boundary, keeping its extension. Never empty.
std::string sanitize_resume_file_name(std::string_view name);

}  // namespace sorvin
