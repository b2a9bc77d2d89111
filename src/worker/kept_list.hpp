// Requests that must reach the backend even across a failed send, a quit or a crash (the receipt of a form
// that was submitted, the park of a pick the worker can no longer fill) are kept in a small file of the data
// directory, each with the pick it belongs to and its body exactly as sent (with its one idempotency key),
// until the backend takes it.
//
// The file is a JSON array of {"pick": ..., "body": ...}, read entry by entry down to the bytes: an entry
// that cannot be read (not UTF-8, too deep, cut short, a wrong member) is logged and set aside by itself, and
// the file rewritten with the others (common/kept_file). A keyed entry set aside still settles the pick its
// bytes name (picks_set_aside); one that names none is logged as an error. The reader allows the two levels
// the file wraps around a body more than any reply or engine answer nests, and the writer writes only entries
// that read back.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/picks.hpp"
#include "common/json.hpp"
#include "state/app_state.hpp"
#include "worker/pick_waits.hpp"

namespace sorvin {

// How deep the kept files may nest: the deepest reply or engine answer the worker reads (the default reader
// limit), plus the array and the entry object around each body.
inline constexpr std::size_t kKeptFileMaxDepth = JsonParseRules{}.max_depth + 2;

struct KeptEntry {
  PullPick pick;
  Json body;  // as sent, with its idempotency key
  // The account of the pairing that pulled the pick ("account_id" beside the body); none in entries kept
  // before it was written, or under a pairing that named none.
  std::optional<std::string> account_id = std::nullopt;
  // A receipt's: whether the engine was asked to submit the form ("submit_asked": false beside the body
  // only when it was not, the receipt of a fill that ended before any submit; an entry without it was).
  bool submit_asked = true;
};

// Whether the entry may be sent while `paired_account` is paired: it names no account, or that one.
bool kept_for_account(const KeptEntry& entry, const std::optional<std::string>& paired_account);
// Whether the entry waits because another account than its own is paired; each wait of a pick is said once
// in `waits` ("<what> <company> waits: ..."), and its end forgotten so that a later wait is said again.
bool waits_for_its_account(const KeptEntry& entry, const std::optional<std::string>& paired_account,
                           PickWaits& waits, std::string_view what);

// The body's "idempotency_key", or "" when it has none.
std::string kept_key(const Json& body);

class KeptList {
 public:
  // `file_name` under the data directory; `what` names the entries in log lines ("kept receipts"). A keyed
  // list (requests) reads an entry whose body has no idempotency key as unreadable.
  KeptList(std::string file_name, std::string what, bool keyed = true);

  std::filesystem::path path() const;

  // Serialises every read-change-write of the file; the *_locked calls expect it held.
  std::mutex& mutex() { return mutex_; }
  std::vector<KeptEntry> load_locked() const;
  // False when the file could not be written (it holds what it held): the first failure of a run of them is
  // logged, and the write that ends it.
  bool save_locked(const std::vector<KeptEntry>& entries);

  std::vector<KeptEntry> load();
  // Replaces the entry with the same key, or the same pick when `one_per_pick`, else appends. False when
  // the file could not be written.
  bool put(const KeptEntry& entry, bool one_per_pick = false);
  // Removes the entries `drop` names; the file is written only when one went. False when it could not be.
  bool remove_if(const std::function<bool(const KeptEntry&)>& drop);

  // The picks that entries set aside from this file still name (their side files stay on disk): a receipt or
  // park that went aside damaged still settles its pick, so it is never filled again, across restarts too.
  TextSet picks_set_aside() const;

 private:
  std::string file_name_;
  std::string what_;
  bool keyed_;
  std::mutex mutex_;
  bool failing_ = false;  // the last write failed; guarded by mutex_
};

// The entries a kept file's text holds, read one by one, and how many could not be read; none when the text
// is not a JSON array at all.
struct KeptRead {
  std::vector<KeptEntry> entries;
  std::size_t unreadable = 0;
};
std::optional<KeptRead> parse_kept_entries(std::string_view text, bool keyed = true);

}  // namespace sorvin
