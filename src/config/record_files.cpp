/*
 * Thin wrappers that bind kConfigLogTarget to the shared file helpers and pass paths, texts and
 * results through unchanged, so modules that keep record files need not know the target their
 * problems are logged under.
 */
#include "config/record_files.hpp"

#include "config/log_target.hpp"
#include "logging/log.hpp"

namespace sorvin {

void warn_record_not_persisted(std::string_view what, std::string_view error) {
  log::warn(kConfigLogTarget, "could not persist {}: {}", what, error);
}

std::optional<std::string> read_record_or_set_aside(const std::filesystem::path& path, std::string_view what,
                                                    const ReaderCheck& usable) {
  return read_or_set_aside(path, kConfigLogTarget, what, usable);
}

std::expected<std::string, IoError> read_record_if_own_or_aside(const std::filesystem::path& path) {
  return read_file_if_own_or_aside(path, kConfigLogTarget);
}

}  // namespace sorvin
