#include "api/crash_report.hpp"

#include "api/client.hpp"
#include "api/record_read.hpp"
#include "api/reply.hpp"

namespace sorvin {

namespace {
constexpr std::string_view kCrashReportPath = "worker-crash-report";
}  // namespace

std::expected<CrashReportResponse, JsonError> CrashReportResponse::from_json(const Json& value) {
  Json storage;
  auto obj = record_object(value, "CrashReportResponse", {"ok"}, storage);
  if (!obj) return std::unexpected(obj.error());
  Fields f(**obj, "CrashReportResponse");
  CrashReportResponse out;
  out.ok = records::def_bool(f, "ok", false);
  if (auto r = f.finish(); !r) return std::unexpected(r.error());
  return out;
}

std::expected<void, std::string> post_crash_report(const BackendClient& client, CrashReportBody body,
                                                   std::optional<std::string> device_id) {
  body.device_id = std::move(device_id);
  auto reply = send_once<CrashReportResponse>(client, kCrashReportPath, crash_report_body_json(body), true);
  if (!reply) return std::unexpected(std::string(reply.error().code()));
  return {};
}

}  // namespace sorvin
