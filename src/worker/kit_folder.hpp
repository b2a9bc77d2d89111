// Looking things up in the resume kit folder: which kit file has a given SHA-256, and whether the folder
// holds any file at all. A kit file is an entry directly in the folder that is a regular file once links are
// followed; sub-folders are never entered. Hashes are remembered per (device, inode, size, modification
// time), so a lookup re-reads only files that changed. A new file is still read whole once, which takes as
// long as the file is large: lookups never run while the caller holds the shared state's lock.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace sorvin {

// The first kit file, in the order the folder lists them, whose SHA-256 text equals `sha256` byte for byte
// (so upper-case hex never matches). Nothing when none does, or the folder cannot be listed. Unreadable
// files are passed over.
std::optional<std::filesystem::path> find_kit_file_by_sha256(std::string_view sha256);

// Each SHA-256 found in the kit folder, with the first kit file in listing order that has it; so for any
// SHA-256 it answers as `find_kit_file_by_sha256` does, for one listing of the folder. Empty when the folder
// cannot be listed; unreadable files are passed over.
using KitFiles = std::map<std::string, std::filesystem::path, std::less<>>;
KitFiles kit_files_by_sha256();

// True when the kit folder holds at least one kit file. No file is read.
bool kit_folder_has_file();

// Both answers above from one listing of the folder.
struct KitFolderLook {
  bool has_file = false;
  KitFiles files;
};
KitFolderLook look_at_kit_folder();

// The text with ASCII A to Z lowered; nothing in, nothing out.
std::optional<std::string> lowercase_extension(std::optional<std::string_view> extension);

}  // namespace sorvin
