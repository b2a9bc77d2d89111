/*
 * Joins a MainRoad and a BackOffice on one FakeBackend, and adds the control routes and the demo
 * data around them. install_backend builds the road first, gives the office callbacks into the
 * road, then gives the road callbacks into the office. Those callbacks and the control routes hold
 * raw pointers and references into the returned Backend, so the FakeBackend has to stop serving
 * before that object goes. Snapshot and restore treat both halves as one account.
 */
#include "backend.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sorvin::fake {
namespace {

// Folds a missing member, a member that is not a string and a body that is not an object into "",
// so the control routes need a single empty() test. A body that is not JSON arrives as null and
// ends here too.
std::string text_of(const Json& body, const char* name) {
  if (!body.is_object()) return {};
  const auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A one-page PDF that says what it is.
std::string demo_resume_pdf() {
  const std::string stream = "BT /F1 14 Tf 72 720 Td (Pat Example - demo resume) Tj ET";
  // An object's number is its position here plus one, and references such as "2 0 R" rely on it,
  // so reordering or inserting entries means renumbering them.
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The xref table needs byte offsets, so each is taken before its object is appended; the first
    // is 9, the length of the header line with its newline.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    // An xref entry must be exactly 20 bytes: 10 digits, a space, 5 digits, a space, n, a space
    // and a newline. The 21st byte holds the terminator.
    char line[21];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

Reply control_refusal(int status, std::string why) {
  return Reply::json({{"error", std::move(why)}}, status);
}

void install_control(FakeBackend& fake, Backend& backend, MainRoad& road, BackOffice& office) {
  fake.route("POST", "/control/v1/picks", [&backend, &road](const RecordedRequest& req) {
    const Json body = req.json();
    const std::string pick_id = text_of(body, "pick_id");
    if (pick_id.empty()) return control_refusal(400, "pick_id is required");
    const std::string company = text_of(body, "company");
    const std::string mode = text_of(body, "mode");
    road.push_pick(
        backend.demo_pick(pick_id, company.empty() ? "Acme" : company, mode.empty() ? "fill" : mode));
    return Reply::json({{"queued", pick_id}});
  });
  fake.route("GET", "/control/v1/holds", [&office](const RecordedRequest&) {
    Json holds = Json::array();
    for (const std::string& id : office.hold_ids()) {
      Json h = office.hold(id);
      // h is a local copy, so dropping "fields" shortens the reply without touching the office's
      // hold.
      h.erase("fields");
      holds.push_back(std::move(h));
    }
    return Reply::json(holds);
  });
  fake.route("POST", "/control/v1/decide", [&office](const RecordedRequest& req) {
    static const std::set<std::string> kStatuses = {"approved", "skipped", "expired"};
    const Json body = req.json();
    const std::string status = text_of(body, "status");
    if (kStatuses.count(status) == 0) return control_refusal(400, "status is approved, skipped or expired");
    const std::string hold_id = text_of(body, "hold_id");
    if (!office.decide(hold_id, status)) return control_refusal(404, "no such hold");
    return Reply::json({{"hold_id", hold_id}, {"status", status}});
  });
  fake.route("GET", "/control/v1/decisions", [&office](const RecordedRequest&) {
    Json out = Json::array();
    for (Json& d : office.decisions_made()) out.push_back(std::move(d));
    return Reply::json(out);
  });
  fake.route("GET", "/control/v1/receipts", [&office](const RecordedRequest&) {
    Json out = Json::array();
    for (Json& r : office.receipts()) out.push_back(std::move(r));
    return Reply::json(out);
  });
}

}  // namespace

void Backend::add_demo_resume() {
  const std::string pdf = demo_resume_pdf();
  office->add_resume(kDemoResumeId, "Pat Example resume.pdf", "pdf", pdf, sha256_hex(pdf));
}

Json Backend::demo_pick(const std::string& pick_id, const std::string& company,
                        const std::string& mode) const {
  Json pick = MainRoad::demo_pick(pick_id, company, mode);
  const Json resume = office->resume(kDemoResumeId);
  // Anything but an object leaves the pick as MainRoad built it. The five pairs form one object,
  // and Json::array makes the member a list with that single entry.
  if (resume.is_object()) {
    pick["resume_renditions"] = Json::array({{{"id", resume["id"]},
                                              {"name", resume["name"]},
                                              {"version", resume["version"]},
                                              {"sha256", resume["sha256"]},
                                              {"format", resume["format"]}}});
  }
  return pick;
}

Json Backend::snapshot() const {
  return {{"road", road->snapshot()}, {"office", office->snapshot()}};
}

bool Backend::restore(const Json& saved) {
  // Both members are checked first because operator[] on a const Json must not be given a missing
  // key.
  if (!saved.is_object() || !saved.contains("road") || !saved.contains("office")) return false;
  // Kept for the rollback: once the road has taken the saved state, a refusal by the office would
  // otherwise leave the two halves from different snapshots.
  const Json before = road->snapshot();
  if (!road->restore(saved["road"])) return false;
  if (office->restore(saved["office"])) return true;
  road->restore(before);  // all or nothing
  return false;
}

void Backend::stop() {
  if (office) office->stop();
  if (road) road->stop();
}

std::unique_ptr<Backend> install_backend(FakeBackend& fake, MainRoad::Options road_options,
                                         BackOffice::Options office_options) {
  auto backend = std::make_unique<Backend>();
  backend->road = MainRoad::install(fake, std::move(road_options));
  // Raw pointers go into the callbacks; they stay valid after the return because handing on a
  // unique_ptr does not move what it owns.
  MainRoad* road = backend->road.get();
  // Set before the office is installed because the options are moved into it. Values the caller
  // put in these two members are overwritten.
  office_options.device_token_ok = [road](const std::string& token) {
    const auto tokens = road->device_tokens();
    return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
  };
  office_options.pick_delivered = [road](const std::string& token, const std::string& pick_id) {
    return road->delivered_to(token, pick_id);
  };
  backend->office = BackOffice::install(fake, std::move(office_options));
  BackOffice* office = backend->office.get();
  road->set_lockbox_pending([office] { return office->pending_boxes(); });
  road->set_parks([office] { return office->parks(); });
  road->set_taken_up(
      [office](const std::string&, const std::string& pick_id) { return office->pick_taken_up(pick_id); });
  road->set_expired_hold_commands(
      [office](const std::string& token) { return office->take_expired_holds(token); });
  road->set_expired_holds([office](const std::string& token) { return office->expired_holds(token); });
  install_control(fake, *backend, *road, *office);
  return backend;
}

}  // namespace sorvin::fake
