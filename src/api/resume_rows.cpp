/*
 * Writes resume entries as JSON, the list writer calling the single-entry writer for each one. An
 * empty list still gives a member holding [], and a member already under that name is replaced.
 */
#include "api/resume_rows.hpp"

namespace sorvin {

Json serialize_resume_rendition(const ResumeRendition& entry) {
  Json out = Json::object();
  out["id"] = entry.id;
  out["name"] = entry.name;
  out["version"] = entry.version;
  out["sha256"] = entry.sha256;
  out["format"] = entry.format;
  out["on_this_device"] = entry.on_this_device;
  out["sync_state"] = entry.sync_state;
  return out;
}

void serialize_resume_list(Json& object, std::string_view name, const std::vector<ResumeRendition>& entries) {
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(serialize_resume_rendition(e));
  object[std::string(name)] = std::move(list);
}

}  // namespace sorvin
