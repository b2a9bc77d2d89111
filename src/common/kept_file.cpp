/*
 * Reads and writes files that hold a JSON list, keeping damage in one entry from costing the
 * others. On reading, each complete entry goes to the reader's take callback; what is refused is
 * saved to a side file before the original is rewritten with the accepted entries, and a file that
 * cannot be split is moved aside whole. Writing hands the atomic writer a check that puts the
 * existing content through the same split and take. Read failures are only logged, while a write
 * also returns whether it succeeded.
 */
#include "common/kept_file.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "common/file_aside.hpp"
#include "common/file_io.hpp"
#include "common/json_entries.hpp"
#include "common/lock_check.hpp"
#include "common/report.hpp"

namespace sorvin {
namespace {

struct SetAside {
  std::size_t index = 0;  // 1-based place in the file; 0 for bytes after the closing bracket
  // A view into the text held by read_kept_file, so it must not outlive that call.
  std::string_view bytes;
  std::string reason;
};

void warn(const KeptFileReader& reader, std::string message) {
  report(ReportLevel::warn, reader.log_target, message);
}

// The entries that read, joined back into the file's own form.
std::string join_entries(const std::vector<std::string_view>& kept, char open) {
  // Entries are copied byte for byte rather than parsed and dumped, but the spacing around them
  // goes: "[ 1 , 2 ]" becomes "[1,2]", and no entries give "[]".
  std::string out(1, open);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += ',';
    out.append(kept[i]);
  }
  out += open == '[' ? ']' : '}';
  return out;
}

void move_whole_file_aside(const std::filesystem::path& path, const KeptFileReader& reader,
                           std::string_view why) {
  if (auto moved = move_file_aside(path, fmt::format("could not be read as {} ({})", reader.what, why));
      !moved) {
    warn(reader, fmt::format("could not move the {} aside: {}", reader.what, moved.error().message));
  }
}

}  // namespace

void read_kept_file(const std::filesystem::path& path, const KeptFileReader& reader) {
  auto text = read_own_file(path);
  if (!text) {
    move_whole_file_aside(path, reader, text.error().message);
    return;
  }
  if (!*text) return;  // none yet
  // The views in split, kept and aside all point into this string, so it must stay unchanged until
  // the rewrite at the end.
  const std::string& bytes = **text;
  auto split = split_json_entries(bytes, reader.open);
  if (!split) {
    move_whole_file_aside(path, reader, bytes.empty() ? "an empty file" : "not a JSON list of entries");
    return;
  }
  std::vector<std::string_view> kept;
  std::vector<SetAside> aside;
  for (std::size_t i = 0; i < split->entries.size(); ++i) {
    const JsonEntryBytes& entry = split->entries[i];
    // A cut entry is not offered to take, because a cut can leave something that still reads, such
    // as 12 out of 123.
    if (entry.cut_short) {
      aside.push_back(SetAside{i + 1, entry.bytes, "cut short"});
      continue;
    }
    // Entries are taken as they are met, and nothing below undoes that if saving the damaged ones
    // or rewriting the file fails.
    if (auto taken = reader.take(entry.bytes); !taken) {
      aside.push_back(SetAside{i + 1, entry.bytes, std::move(taken.error())});
    } else {
      kept.push_back(entry.bytes);
    }
  }
  if (!split->trailing.empty())
    aside.push_back(SetAside{0, split->trailing, "text after the end of the list"});
  // An intact file is left untouched. Both tests are needed: "[1,2," has nothing to set aside but
  // lacks its bracket, so it goes on to be rewritten as "[1,2]".
  if (aside.empty() && split->closed) return;

  if (!aside.empty()) {
    std::string side;
    for (const SetAside& a : aside) {
      side.append(a.bytes);
      side += '\n';
    }
    auto written = write_aside_file(path, "bad-entries", side);
    if (!written) {
      // The bytes must be kept before the file is rewritten: the whole file goes aside instead.
      warn(reader,
           fmt::format("could not set aside the damaged {}: {}", reader.what, written.error().message));
      move_whole_file_aside(path, reader, "damaged entries");
      return;
    }
    for (const SetAside& a : aside) {
      // Text after the list has index 0 and is not an entry, so neither callback sees it. Both
      // name and set_aside may be left unset and are tested before use.
      const std::string name = reader.name && a.index > 0 ? reader.name(a.bytes) : std::string();
      const std::string which =
          a.index == 0 ? std::string("the text after its end") : fmt::format("entry {}", a.index);
      warn(reader, fmt::format("{}: {}{} could not be read as {} ({}); set it aside in {}", path.string(),
                               which, name.empty() ? std::string() : fmt::format(" ({})", name), reader.what,
                               a.reason, written->string()));
      if (reader.set_aside && a.index > 0) reader.set_aside(path, a.bytes, *written);
    }
  }
  if (aside.empty()) {
    warn(reader, fmt::format("{} was cut short after its {} complete entries; rewrote it with them",
                             path.string(), kept.size()));
  }
  // What the reader refused is kept aside already (a file only cut after an entry lost nothing): the rewrite
  // must not move the file aside whole once more, so its check passes.
  const ReaderCheck already_kept = [](std::string_view) { return true; };
  if (auto r = write_file_atomic(path, join_entries(kept, reader.open), already_kept); !r) {
    warn(reader, fmt::format("could not rewrite the {}: {}", reader.what, r.error().message));
  }
}

bool kept_file_reads_whole(std::string_view text, const KeptFileReader& reader) {
  auto split = split_json_entries(text, reader.open);
  if (!split || !split->closed || !split->trailing.empty()) return false;
  for (const JsonEntryBytes& entry : split->entries) {
    // Whatever take does besides judging an entry happens here too, so a reader used for writing
    // must bear being given entries it has already taken.
    if (entry.cut_short || !reader.take(entry.bytes)) return false;
  }
  return true;
}

bool write_kept_file(const std::filesystem::path& path, std::string_view text, const KeptFileReader& reader,
                     bool& failing) {
  // An fsync under the state lock would hold up the panel and the tray for as long as the disk takes.
  lock_check::assert_not_holding_state("writing a kept file");
  auto written = write_file_atomic(
      path, text, [&reader](std::string_view existing) { return kept_file_reads_whole(existing, reader); });
  if (!written) {
    // The caller keeps this flag between calls so that a run of failures logs once: three failed
    // writes and then a good one give one warning and one recovery message.
    if (!std::exchange(failing, true)) {
      report(ReportLevel::warn, reader.log_target,
             fmt::format("could not write the {}: {}; what needs them on disk waits", reader.what,
                         written.error().message));
    }
    return false;
  }
  if (std::exchange(failing, false)) {
    report(ReportLevel::info, reader.log_target, fmt::format("the {} could be written again", reader.what));
  }
  return true;
}

}  // namespace sorvin
