/*
 * Reads needs-you rows from JSON into structs and writes them back as JSON with a fixed set of
 * members. A fetch goes through call_with_session to NeedsYouList::from_json, which reads rows,
 * their questions and their options; the writers nest in the same way, list to row to question to
 * option. The two directions are not mirror images: a member may be absent on reading, yet is
 * always written, as null when it has no value. A new member therefore needs a place in the
 * struct, the name list, the reader and the writer.
 */
#include "api/needs_you.hpp"

#include "api/record_read.hpp"
#include "api/reply.hpp"
#include "api/rpc.hpp"

namespace sorvin {

using namespace records;

// Serves the options of both a row and a question. An option needs its value and its label;
// neither has a fallback.
std::expected<ParkOption, JsonError> ParkOption::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "ParkOption", {"value", "label"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "ParkOption");
  ParkOption out;
  out.value = f.str("value");
  out.label = f.str("label");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::expected<NeedsYouQuestion, JsonError> NeedsYouQuestion::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "NeedsYouQuestion",
                           {"id", "question_key", "question_text", "field_label", "kind", "options",
                            "options_truncated", "required", "position"},
                           storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "NeedsYouQuestion");
  NeedsYouQuestion out;
  // Only id and question_text are read as required. The rest stay empty when absent, apart from
  // position, which falls back to 0.
  out.id = f.str("id");
  out.question_key = f.opt_str("question_key");
  out.question_text = f.str("question_text");
  out.field_label = f.opt_str("field_label");
  out.kind = f.opt_str("kind");
  out.options = opt_record_list<ParkOption>(f, "options");
  out.options_truncated = f.opt_bool("options_truncated");
  out.required = f.opt_bool("required");
  out.position = def_u32(f, "position", 0);
  // Errors met by any of the reads above, including those inside the options list, have to be
  // collected before out is used, so this check comes last.
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::expected<NeedsYouRow, JsonError> NeedsYouRow::from_json(const Json& value) {
  Json storage;
  auto obj =
      record_object(value, "NeedsYouRow",
                    {"pick_id", "company", "title", "url", "ats", "park_reason", "reason_text", "parked_at",
                     "question_key", "question_text", "kind", "options", "handed_off", "original_reason_text",
                     "question_id", "open_question_count", "questions", "portal_host"},
                    storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "NeedsYouRow");
  NeedsYouRow out;
  // The five members read with str identify the job and must be there; a row without one of them
  // is refused.
  out.pick_id = f.str("pick_id");
  out.company = f.str("company");
  out.title = f.str("title");
  out.url = f.str("url");
  out.ats = f.str("ats");
  out.park_reason = f.opt_str("park_reason");
  out.reason_text = f.opt_str("reason_text");
  out.parked_at = f.opt_str("parked_at");
  out.question_key = f.opt_str("question_key");
  out.question_text = f.opt_str("question_text");
  out.kind = f.opt_str("kind");
  out.options = opt_record_list<ParkOption>(f, "options");
  out.handed_off = f.opt_bool("handed_off");
  out.original_reason_text = f.opt_str("original_reason_text");
  out.question_id = f.opt_str("question_id");
  // Taken as sent and not compared with the questions list: a count of 3 beside two questions is
  // kept as it is.
  out.open_question_count = opt_u32(f, "open_question_count");
  // A plain vector, unlike options: a missing list and an empty one become the same thing here,
  // and both are written back as [].
  out.questions = def_record_list<NeedsYouQuestion>(f, "questions");
  out.portal_host = f.opt_str("portal_host");
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::expected<NeedsYouList, JsonError> NeedsYouList::from_json(const Json& value) {
  // An error ends the read with no partial list; unlike the lockbox pull, nothing here salvages
  // the remaining rows.
  auto rows = read_record_array<NeedsYouRow>(value, "needs_you_list");
  if (!rows) return std::unexpected(rows.error());
  return NeedsYouList{std::move(*rows)};
}

namespace {
// Tests whether a value is present, not what it is: false, 0 and "" are written as themselves, and
// only an empty optional becomes null.
template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}
}  // namespace

Json park_option_json(const ParkOption& option) {
  Json out = Json::object();
  out["value"] = option.value;
  out["label"] = option.label;
  return out;
}

Json serialize_park_options(const std::vector<ParkOption>& options) {
  // Starting from an array makes an empty list come out as [] instead of null.
  Json out = Json::array();
  for (const auto& o : options) out.push_back(park_option_json(o));
  return out;
}

Json needs_you_question_json(const NeedsYouQuestion& q) {
  Json out = Json::object();
  out["id"] = q.id;
  out["question_key"] = or_null(q.question_key);
  out["question_text"] = q.question_text;
  out["field_label"] = or_null(q.field_label);
  out["kind"] = or_null(q.kind);
  // Three cases stay apart for the reader of this JSON: no list is null, an empty list is [], and
  // a filled one is an array of value and label pairs. The row writer does the same.
  out["options"] = q.options ? serialize_park_options(*q.options) : Json(nullptr);
  out["options_truncated"] = or_null(q.options_truncated);
  out["required"] = or_null(q.required);
  out["position"] = q.position;
  return out;
}

Json needs_you_row_json(const NeedsYouRow& row) {
  Json out = Json::object();
  out["pick_id"] = row.pick_id;
  out["company"] = row.company;
  out["title"] = row.title;
  out["url"] = row.url;
  out["ats"] = row.ats;
  out["park_reason"] = or_null(row.park_reason);
  out["reason_text"] = or_null(row.reason_text);
  out["parked_at"] = or_null(row.parked_at);
  out["question_key"] = or_null(row.question_key);
  out["question_text"] = or_null(row.question_text);
  out["kind"] = or_null(row.kind);
  out["options"] = row.options ? serialize_park_options(*row.options) : Json(nullptr);
  out["handed_off"] = or_null(row.handed_off);
  out["original_reason_text"] = or_null(row.original_reason_text);
  out["question_id"] = or_null(row.question_id);
  out["open_question_count"] = or_null(row.open_question_count);
  // Built separately so that a row without questions still carries an array, which a reader can
  // loop over without a null check.
  Json questions = Json::array();
  for (const auto& q : row.questions) questions.push_back(needs_you_question_json(q));
  out["questions"] = std::move(questions);
  out["portal_host"] = or_null(row.portal_host);
  return out;
}

// Keeps the order of the rows and gives [] when nothing waits.
Json needs_you_list_json(const std::vector<NeedsYouRow>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(needs_you_row_json(r));
  return out;
}

std::expected<std::vector<NeedsYouRow>, ApiError> fetch_needs_you(const BackendClient& client) {
  // The procedure gets an empty object as its arguments; no filter or limit is passed.
  auto list = call_with_session<NeedsYouList>(client, "needs_you_list", RpcArgs::object());
  if (!list) return std::unexpected(std::move(list.error()));
  // The explicit move is needed: rows is a member of list, so a plain return would copy the whole
  // vector.
  return std::move(list->rows);
}

}  // namespace sorvin
