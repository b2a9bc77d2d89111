// The resume kit's row writer: one resume entry as the panel shows it and as resumes.json and the held-pick
// cache store it, always the same seven members in the same order.
#pragma once

#include <string_view>
#include <vector>

#include "api/picks.hpp"
#include "common/json.hpp"

namespace sorvin {

// {"id","name","version","sha256","format","on_this_device","sync_state"}
Json serialize_resume_rendition(const ResumeRendition& entry);
// Adds `name` to `object` holding the array of the entries, each written as above.
void serialize_resume_list(Json& object, std::string_view name, const std::vector<ResumeRendition>& entries);

}  // namespace sorvin
