// The panel page in WebKitGTK, the window's own engine, with a long needs-you list: the first draw of the
// list and each later push (one row changed, or none), as the worker pushes them. Each time runs from the
// push handed to the shell, as the worker hands it, to the end of the frame that paints it: the bridge's
// delivery, the page's own listener (its check of the state), its drawing, layout and paint. The counter
// `in_page_ms` is the page's part alone, from the push reaching its script to its layout done.
// Needs a display: run it as tests/shell_gtk/with-display.sh build-rel/benchmarks/bench_panel_page.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "panel/panel_builder.hpp"
#include "panel/panel_state.hpp"
// The page in its window, driven as the shell's own page tests drive it.
#include "shell_gtk/page_driver.hpp"

namespace {

using namespace sorvin;
using namespace sorvin::shell;

// The main panel on the needs-you tab with `rows` rows of the usual kinds; `changed` gives one row another
// age.
std::string needs_you_state(int rows, int changed = -1, int age = 0) {
  PanelState s;
  s.screen = PanelScreen::panel;
  s.headline = "3 need you";
  s.loading = false;
  s.active_tab = PanelTab::needs_you;
  s.settings = PanelSettings{true, 12, false};
  const AnswerLayout layouts[] = {AnswerLayout::yes_no, AnswerLayout::chips, AnswerLayout::select,
                                  AnswerLayout::multi,  AnswerLayout::text,  AnswerLayout::date,
                                  AnswerLayout::none};
  for (int i = 0; i < rows; ++i) {
    NeedsYouPanelRow row;
    row.pick_id = "pick-" + std::to_string(i);
    row.role = "Staff Engineer";
    row.company = "Company " + std::to_string(i);
    row.reason_text = "We need one answer from you";
    row.answer_layout = layouts[i % 7];
    if (row.answer_layout != AnswerLayout::none) {
      row.question_text = "Are you willing to relocate to one of our offices?";
      row.kind_chip = "Question";
      row.question_id = "q-" + std::to_string(i);
    }
    row.options = {{"yes", "Yes"}, {"no", "No"}, {"maybe", "Open to discussing it"}};
    row.parked_ago = (i == changed ? std::to_string(age) : std::string("5")) + " min ago";
    s.needs_you.rows.push_back(std::move(row));
  }
  s.needs_you.count = static_cast<std::uint32_t>(rows);
  return serialize_panel_state(s);
}

// The main panel as it stands with one form held and the panel shown: the held card, the queue tab with the
// held pick's row and a few more, the settings and the resume kit below. Each second the worker pushes it
// again with both countdowns one second on.
std::string held_state(int seconds_left) {
  PanelState s;
  s.screen = PanelScreen::panel;
  s.headline = "Held for your approval";
  s.loading = false;
  s.run_state = RunState::idle;
  s.active_tab = PanelTab::queue;
  s.settings = PanelSettings{true, 12, false};
  // The worker's own texts: their widths change from second to second as the digits do.
  const std::string left = countdown_text(seconds_left);
  s.held = HeldCard{"Company 0 · " + left + " left", false, false};
  for (int i = 0; i < 6; ++i) {
    QueueRow row;
    row.pick_id = "pick-" + std::to_string(i);
    row.letter = "C";
    row.title = "Staff Engineer";
    row.meta = "Company " + std::to_string(i) + " · Remote";
    row.trailing = i == 0 ? "held · " + left : "";
    s.queue.push_back(std::move(row));
  }
  s.counts.queued = 6;
  ResumeKitEntry resume;
  resume.id = "resume-1";
  resume.name = "Resume (engineering)";
  resume.version = 3;
  resume.format = "pdf";
  resume.on_this_device = true;
  resume.sync_state = "synced";
  s.resume_kit = {resume};
  return serialize_panel_state(s);
}

// One window with the built-in page, as the worker shows it, for the whole run.
class Page : PageDriver {
 public:
  static Page& get() {
    static Page page;
    return page;
  }

  bool ready() const { return view_ != nullptr; }

  // Runs `body` as an async function in the page; its result as JSON text, or "error: …".
  std::string js(const std::string& body) {
    bool in_time = false;
    return run_js(body, in_time);
  }

  struct Took {
    double painted_ms;  // from the push handed to the shell to the end of the frame that paints it
    double in_page_ms;  // from the push reaching the page's script to its layout done
  };

  // Pushes `state` and returns its times, or nothing when the page never drew it. The page's part starts at
  // a marker event sent just before the state, which the page takes in the same task, so the page's own
  // listener (its check of the state, and a push it draws there and then) is in it; its drawing runs in the
  // task the push came in (the render's microtask comes before ours), and ends with the layout forced once
  // it is done. The whole time ends in a zero-delay timer set from the next animation frame's callback: drawn
  // on the CPU, WebKit runs that callback inside the rendering update that paints, and the timer after it.
  // Both ends of the whole time are the wall clock, the program's and the page's. `split` counts pushes whose
  // marker came in a task of its own: their page part holds the wait between the two.
  std::optional<Took> push(const std::string& state) {
    const std::string armed =
        js("window.__drawn = new Promise((resolve) => {"
           "  const ipc = window.__SORVIN_IPC__;"
           "  let start = null; let sameTask = false;"
           "  const stopStart = ipc.listen('bench://start', () => {"
           "    stopStart(); start = performance.now(); sameTask = true;"
           "    queueMicrotask(() => { sameTask = false; });"
           "  });"
           "  const stop = ipc.listen('worker://state', () => {"
           "    stop();"
           "    const now = performance.now();"
           "    if (start === null) start = now;"
           "    if (!sameTask) window.__split = (window.__split || 0) + 1;"
           "    Promise.resolve().then(() => { document.querySelector('#root').getBoundingClientRect(); "
           "      const inPage = performance.now() - start;"
           "      requestAnimationFrame(() => setTimeout(() => "
           "        resolve([performance.timeOrigin + performance.now(), inPage]), 0)); });"
           "  });"
           "}); return true;");
    if (armed != "true") return std::nullopt;
    if (!shell_->emit_text("bench://start", std::to_string(++marks_)).has_value()) return std::nullopt;
    const double handed_ms = static_cast<double>(g_get_real_time()) / 1000.0;
    if (!shell_->emit_text("worker://state", state).has_value()) return std::nullopt;
    const Json took = Json::parse(js("return await window.__drawn;"), nullptr, false);
    if (!took.is_array() || took.size() != 2 || !took[0].is_number() || !took[1].is_number())
      return std::nullopt;
    return Took{took[0].get<double>() - handed_ms, took[1].get<double>()};
  }

  // Pushes timed from a marker that came in a task of its own (see `push`).
  int split() {
    return std::atoi(js("const n = window.__split || 0; window.__split = 0; return n;").c_str());
  }

  // The number of needs-you rows the page has drawn.
  int rows_drawn() {
    return std::atoi(js("return document.querySelectorAll('.needs-you-row').length;").c_str());
  }

 private:
  Page() {
    if (!open_gtk_display()) return;
    shell_ = std::make_unique<GtkShell>(panel_shell_options(true));
    const std::string first = needs_you_state(0);
    shell_->set_command_handler([first](std::string_view name, const Json&, CommandReply reply) {
      if (name == "get_state") {
        reply(Json::parse(first));
      } else if (name == "lock_code") {
        reply(Json{{"code", "K7PQ-2QX9-M4TW"}});
      } else if (name == "portal_list" || name == "notices_list") {
        reply(Json::array());
      } else {
        reply(Json(nullptr));
      }
    });
    view_ = testing::native_view(*shell_, "main");
    // Drawn once its first state is in and its fonts are loaded.
    const bool drawn = pump_until([&] {
      return js("await document.fonts.ready; return "
                "document.querySelector('.panel-shell[data-screen=\"panel\"]') "
                "!== null;") == "true";
    });
    if (!drawn) view_ = nullptr;
  }

  std::unique_ptr<GtkShell> shell_;
  long marks_ = 0;
};

// The list drawn from nothing: a state with no rows, then one with `rows` rows.
void BM_FirstDraw(benchmark::State& state) {
  Page& page = Page::get();
  if (!page.ready()) {
    state.SkipWithError("no display or the page did not draw");
    return;
  }
  const int rows = static_cast<int>(state.range(0));
  const std::string empty = needs_you_state(0);
  const std::string full = needs_you_state(rows);
  int drawn = 0;
  double in_page = 0;
  for (auto _ : state) {
    if (!page.push(empty)) {
      state.SkipWithError("the page did not draw the empty list");
      return;
    }
    const auto took = page.push(full);
    if (!took) {
      state.SkipWithError("the page did not draw the list");
      return;
    }
    state.SetIterationTime(took->painted_ms / 1000.0);
    in_page += took->in_page_ms;
    drawn = page.rows_drawn();
  }
  state.counters["rows_drawn_first"] = drawn;
  state.counters["in_page_ms"] = benchmark::Counter(in_page, benchmark::Counter::kAvgIterations);
  state.counters["split"] = page.split();
}
// A fixed count: each iteration also carries the state through the bridge, untimed, which costs far more than
// the page's own time.
BENCHMARK(BM_FirstDraw)->Arg(100)->Arg(1000)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// Later pushes of the list shown: every row the same but one (its age changes), or none.
void push_again(benchmark::State& state, bool change) {
  Page& page = Page::get();
  if (!page.ready()) {
    state.SkipWithError("no display or the page did not draw");
    return;
  }
  const int rows = static_cast<int>(state.range(0));
  if (!page.push(needs_you_state(rows))) {
    state.SkipWithError("the page did not draw the list");
    return;
  }
  int age = 0;
  double in_page = 0;
  for (auto _ : state) {
    ++age;
    // Unchanged, the state is sent as another text all the same (a space more or less after it): the shell
    // never sends the page the very text it sent last.
    std::string pushed = needs_you_state(rows, change ? 3 : -1, age);
    if (!change && age % 2 == 1) pushed += ' ';
    const auto took = page.push(pushed);
    if (!took) {
      state.SkipWithError("the page did not draw the push");
      return;
    }
    state.SetIterationTime(took->painted_ms / 1000.0);
    in_page += took->in_page_ms;
  }
  state.counters["in_page_ms"] = benchmark::Counter(in_page, benchmark::Counter::kAvgIterations);
  state.counters["split"] = page.split();
}
void BM_PushOneRowChanged(benchmark::State& state) {
  push_again(state, true);
}
void BM_PushUnchanged(benchmark::State& state) {
  push_again(state, false);
}
BENCHMARK(BM_PushOneRowChanged)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PushUnchanged)->Arg(1000)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// A form held: each push one second on, as the worker pushes it while the panel is shown.
void BM_PushHeld(benchmark::State& state) {
  Page& page = Page::get();
  if (!page.ready()) {
    state.SkipWithError("no display or the page did not draw");
    return;
  }
  // On from where the last repetition stopped: the page is sent only a state that differs from the last one,
  // so a repetition that started on the second the last one ended on would wait for a push that never comes.
  static int left = 0;
  left = left == 0 ? 59 : left - 1;
  if (!page.push(held_state(left))) {
    state.SkipWithError("the page did not draw the held form");
    return;
  }
  double in_page = 0;
  for (auto _ : state) {
    left = left == 0 ? 59 : left - 1;
    const auto took = page.push(held_state(left));
    if (!took) {
      state.SkipWithError("the page did not draw the push");
      return;
    }
    state.SetIterationTime(took->painted_ms / 1000.0);
    in_page += took->in_page_ms;
  }
  state.counters["in_page_ms"] = benchmark::Counter(in_page, benchmark::Counter::kAvgIterations);
  state.counters["split"] = page.split();
}
BENCHMARK(BM_PushHeld)->Iterations(60)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
