#include "panel/panel_builder.hpp"

#include <glib.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_set>

#include "childproc/child_process.hpp"
#include "portal/host.hpp"
#include "sidecar/engine_paths.hpp"
#include "worker/kit_folder.hpp"

namespace sorvin {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kSeparator = " \u00B7 ";
constexpr std::string_view kFillingNote = "Filling it in on your computer. Wait until it stops.";
constexpr std::string_view kWaitingForBrowser =
    "Waiting for a free browser. Close your other Sorvin window, or approve or skip a held application.";
constexpr std::string_view kOpeningOnComputer = "Opening on your computer";
constexpr std::string_view kReadyOnComputer =
    "Ready on your computer. Check anything in an orange box, then press Submit.";

// Held rows and the held card turn urgent below these many seconds left.
constexpr std::int64_t kHoldUrgentBelow = 301;
constexpr std::int64_t kCodeUrgentBelow = 121;
// The needs-you rows show at most this many offered answers.
constexpr std::size_t kMaxShownOptions = 50;
// Single-choice answers show as chips up to this many options, each label up to this many characters.
constexpr std::size_t kMaxChipOptions = 4;
constexpr std::size_t kMaxChipLabelChars = 28;
constexpr std::uint32_t kBreakerStreak = 2;

std::uint32_t count_u32(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// `a - b` in nanoseconds, held at the ends of the range instead of overflowing.
std::int64_t difference_ns(SysTime a, SysTime b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &out)) {
    return a > b ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// `then` plus `seconds`, the latest time there is when that lies past it.
SysTime plus_seconds(SysTime then, std::int64_t seconds) {
  std::int64_t ns = 0;
  std::int64_t out = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(then.time_since_epoch().count(), ns, &out)) {
    return SysTime::max();
  }
  return SysTime(SysTime::duration(out));
}

// Keeps the sooner of `at` and what `soonest` holds.
void changes_at(std::optional<SysTime>& soonest, SysTime at) {
  if (!soonest || at < *soonest) soonest = at;
}

std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

SysTime deadline_of(const HeldPick& held) {
  return held.code_expires_at.value_or(held.expires_at);
}

// The texts below are built under the state lock for every row: joined into `out` (in the room it already
// has, when it has enough), without a format string to parse, each part copied once into the final buffer.
template <class... Parts>
void join_into(std::string& out, const Parts&... parts) {
  const std::string_view views[] = {std::string_view(parts)...};
  std::size_t size = 0;
  for (const std::string_view view : views) size += view.size();
  // `size`, not the length handed to the callback: this library may hand it the grown capacity instead.
  out.resize_and_overwrite(size, [&views, size](char* at, std::size_t) {
    for (const std::string_view view : views) {
      if (!view.empty()) std::memcpy(at, view.data(), view.size());
      at += view.size();
    }
    return size;
  });
}

template <class... Parts>
std::string join(const Parts&... parts) {
  std::string out;
  join_into(out, parts...);
  return out;
}

// A list rebuilt in place: its rows are handed out again in order, and whatever was not handed out is cut
// off at the end. Each row keeps the room its texts had, so filling it again makes no allocation while the
// texts fit; the filler sets every member.
template <class Row>
class Refill {
 public:
  explicit Refill(std::vector<Row>& rows) : rows_(rows) {}
  Refill(const Refill&) = delete;
  Refill& operator=(const Refill&) = delete;
  ~Refill() { rows_.resize(used_); }
  Row& next() {
    if (used_ == rows_.size()) rows_.emplace_back();
    return rows_[used_++];
  }
  std::size_t size() const { return used_; }

 private:
  std::vector<Row>& rows_;
  std::size_t used_ = 0;
};

// `out` set to `value` or emptied, keeping its room either way.
void set_text(std::optional<std::string>& out, std::optional<std::string_view> value) {
  if (!value) {
    out.reset();
  } else if (out) {
    out->assign(*value);
  } else {
    out.emplace(*value);
  }
}

void set_text(std::optional<std::string>& out, const std::optional<std::string>& value) {
  set_text(out, value ? std::optional<std::string_view>(*value) : std::nullopt);
}

// The decimal digits of `value` (no sign: callers pass counts and non-negative spans).
struct Digits {
  explicit Digits(std::uint64_t value) : size(std::to_chars(text, text + sizeof text, value).ptr - text) {}
  operator std::string_view() const { return {text, static_cast<std::size_t>(size)}; }
  char text[20];
  std::ptrdiff_t size;
};

void getting_ready_into(std::string& out, std::string_view title) {
  join_into(out, "Getting "sv, title, " ready for you"sv);
}
void applying_to_into(std::string& out, std::string_view company) {
  join_into(out, "Applying to "sv, company);
}
std::string getting_ready(std::string_view title) {
  std::string out;
  getting_ready_into(out, title);
  return out;
}
std::string applying_to(std::string_view company) {
  std::string out;
  applying_to_into(out, company);
  return out;
}

void queue_meta_into(std::string& out, const PullJob& job) {
  join_into(out, job.company, kSeparator, ats_display_name(job.ats));
}

std::optional<CurrentJob> current_job(const AppState& s) {
  if (s.handoff_fill) {
    return CurrentJob{getting_ready(s.handoff_fill->title), s.handoff_fill->status, s.handoff_fill->progress,
                      std::string(kFillingNote), true};
  }
  if (!s.activity_company) return std::nullopt;
  CurrentJob job;
  job.title = s.handoff_filling ? getting_ready(s.current_label.value_or(s.handoff_label))
                                : applying_to(*s.activity_company);
  job.status_line = s.status_line;
  job.progress = s.fill_progress;
  if (s.handoff_filling) job.note = std::string(kFillingNote);
  job.handoff = s.handoff_filling;
  return job;
}

// A countdown reads differently each second, so a held form's texts change at once.
std::optional<HeldCard> held_card(const AppState& s, SysTime server_now, std::optional<SysTime>& soonest) {
  const HeldPick* first = nullptr;
  for (const auto& [pick_id, held] : s.held_picks) {
    if (first == nullptr || deadline_of(held) < deadline_of(*first)) first = &held;
  }
  if (first == nullptr) return std::nullopt;
  changes_at(soonest, server_now);
  const std::int64_t left = seconds_left(deadline_of(*first), server_now);
  if (first->code_expires_at) {
    return HeldCard{join("Waiting for the code from your phone"sv, kSeparator, countdown_text(left)),
                    left < kCodeUrgentBelow, true};
  }
  return HeldCard{join(first->pick.job.company, kSeparator, countdown_text(left), " left"sv),
                  left < kHoldUrgentBelow, false};
}

void fill_held_row(QueueRow& row, const HeldPick& held, SysTime server_now, std::optional<SysTime>& soonest) {
  row.pick_id = held.pick.pick_id;
  row.letter = capitalize_first(held.pick.job.company);
  applying_to_into(row.title, held.pick.job.company);
  queue_meta_into(row.meta, held.pick.job);
  row.trailing_tone = TrailingTone::steel;
  const std::int64_t left = seconds_left(deadline_of(held), server_now);
  if (held.applying_edits) {
    row.trailing = "Applying your edit\u2026";
  } else if (held.edited_until && *held.edited_until > server_now) {
    row.trailing = "Edited on the page";
    changes_at(soonest, *held.edited_until);
  } else if (!held.code_expires_at) {
    changes_at(soonest, server_now);
    join_into(row.trailing, "held"sv, kSeparator, countdown_text(left));
    if (left < kHoldUrgentBelow) row.trailing_tone = TrailingTone::warning;
  } else {
    changes_at(soonest, server_now);
    join_into(row.trailing, "code"sv, kSeparator, countdown_text(left));
    if (left < kCodeUrgentBelow) row.trailing_tone = TrailingTone::warning;
  }
}

void queue_rows(const AppState& s, SysTime server_now, std::vector<QueueRow>& out,
                std::optional<SysTime>& soonest) {
  std::vector<const HeldPick*> held;
  held.reserve(s.held_picks.size());
  for (const auto& [pick_id, entry] : s.held_picks) held.push_back(&entry);
  std::sort(held.begin(), held.end(), [](const HeldPick* a, const HeldPick* b) {
    const SysTime da = deadline_of(*a);
    const SysTime db = deadline_of(*b);
    return da != db ? da < db : a->pick.pick_id < b->pick.pick_id;
  });
  out.reserve(held.size() + s.pick_queue.size());
  Refill rows(out);
  for (const HeldPick* entry : held) fill_held_row(rows.next(), *entry, server_now, soonest);
  bool first = true;
  for (const QueuedPick& queued : s.pick_queue) {
    const PullPick& pick = queued.pick;
    QueueRow& row = rows.next();
    row.pick_id = pick.pick_id;
    row.letter = capitalize_first(pick.job.company);
    if (pick.mode == "handoff"sv) {
      getting_ready_into(row.title, pick.job.title);
    } else {
      applying_to_into(row.title, pick.job.company);
    }
    queue_meta_into(row.meta, pick.job);
    const bool next = first && !(s.activity_company && *s.activity_company == pick.job.company);
    row.trailing.assign(next ? "next"sv : ""sv);
    row.trailing_tone = TrailingTone::steel;
    first = false;
  }
}

std::optional<UpdateOffer> update_offer(const AppState& s, SysTime server_now,
                                        std::optional<SysTime>& soonest) {
  if (!s.update_shown) return std::nullopt;
  const auto& snooze = s.config.update_snoozed;
  if (snooze && snooze->version == s.update_shown->version && snooze->at > server_now) {
    changes_at(soonest, snooze->at);
    return std::nullopt;
  }
  UpdateOffer offer;
  offer.version = s.update_shown->version;
  offer.notes = s.update_shown->notes;
  offer.busy = worker_busy(s);
  // An installed update waiting for work that began during its download shows that work's busy text.
  offer.downloading = s.update_busy && !offer.busy;
  offer.error_code = s.update_error;
  return offer;
}

std::optional<std::string> kind_chip(const NeedsYouRow& row) {
  if (!row.kind) return std::nullopt;
  const std::string_view kind = *row.kind;
  if (kind == "text") return "Type an answer";
  if (kind == "date") return "Pick a date";
  if (kind == "file") return "Attach a file";
  if (kind == "boolean") return "Yes or no";
  if (kind == "multi_select") return "Pick any";
  if (kind == "single_select") {
    if (row.options && !row.options->empty()) return join("Pick one of "sv, Digits(row.options->size()));
    return "Pick one";
  }
  return std::nullopt;
}

AnswerLayout answer_layout(const NeedsYouRow& row, bool handed_off, const std::vector<ParkOption>& shown) {
  if (handed_off || row.park_reason != "needs_answer"sv) return AnswerLayout::none;
  if (!row.kind) return AnswerLayout::text;
  const std::string_view kind = *row.kind;
  if (kind == "date") return AnswerLayout::date;
  if (kind == "file") return AnswerLayout::none;
  if (kind == "boolean") return AnswerLayout::yes_no;
  if (kind == "multi_select") return shown.empty() ? AnswerLayout::text : AnswerLayout::multi;
  if (kind == "single_select") {
    if (shown.empty()) return AnswerLayout::text;
    const bool long_label = std::any_of(shown.begin(), shown.end(), [](const ParkOption& o) {
      return scalar_count(o.label) > kMaxChipLabelChars;
    });
    return shown.size() > kMaxChipOptions || long_label ? AnswerLayout::select : AnswerLayout::chips;
  }
  return AnswerLayout::text;
}

std::optional<std::string> wall_host(const NeedsYouRow& row) {
  if (row.portal_host) {
    // Taken only when it already is the canonical host, byte for byte.
    if (auto canonical = workday_host(*row.portal_host); canonical && *canonical == *row.portal_host) {
      return canonical;
    }
  }
  return workday_host(row.url);
}

// A set of pick ids viewed in the locked state, held in one allocation (the standard set allocates a node
// per id, and this runs under the state lock for every row).
class IdSet {
 public:
  explicit IdSet(std::size_t most) : slots_(std::bit_ceil(2 * most + 2)) {}

  // True when `id` was not in the set yet. At most `most` ids are ever inserted, so a free slot is always
  // found.
  bool insert(std::string_view id) {
    std::string_view& slot = find(id);
    if (slot.data() != nullptr) return false;
    slot = id;
    return true;
  }
  bool contains(std::string_view id) { return find(id).data() != nullptr; }

 private:
  // The id's slot, or the free slot where it would go. Ids come from std::string, whose data() is never
  // null, so a null view marks a free slot.
  std::string_view& find(std::string_view id) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<std::string_view>{}(id)&mask;; i = (i + 1) & mask) {
      if (slots_[i].data() == nullptr || slots_[i] == id) return slots_[i];
    }
  }

  std::vector<std::string_view> slots_;
};

// The ids of the queued picks, gathered when first asked for: most states have no handed-off row to ask
// about.
class QueuedIds {
 public:
  explicit QueuedIds(const std::deque<QueuedPick>& queue) : queue_(queue) {}

  bool contains(std::string_view id) {
    if (!ids_) {
      ids_.emplace(queue_.size());
      for (const QueuedPick& queued : queue_) ids_->insert(queued.pick.pick_id);
    }
    return ids_->contains(id);
  }

 private:
  const std::deque<QueuedPick>& queue_;
  std::optional<IdSet> ids_;
};

// A handed-off row: the pick and its reason; nothing else of a backend row.
void fill_handed_off_row(NeedsYouPanelRow& row, std::string_view pick_id, std::string_view role,
                         std::string_view company, std::string_view reason, bool show_it) {
  row.pick_id = pick_id;
  row.role = role;
  row.company = company;
  row.reason_text = reason;
  row.question_text.reset();
  row.parked_ago.clear();
  row.handed_off = true;
  row.original_reason_text.reset();
  row.kind_chip.reset();
  row.needs_resume = false;
  row.account_wall = false;
  row.portal_host.reset();
  row.answer_layout = AnswerLayout::none;
  row.options.clear();
  row.show_it = show_it;
  row.kind.reset();
  row.question_id.reset();
}

void fill_backend_row(NeedsYouPanelRow& row, const AppState& s, const NeedsYouRow& in, QueuedIds& queued,
                      bool kit_has_file, SysTime server_now, std::optional<SysTime>& soonest) {
  const bool resume_park = in.park_reason == "resume_missing"sv;
  row.needs_resume = resume_park && !kit_has_file;
  const bool resume_found = resume_park && kit_has_file;
  row.handed_off = in.handed_off.value_or(in.reason_text == "Opening on your Mac"sv ||
                                          in.reason_text == "Opening on your computer"sv);
  const HandoffSlot* slot = nullptr;
  for (const HandoffSlot& candidate : s.handoff_slots) {
    if (candidate.pick_id == in.pick_id) {
      slot = &candidate;
      break;
    }
  }
  row.show_it = slot != nullptr && slot->hold_id.has_value();

  if (row.needs_resume) {
    row.reason_text = "No resume on this computer yet.";
  } else if (!row.handed_off) {
    if (resume_found) {
      row.reason_text = "Resume found. Trying again on the next run.";
    } else if (in.reason_text) {
      row.reason_text = *in.reason_text;
    } else {
      row.reason_text = "Something went wrong on our end";
    }
  } else if (queued.contains(in.pick_id)) {
    row.reason_text = activity_text(s, in.pick_id);
    changes_at(soonest, server_now);  // it reads the free-slot flag
  } else if (slot != nullptr) {
    row.reason_text = kReadyOnComputer;
  } else {
    changes_at(soonest, server_now);  // the free-slot flag is not the state's
    if (!s.free_slot->load(std::memory_order_relaxed)) {
      row.reason_text = kWaitingForBrowser;
    } else {
      row.reason_text = kOpeningOnComputer;
    }
  }

  if (row.handed_off) {
    set_text(row.original_reason_text, in.original_reason_text);
  } else {
    row.original_reason_text.reset();
  }
  row.parked_ago.clear();
  if (in.parked_at) {
    if (auto at = parse_rfc3339(*in.parked_at)) {
      row.parked_ago = relative_time_text(server_now, *at);
      changes_at(soonest, relative_time_changes(server_now, *at));
    }
  }
  row.kind_chip = kind_chip(in);
  if (in.options) {
    const std::size_t shown = std::min(in.options->size(), kMaxShownOptions);
    row.options.assign(in.options->begin(), in.options->begin() + static_cast<std::ptrdiff_t>(shown));
  } else {
    row.options.clear();
  }
  row.answer_layout = answer_layout(in, row.handed_off, row.options);
  row.account_wall = in.park_reason == "account_wall"sv;
  if (row.account_wall) {
    row.portal_host = wall_host(in);
  } else {
    row.portal_host.reset();
  }
  row.pick_id = in.pick_id;
  row.role = in.title;
  row.company = in.company;
  set_text(row.question_text, in.question_text);
  set_text(row.kind, in.kind);
  set_text(row.question_id, in.question_id);
}

bool is_handoff(const QueuedPick& queued) {
  return queued.pick.mode == "handoff"sv;
}

// Rows come from the hand-off slots the backend does not list, then the backend's rows, then the queued
// hand-offs; the first row of each pick stays. Each row is built in place, and only when it stays.
void needs_you_panel(const AppState& s, bool kit_has_file, SysTime server_now, NeedsYouPanel& panel,
                     std::optional<SysTime>& soonest) {
  const auto queued_handoffs =
      static_cast<std::size_t>(std::count_if(s.pick_queue.begin(), s.pick_queue.end(), is_handoff));
  const std::size_t most = s.handoff_slots.size() + s.needs_you_rows.size() + queued_handoffs;
  panel.rows.reserve(most);
  Refill rows(panel.rows);
  IdSet shown(most);
  for (const HandoffSlot& slot : s.handoff_slots) {
    const bool listed = std::any_of(s.needs_you_rows.begin(), s.needs_you_rows.end(),
                                    [&](const NeedsYouRow& row) { return row.pick_id == slot.pick_id; });
    if (listed || !shown.insert(slot.pick_id)) continue;
    fill_handed_off_row(rows.next(), slot.pick_id, slot.title, slot.company, kReadyOnComputer,
                        slot.hold_id.has_value());
  }
  QueuedIds queued(s.pick_queue);
  for (const NeedsYouRow& in : s.needs_you_rows) {
    if (shown.insert(in.pick_id))
      fill_backend_row(rows.next(), s, in, queued, kit_has_file, server_now, soonest);
  }
  for (const QueuedPick& entry : s.pick_queue) {
    const PullPick& pick = entry.pick;
    if (!is_handoff(entry) || !shown.insert(pick.pick_id)) continue;
    fill_handed_off_row(rows.next(), pick.pick_id, pick.job.title, pick.job.company,
                        activity_text(s, pick.pick_id), false);
    changes_at(soonest, server_now);  // it reads the free-slot flag
  }
  panel.count = count_u32(rows.size());
  panel.offline = s.needs_you_offline;
  panel.loading = s.needs_you_loading;
}

std::vector<ResumeKitEntry> kit_rows(const AppState& s, const PanelDisk& disk) {
  std::unordered_set<std::string_view> no_bytes;
  for (const auto& [id, sha] : s.no_bytes_resumes) no_bytes.insert(sha);
  std::vector<ResumeKitEntry> rows;
  rows.reserve(s.resume_kit.size());
  for (const ResumeRendition& entry : s.resume_kit) {
    ResumeKitEntry row = entry;
    row.on_this_device = disk.kit_sha256s.contains(entry.sha256);
    row.sync_state = row.on_this_device ? "local" : no_bytes.contains(entry.sha256) ? "no_bytes" : "pending";
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

PanelDisk look_at_panel_disk(bool chrome_matters) {
  PanelDisk disk;
  KitFolderLook kit = look_at_kit_folder();
  disk.kit_has_file = kit.has_file;
  for (auto& [sha, path] : kit.files) disk.kit_sha256s.insert(sha);
  if (chrome_matters) {
    // Only the environment is needed to find Chrome, not the program's own folder.
    EngineLocations locations;
    locations.env = childproc::current_environment();
    disk.chrome_found = locations.chrome_installed();
  }
  return disk;
}

bool worker_busy(const AppState& s) {
  // An open hand-off window is a form the person is finishing by hand: a restart would close it.
  return s.phase > kPhaseIdle || s.handoff_fill.has_value() || !s.held_picks.empty() ||
         !s.handoff_slots.empty();
}

std::string capitalize_first(std::string_view text) {
  if (text.empty()) return {};
  // An ASCII first character maps to its ASCII upper case in every locale but the Turkic ones, where "i"
  // gives U+0130: that letter is left to GLib, like every other character.
  if (const auto c = static_cast<unsigned char>(text.front()); c != 0 && c < 0x80 && c != 'i') {
    return std::string(1, static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  }
  const gunichar first = g_utf8_get_char_validated(text.data(), static_cast<gssize>(text.size()));
  if (first == static_cast<gunichar>(-1) || first == static_cast<gunichar>(-2)) return "\uFFFD";
  if (first == 0) return {};
  const gssize length = g_utf8_next_char(text.data()) - text.data();
  gchar* upper = g_utf8_strup(text.data(), length);
  std::string out(upper);
  g_free(upper);
  return out;
}

std::string ats_display_name(std::string_view key) {
  if (key == "greenhouse") return "Greenhouse";
  if (key == "ashby") return "Ashby";
  if (key == "lever") return "Lever";
  if (key.empty()) return {};
  // The rest follows the first character (one byte when that is not valid UTF-8).
  const gunichar first = g_utf8_get_char_validated(key.data(), static_cast<gssize>(key.size()));
  const bool valid = first != static_cast<gunichar>(-1) && first != static_cast<gunichar>(-2);
  const std::size_t length = valid ? static_cast<std::size_t>(g_utf8_next_char(key.data()) - key.data()) : 1;
  return capitalize_first(key) + std::string(key.substr(length));
}

std::string relative_time_text(SysTime now, SysTime then) {
  const std::int64_t s = difference_ns(now, then) / 1'000'000'000;
  if (s < 60) return "just now";
  if (s <= 3599) return join(Digits(s / 60), "m ago"sv);
  if (s <= 86399) return join(Digits(s / 3600), "h ago"sv);
  if (s < 172800) return "yesterday";
  return join(Digits(s / 86400), "d ago"sv);
}

SysTime relative_time_changes(SysTime now, SysTime then) {
  const std::int64_t s = difference_ns(now, then) / 1'000'000'000;
  if (s < 60) return plus_seconds(then, 60);
  if (s <= 3599) return plus_seconds(then, (s / 60 + 1) * 60);
  if (s <= 86399) return plus_seconds(then, (s / 3600 + 1) * 3600);
  if (s < 172800) return plus_seconds(then, 172800);
  if (s / 86400 >= std::numeric_limits<std::int64_t>::max() / 86400 - 1) return SysTime::max();
  return plus_seconds(then, (s / 86400 + 1) * 86400);
}

std::int64_t seconds_left(SysTime deadline, SysTime now) {
  return difference_ns(deadline, now) / 1'000'000'000;
}

std::string countdown_text(std::int64_t seconds) {
  const std::int64_t s = std::max<std::int64_t>(seconds, 0);
  const Digits minutes(s / 60);
  const char seconds_text[2] = {static_cast<char>('0' + s % 60 / 10), static_cast<char>('0' + s % 10)};
  return join(std::string_view(minutes).size() < 2 ? "0"sv : ""sv, minutes, ":"sv,
              std::string_view(seconds_text, 2));
}

std::string activity_text(const AppState& s, std::string_view pick_id) {
  const bool filling = (s.phase > kPhaseIdle && s.current_pick == pick_id) ||
                       (s.handoff_fill && s.handoff_fill->pick_id == pick_id);
  if (filling) return std::string(kFillingNote);
  if (s.handoff_waiting_logged.contains(std::string(pick_id))) return std::string(kWaitingForBrowser);
  if (s.free_slot->load(std::memory_order_relaxed)) return std::string(kOpeningOnComputer);
  return std::string(kWaitingForBrowser);
}

PanelState build_panel_state(const AppState& s, SysTime server_now, const PanelDisk& disk) {
  PanelState out;
  build_panel_state(s, server_now, disk, out);
  return out;
}

void build_panel_state(const AppState& s, SysTime server_now, const PanelDisk& disk, PanelState& out) {
  const bool paired = s.paired();
  if (s.setup) {
    out.screen = PanelScreen::setup;
  } else if (!paired) {
    out.screen = PanelScreen::pairing;
  } else if (!s.config.onboarding_seen) {
    out.screen = PanelScreen::onboarding;
  } else {
    out.screen = PanelScreen::panel;
  }
  out.connection = s.offline ? PanelConnection::offline : PanelConnection::online;
  out.error_code = shown_error_code(s);
  if (s.paused) {
    out.run_state = RunState::paused;
  } else if (s.handoff_fill || s.phase > kPhaseIdle) {
    out.run_state = RunState::filling;
  } else if (out.error_code) {
    out.run_state = RunState::error;
  } else {
    out.run_state = RunState::idle;
  }
  out.paused = s.paused;
  out.headline = !paired     ? "Pair this computer"
                 : s.offline ? "Offline"
                 : s.paused  ? "Worker is paused"
                             : "Worker is on";
  const std::size_t held = s.held_picks.size();
  if (held == 1) {
    out.subhead = "1 waiting for you";
  } else if (held > 1) {
    out.subhead = join(Digits(held), " waiting for you"sv);
  } else {
    out.subhead.reset();
  }

  out.changes_by_itself.reset();
  out.current = current_job(s);
  out.held = held_card(s, server_now, out.changes_by_itself);
  queue_rows(s, server_now, out.queue, out.changes_by_itself);
  out.today.assign(s.today_rows.begin(), s.today_rows.end());
  out.skipped.assign(s.skipped_rows.begin(), s.skipped_rows.end());
  out.counts.queued = count_u32(s.pick_queue.size() + held);
  out.counts.today = count_u32(static_cast<std::size_t>(std::count_if(
      s.today_rows.begin(), s.today_rows.end(), [](const LogRow& r) { return r.mark == LogMark::receipt; })));
  out.counts.per_hour = s.config.pace_per_hour;
  out.settings = PanelSettings{s.config.keep_awake, s.config.pace_per_hour, s.auto_mode};
  out.pairing = PairingState{s.pairing_submitting, s.pairing_error};
  out.loading = !s.pulled_once;

  out.resume_kit = kit_rows(s, disk);
  out.resume_kit_busy = s.resume_kit_busy;
  out.resume_kit_error = s.resume_kit_error;
  const bool any_local = std::any_of(out.resume_kit.begin(), out.resume_kit.end(),
                                     [](const ResumeKitEntry& e) { return e.on_this_device; });
  if (!out.resume_kit.empty() && !any_local) {
    out.resume_kit_banner =
        PanelBanner{"Add your resume on this computer.",
                    "Your resume is on your other computer. Add it here too, from the tray menu."};
  } else {
    out.resume_kit_banner.reset();
  }
  set_text(out.resume_breaker_message, s.resume_missing_streak >= kBreakerStreak
                                           ? std::optional("Add your resume to keep going."sv)
                                           : std::nullopt);
  out.setup = s.setup;
  needs_you_panel(s, disk.kit_has_file, server_now, out.needs_you, out.changes_by_itself);
  out.active_tab = s.active_tab;
  if (!disk.chrome_found && !s.config.google_signin_nudge_seen) {
    out.google_signin_nudge = PanelBanner{
        "Sign into Google once",
        "Sign into Google once in Sorvin's window. Job sites then treat you like a regular person."};
  } else {
    out.google_signin_nudge.reset();
  }
  out.update = update_offer(s, server_now, out.changes_by_itself);
  out.notices_unread = count_u32(static_cast<std::size_t>(std::count_if(
      s.notices.begin(), s.notices.end(), [](const Notice& n) { return !n.read && !n.dismissed; })));
}

}  // namespace sorvin
