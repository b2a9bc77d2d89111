// The resume workshop's tasks on this computer: reading a resume's text for the backend (through the
// engine's text extraction script) and taking in the document the backend edited (the engine's document
// edit script on the person's own Word file where it can, else the rendered download), plus the report of
// a text task that could not be done.
//
// Every road ends in a log line; none reaches the panel. Both scripts run under deadlines and are killed
// with their process group past them, so a run always ends and frees its workshop id, and under a limit of
// their address space. Staging folders are private (mode 0700, unpredictable names) and removed on every
// road except the hand-over to the re-add. The state lock is taken only to copy the backend client.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/picks.hpp"
#include "api/workshop.hpp"

namespace sorvin {

class App;

// The most virtual memory a document script may map: ample for any kit file (at most 64 MB), while a
// document that would unpack to gigabytes fails inside the script instead of drawing the system's
// out-of-memory killer onto the worker.
inline constexpr std::uint64_t kDocumentScriptAddressSpace = 2ull * 1024 * 1024 * 1024;

// The extractor's failure code from its standard error: the "error" member when it is a string, else
// "E_EXTRACT_FAILED" (also for text that is not JSON).
std::string extractor_error_code(std::string_view stderr_text);

// The document edit's failure code from its standard error: the "error" member when it is a string, else
// "E_APPLY_FAILED".
std::string apply_error_code(std::string_view stderr_text);

// True when the edited paragraphs may be written into the person's own document: the source was exactly
// "docx" and there is at least one paragraph.
bool in_place_edit_wanted(const WorkshopFileResponse& reply);

// One workshop task, start to end; it never throws. `workshops_running` is its starter's: the pull that
// marked the id frees it once this has returned.
void run_workshop_task(App& app, const std::filesystem::path& interpreter,
                       const std::filesystem::path& extract_text_script,
                       const std::filesystem::path& apply_docx_script, const WorkshopTask& task);

// The file branch: fetches the edited file's description and hands the document to the re-add step.
void fetch_workshop_file(App& app, std::string_view workshop_id, const std::filesystem::path& interpreter,
                         const std::filesystem::path& apply_docx_script);

// Tells the backend that the text of this workshop cannot be given, and why (`word`).
void report_workshop_failed(App& app, std::string_view workshop_id, std::string_view word);

}  // namespace sorvin
