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

// Places a copy of `source` in the kit folder (created when missing) under the source's own name, else
// "stem (n).ext" for the first n whose place is free or already holds the same content (then nothing is
// copied). The copy is made whole out of sight and then given its name, never replacing a file there, so no
// one ever sees a partial kit file; placements in this process run one at a time.
std::expected<PlacedKitFile, IoError> copy_into_resume_kit(const std::filesystem::path& source);

inline constexpr std::string_view kFallbackResumeFileName = "Resume.docx";

// NUL, "/", "\" and every other control character become "_"; a name that is empty or white space only, or
// would be "." or "..", gives "Resume.docx". Never empty.
std::string sanitize_resume_file_name(std::string_view name);

}  // namespace sorvin
