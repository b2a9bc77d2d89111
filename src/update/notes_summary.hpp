// The one sentence of a release's notes that the panel's update card shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sorvin {

// The first sentence of the notes' first line, at most 140 characters (a longer one is cut at a word and
// ends in "…"); none when the line is empty, trails off ("..." or "…") before a sentence ends, or mentions a
// password prompt, the keychain or Touch ID (those notes describe another platform's prompts).
std::optional<std::string> update_notes_summary(std::string_view notes);

}  // namespace sorvin
