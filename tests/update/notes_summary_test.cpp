// The update card's one-sentence summary of the release notes.
#include "update/notes_summary.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sorvin {
namespace {

std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(UpdateNotesSummary, Table) {
  struct Case {
    std::string notes;
    std::optional<std::string> summary;
  };
  const Case cases[] = {
      {"Faster fills. Fewer clicks.", "Faster fills."},
      {"Version 0.1.40 is here", "Version 0.1.40 is here"},  // a dot between digits ends nothing
      {"a.b.c", "a.b.c"},
      {"Done.", "Done."},
      {"Really? Yes.", "Really?"},
      {"Wow!Great", "Wow!"},  // "!" ends the sentence whatever follows
      {"Two dots.. are passed over. Yes", "Two dots.. are passed over."},
      {"Fixed it.\tNext", "Fixed it."},
      {"Fixed it.\u00A0Next", "Fixed it."},  // any Unicode white space after the full stop
      {"  Padded sentence.   Next", "Padded sentence."},
      {"Hello world\r\nMore lines. Here.", "Hello world"},
      {"Done. Then...", "Done."},  // the dots come after the sentence end
      {"Loading... then done.", std::nullopt},
      {"Wait\u2026 what.", std::nullopt},
      {"Now with TOUCH ID unlock. More.", std::nullopt},
      {"Works with the Keychain!", std::nullopt},
      {"No more Password Prompt at start.", std::nullopt},
      {"\nThe first line is empty.", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(update_notes_summary(c.notes), c.summary) << c.notes;
}

TEST(UpdateNotesSummary, LongSentencesAreCutAtAWordAndEndInAnEllipsis) {
  // 200 characters: 120 "a", " bbbbb,", " ", 71 "c", ".". The first 139 end inside the c's; the cut falls
  // before the last space, and the comma left at the end goes.
  const std::string line = std::string(120, 'a') + " bbbbb, " + std::string(71, 'c') + ".";
  ASSERT_EQ(line.size(), 200u);
  EXPECT_EQ(update_notes_summary(line + " Second sentence."), std::string(120, 'a') + " bbbbb\u2026");

  // Characters, not bytes: 150 two-byte letters without a space keep 139 of them.
  EXPECT_EQ(update_notes_summary(repeat("\u00E9", 150) + "."), repeat("\u00E9", 139) + "\u2026");
  // 140 characters stay whole.
  const std::string whole = std::string(139, 'x') + ".";
  EXPECT_EQ(update_notes_summary(whole), whole);
}

}  // namespace
}  // namespace sorvin
