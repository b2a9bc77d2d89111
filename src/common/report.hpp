// How the common toolkit reports what it cannot hand back to its caller (a broken file it moved aside, a
// thread that could not start): through one sink, which the logger installs when it is installed, so the
// toolkit depends on nothing above it. Without a sink, the line goes to standard error.
#pragma once

#include <string_view>

namespace sorvin {

enum class ReportLevel { info, warn, error };

using ReportSink = void (*)(ReportLevel level, std::string_view target, std::string_view message);

// Replaces the sink (null: standard error). Safe from any thread.
void set_report_sink(ReportSink sink);

void report(ReportLevel level, std::string_view target, std::string_view message);

}  // namespace sorvin
