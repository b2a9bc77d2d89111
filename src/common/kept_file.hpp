// Reading a file the worker keeps so that damage to one entry never costs another: the file is split into its
// entries by brackets alone (common/json), each entry is read on its own, and an entry that cannot be read (a
// byte that is not UTF-8, nesting past the reader's limit, cut short, a wrong member) is set aside by itself.
//
// Set aside means: its bytes go to "<name>.bad-entries-<unix time>" beside the file (one entry a line,
// through a flushed temporary file, never replacing an earlier one), a warning names the file, the entry and,
// where it can be read, the entry's key; then the file is rewritten from the entries that read, byte for byte
// as they were. A file that cannot be used at all (a folder, a symbolic link, not opening with its bracket,
// an empty file) is moved aside whole with a warning.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace sorvin {

struct KeptFileReader {
  std::string_view what;  // names the entries in log lines: "kept receipts"
  std::string_view log_target;
  char open = '[';  // '[' a list, '{' an object keyed by name
  // Reads one entry's bytes (an element, or "name":value) and keeps it; an error says why it cannot be used.
  std::function<std::expected<void, std::string>(std::string_view entry)> take;
  // Names a damaged entry from its bytes for the log ("key k-1, pick p-1"); "" when nothing in it reads.
  std::function<std::string(std::string_view entry)> name;
  // Told of each entry set aside from `file`, once its bytes are in the side file `side`; may be empty.
  std::function<void(const std::filesystem::path& file, std::string_view entry,
                     const std::filesystem::path& side)>
      set_aside;
};

// Reads `path` entry by entry through `reader.take`, setting aside what it refuses (above). A missing file
// takes nothing.
void read_kept_file(const std::filesystem::path& path, const KeptFileReader& reader);

// Whether `text` reads as a kept file with nothing to set aside: the check its writer gives the atomic write.
// `reader.take` sees every entry, so give it one that keeps nothing.
bool kept_file_reads_whole(std::string_view text, const KeptFileReader& reader);

// Writes `text` over the kept file at `path` atomically, refusing a text that does not read whole through
// `reader`. A full disk fails every write until space comes back: `failing` (the caller's, under its lock)
// has the failure said once, and its end once more. False when the write failed. Never called under the
// shared state's lock (debug builds check it).
bool write_kept_file(const std::filesystem::path& path, std::string_view text, const KeptFileReader& reader,
                     bool& failing);

}  // namespace sorvin
