// The record files other modules keep in the data directory (the resume kit list, the host map files): the
// log names them as the settings' files, so what goes wrong with one is said here, under the settings'
// target, whichever module keeps it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/file_aside.hpp"
#include "common/file_io.hpp"

namespace sorvin {

// Says at warn "could not persist <what>: <error>".
void warn_record_not_persisted(std::string_view what, std::string_view error);

// read_or_set_aside and read_file_if_own_or_aside for a record file.
std::optional<std::string> read_record_or_set_aside(const std::filesystem::path& path, std::string_view what,
                                                    const ReaderCheck& usable);
std::expected<std::string, IoError> read_record_if_own_or_aside(const std::filesystem::path& path);

}  // namespace sorvin
