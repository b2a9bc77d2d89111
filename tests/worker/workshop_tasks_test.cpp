// The resume workshop's tasks against the fake backend, with the stand-in engine posing as both scripts
// (real child processes): the text upload and its cut, the failure report and its key, the file task's two
// roads, deadlines, and the workshop id freed and staging folders gone on every road.
#include "worker/workshop_tasks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "back_office.hpp"
#include "kit_files/kit_files.hpp"
#include "loop_fixture.hpp"
#include "sidecar/helper_script.hpp"
#include "support/eventually.hpp"
#include "worker/kit_folder.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using testing::HasSubstr;

// Repeats `unit` (one character) `n` times.
std::string repeat(std::string_view unit, std::size_t n) {
  // A unit may take several bytes, so the result has n characters but unit.size() * n bytes:
  // 40,000 of a two-byte character make 80,000 bytes.
  std::string out;
  out.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

class WorkshopTest : public test::LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    office_ = fake::BackOffice::install(*fake_);
    // TMPDIR points at this folder, and staging_left lists it with an iterator that throws when it
    // is missing.
    fs::create_directories(tmp_dir_);
    fs::create_directories(resume_kit_dir());
    scenario(fake::Json::object());
  }
  void TearDown() override {
    // Running tasks are joined before the office stops and the base fixture is torn down, since
    // they may still be using both.
    spawner_.join_running();
    if (office_) office_->stop();
    LoopTest::TearDown();
  }

  // The scenario the stand-in plays for both scripts.
  void scenario(const fake::Json& value) {
    std::ofstream(scenario_path_, std::ios::binary | std::ios::trunc) << value.dump();
  }
  // A kit file; its SHA-256.
  std::string kit_file(const std::string& name, const std::string& bytes) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before the hash is taken in the next one.
    std::ofstream(resume_kit_dir() / name, std::ios::binary | std::ios::trunc) << bytes;
    return *sha256_of_file(resume_kit_dir() / name);
  }
  void run(const WorkshopTask& task) {
    run_workshop_task(*app_, STANDIN_ENGINE, "/engine/extract_text.py", "/engine/apply_docx.py", task);
  }
  // The start records of the interpreter, in order.
  std::vector<fake::Json> starts() const {
    std::vector<fake::Json> out;
    std::ifstream record(record_path_);
    for (std::string line; std::getline(record, line);) {
      const auto entry = fake::Json::parse(line);
      // Record lines without a "start" member are passed over.
      if (entry.contains("start")) out.push_back(entry["start"]);
    }
    return out;
  }
  static WorkshopTask text_task(std::string id, std::string sha) {
    // The hash picks the source among the kit files, by content and not by name.
    return WorkshopTask{WorkshopTask::Kind::Text, std::move(id), std::move(sha)};
  }
  static WorkshopTask file_task(std::string id) {
    // No hash is given here: for a file task the source's hash comes with the server's reply.
    return WorkshopTask{WorkshopTask::Kind::File, std::move(id), {}};
  }

  // Moves the fake clock past `deadline` until the run ends (a move made before the run read its start time
  // would be missed, so it is repeated). False when it never ends.
  bool advance_until_done(std::future<void>& done, std::chrono::milliseconds deadline) {
    return eventually([&] {
      // Each turn waits 10 ms of real time, which gives the run a chance to notice the clock
      // before it is moved again.
      if (done.wait_for(10ms) == std::future_status::ready) return true;
      clock_.advance(deadline + 1s);
      return false;
    });
  }
  bool interpreter_started() const { return fs::exists(record_path_); }
  // Entries of the temporary folder left behind.
  std::vector<std::string> staging_left() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_dir_)) out.push_back(e.path().filename().string());
    return out;
  }
  std::vector<std::string> warns() const { return worker_lines(log::Level::Warn); }

  fs::path tmp_dir_ = temp_.path() / "tmp";
  fs::path scenario_path_ = temp_.path() / "scenario.json";
  fs::path record_path_ = temp_.path() / "record.jsonl";
  // Members are initialised in the order they are declared, so the paths above must stay before
  // the variables that read them. This one makes the task's staging folders land in tmp_dir_,
  // where leftovers can be counted.
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_dir_.string()};
  test::ScopedEnv scenario_env_{"STANDIN_ENGINE_SCENARIO", scenario_path_.string()};
  test::ScopedEnv record_env_{"STANDIN_ENGINE_RECORD", record_path_.string()};
  std::unique_ptr<fake::BackOffice> office_;
};

// --- the text task ---

TEST_F(WorkshopTest, TheExtractedTextIsUploadedCutByCharactersWithFormatAndParagraphs) {
  const std::string e_acute = "\xC3\xA9";  // two bytes, one character
  const fake::Json two = fake::Json::array({{{"i", 0}, {"text", "Name"}}, {{"i", 1}, {"text", "Work"}}});
  struct Case {
    const char* file;
    fake::Json output;  // the extractor's standard output
    std::string sent_text;
    // No value means that the member must be absent from the upload, not that it is null; the same
    // holds for the paragraphs.
    std::optional<std::string> format;
    std::optional<fake::Json> paragraphs;
  };
  // The format is the file's extension in lower case, and is left out when there is none.
  // Paragraphs go along only for docx and only as a valid list: an index of -1 drops the whole
  // list but not the text, while an empty list is still sent. The cut is at 40,000 characters, not
  // bytes. In the last case 39,999 letters and two four-byte characters make 40,001, so one of the
  // two is kept whole and 40,003 bytes are sent.
  const Case cases[] = {
      {"cv.DOCX", {{"text", "Name\nWork"}, {"paragraphs", two}}, "Name\nWork", "docx", two},
      {"cv.pdf", {{"text", "Name"}, {"paragraphs", two}}, "Name", "pdf", std::nullopt},
      {"cv.txt", {{"text", "Name"}, {"paragraphs", two}}, "Name", "txt", std::nullopt},
      {"resume", {{"text", "Name"}, {"paragraphs", two}}, "Name", std::nullopt, std::nullopt},
      {"cv.docx", {{"text", "Name"}}, "Name", "docx", std::nullopt},
      {"cv.docx", {{"text", "Name"}, {"paragraphs", "not a list"}}, "Name", "docx", std::nullopt},
      {"cv.docx",
       {{"text", "Name"}, {"paragraphs", {{{"i", -1}, {"text", "x"}}}}},
       "Name",
       "docx",
       std::nullopt},
      {"cv.docx",
       {{"text", "Name"}, {"paragraphs", fake::Json::array()}},
       "Name",
       "docx",
       fake::Json::array()},
      {"cv.pdf", {{"text", ""}, {"extra", 1}}, "", "pdf", std::nullopt},
      {"cv.pdf", {{"text", repeat(e_acute, 40000)}}, repeat(e_acute, 40000), "pdf", std::nullopt},
      {"cv.pdf", {{"text", repeat(e_acute, 40001)}}, repeat(e_acute, 40000), "pdf", std::nullopt},
      {"cv.pdf",
       {{"text", repeat("a", 39999) + "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"}},
       repeat("a", 39999) + "\xF0\x9F\x98\x80",
       "pdf",
       std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " #" + std::to_string(n));
    // Each case starts with an empty kit, so the file found by its hash is the one whose extension
    // is being tested.
    fs::remove_all(resume_kit_dir());
    fs::create_directories(resume_kit_dir());
    const std::string sha = kit_file(c.file, "resume bytes " + std::to_string(n));
    scenario({{"extract_text", {{"stdout", c.output.dump()}}}});
    const std::string id = "w-text-" + std::to_string(n++);
    run(text_task(id, sha));

    const auto texts = office_->resume_texts();
    ASSERT_FALSE(texts.empty());
    // Uploads from earlier cases stay in the list; the last one belongs to this run.
    const fake::Json& body = texts.back();
    EXPECT_EQ(body["workshop_id"], id);
    EXPECT_EQ(body["sha256"], sha);
    EXPECT_EQ(body["text"].get<std::string>(), c.sent_text);
    // Presence is compared first, so a member that should be missing fails the test even when its
    // value looks harmless.
    EXPECT_EQ(body.contains("format"), c.format.has_value());
    if (c.format) {
      EXPECT_EQ(body["format"], *c.format);
    }
    EXPECT_EQ(body.contains("paragraphs"), c.paragraphs.has_value());
    if (c.paragraphs) {
      EXPECT_EQ(body["paragraphs"], *c.paragraphs);
    }
    EXPECT_EQ(body["idempotency_key"].get<std::string>().size(), 36u);
    EXPECT_TRUE(logs_.contains("workshop " + id + ": source text uploaded"));
  }
  // The interpreter got the script, then the kit file, as separate arguments.
  std::ifstream record(record_path_);
  std::string line;
  // The first line of the record belongs to the first case, hence cv.DOCX below. That file has
  // been removed since, but only its path is compared.
  std::getline(record, line);
  const auto argv = fake::Json::parse(line)["start"]["argv"];
  // The first of the three arguments is the interpreter itself.
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(argv[1], "/engine/extract_text.py");
  EXPECT_EQ(argv[2], (resume_kit_dir() / "cv.DOCX").string());
}

TEST_F(WorkshopTest, ExtractorFailuresAreMappedToReportWords) {
  struct Case {
    const char* name;
    fake::Json helper;
    std::string warn;                 // the run's own line
    // No value means that the run ends with its warning and sends no report.
    std::optional<std::string> word;  // the report sent
  };
  // A known code from standard error becomes one of the report words, and an unknown code is
  // logged but not reported. When standard error holds no usable code, whether empty, not JSON or
  // with a number for the error, the run falls back to E_EXTRACT_FAILED and so to "unreadable". An
  // extractor that exits with 0 but prints bad output is logged only. In the case of the cap, the
  // text alone fills kMaxHelperOutputBytes, so the closing quote and brace are cut off and the
  // JSON cannot be read.
  const Case cases[] = {
      {"too short",
       {{"exit", 1}, {"stderr", R"({"error":"E_TOO_SHORT"})"}},
       "text extraction failed (E_TOO_SHORT)",
       "too_short"},
      {"empty text",
       {{"exit", 1}, {"stderr", R"({"error":"E_EMPTY_TEXT"})"}},
       "text extraction failed (E_EMPTY_TEXT)",
       "unreadable"},
      {"extract failed",
       {{"exit", 2}, {"stderr", R"({"error":"E_EXTRACT_FAILED","detail":"x"})"}},
       "text extraction failed (E_EXTRACT_FAILED)",
       "unreadable"},
      {"unsupported",
       {{"exit", 1}, {"stderr", R"({"error":"E_UNSUPPORTED_FORMAT"})"}},
       "text extraction failed (E_UNSUPPORTED_FORMAT)",
       "unsupported_format"},
      {"file not found",
       {{"exit", 1}, {"stderr", R"({"error":"E_FILE_NOT_FOUND"})"}},
       "text extraction failed (E_FILE_NOT_FOUND)",
       "resume_missing"},
      {"unknown code",
       {{"exit", 1}, {"stderr", R"({"error":"E_SOMETHING_NEW"})"}},
       "text extraction failed (E_SOMETHING_NEW)",
       std::nullopt},
      {"empty stderr", {{"exit", 1}}, "text extraction failed (E_EXTRACT_FAILED)", "unreadable"},
      {"stderr not JSON",
       {{"exit", 1}, {"stderr", "Traceback (most recent call last):"}},
       "text extraction failed (E_EXTRACT_FAILED)",
       "unreadable"},
      {"error not a string",
       {{"exit", 1}, {"stderr", R"({"error":7})"}},
       "text extraction failed (E_EXTRACT_FAILED)",
       "unreadable"},
      {"output not JSON", {{"stdout", "text: hello"}}, "extractor returned malformed JSON", std::nullopt},
      {"output cut at the cap",
       {{"stdout", R"({"text":")" + std::string(kMaxHelperOutputBytes, 'a') + R"("})"}},
       "extractor returned malformed JSON",
       std::nullopt},
      {"no text member",
       {{"stdout", R"({"paragraphs":[]})"}},
       "extractor returned no text field",
       std::nullopt},
      {"text not a string",
       {{"stdout", R"({"text":["a"]})"}},
       "extractor returned no text field",
       std::nullopt},
      {"output an array", {{"stdout", R"(["text"])"}}, "extractor returned no text field", std::nullopt},
  };
  const std::string sha = kit_file("cv.pdf", "pdf bytes");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scenario({{"extract_text", c.helper}});
    // The case's position in the table makes the id, so each run has warnings and reports of its
    // own.
    const std::string id = std::string("w-") + std::to_string(&c - cases);
    // Reports pile up over the cases, so the check below is on growth by one or by none.
    const auto before = office_->workshop_failures().size();
    run(text_task(id, sha));

    // Warnings from earlier cases are still in the log; the id in the line ties it to this run.
    EXPECT_THAT(warns(), testing::Contains("workshop " + id + ": " + c.warn));
    EXPECT_TRUE(office_->resume_texts().empty());
    const auto reports = office_->workshop_failures();
    ASSERT_EQ(reports.size(), before + (c.word ? 1 : 0));
    if (c.word) {
      EXPECT_EQ(reports.back()["workshop_id"], id);
      EXPECT_EQ(reports.back()["error_code"], *c.word);
      // The key can be worked out again from the workshop and the word alone, so the backend can
      // recognise a repeated report.
      EXPECT_EQ(reports.back()["idempotency_key"], workshop_failed_key(id, *c.word));
      EXPECT_TRUE(logs_.contains("workshop " + id + ": reported failed (" + *c.word + "), refunded=true"));
    }
  }
}

TEST_F(WorkshopTest, AMissingSourceIsReportedWithoutStartingTheInterpreter) {
  const std::string sha = kit_file("cv.pdf", "pdf bytes");
  std::string upper = sha;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // No kit file has the first hash. The second is the right hash in capitals, which must not match
  // either: hashes are compared exactly, in lower case.
  for (const std::string& wanted : {std::string(64, '0'), upper}) {
    run(text_task("w-missing", wanted));
  }
  // The source is looked up before any process is started, so there is no record file.
  EXPECT_FALSE(interpreter_started());
  const auto sent = fake_->requests_to("POST", endpoint("worker-register/resume/workshop-failed"));
  ASSERT_EQ(sent.size(), 2u);
  const auto first = fake::Json::parse(sent[0].body);
  EXPECT_EQ(first["error_code"], "resume_missing");
  // One workshop and one word give one key, run after run.
  EXPECT_EQ(first["idempotency_key"], fake::Json::parse(sent[1].body)["idempotency_key"]);
  EXPECT_EQ(logs_.count("workshop w-missing: rendition not found on this device"), 2);
}

TEST_F(WorkshopTest, AnUnstartableExtractorEndsTheRunUnreportedAndAHungOneAsUnreadable) {
  const std::string sha = kit_file("cv.pdf", "pdf bytes");
  // Called directly and not through run(), because this run needs an interpreter path that does
  // not exist.
  run_workshop_task(*app_, temp_.path() / "no-such-interpreter", "/engine/extract_text.py",
                    "/engine/apply_docx.py", text_task("w-nostart", sha));
  EXPECT_THAT(warns(),
              testing::Contains(HasSubstr("workshop w-nostart: could not run the text extractor: ")));
  EXPECT_TRUE(office_->workshop_failures().empty());

  // The output stops in the middle of the JSON and the process then hangs, so nothing but the
  // deadline can end the run.
  scenario({{"extract_text", {{"stdout", R"({"text":"partial")"}, {"hang", true}}}});
  // The run blocks until its deadline, so it has a thread of its own while this one moves the fake
  // clock.
  auto done = std::async(std::launch::async, [&] { run(text_task("w-hang", sha)); });
  // The failed start above left no record, so a record file now means that the hanging extractor
  // is running. The clock must not move before that.
  ASSERT_TRUE(eventually([&] { return interpreter_started(); }));
  // Real time passing does not end the run, which shows that the deadline follows the fake clock.
  EXPECT_NE(done.wait_for(50ms), std::future_status::ready);
  ASSERT_TRUE(advance_until_done(done, app_->timings.workshop_extract_deadline));
  // Passes on an exception thrown in the run, which would otherwise go unnoticed.
  done.get();
  EXPECT_THAT(warns(), testing::Contains("workshop w-hang: could not run the text extractor: timed out"));
  // Reported, so a later offer of the task does not run out the deadline on the same document again.
  const auto reports = office_->workshop_failures();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["workshop_id"], "w-hang");
  EXPECT_EQ(reports[0]["error_code"], "unreadable");
  EXPECT_TRUE(office_->resume_texts().empty());
}

TEST_F(WorkshopTest, BothDocumentScriptsRunUnderTheAddressSpaceLimit) {
  // One kit file serves both runs: as the source of the text, and as the document edited in place.
  const std::string sha = kit_file("own.docx", "PK own");
  run(text_task("w-limit", sha));
  office_->set_workshop_file("w-limit", {{"name", "cv.docx"},
                                         {"download_url_docx", "https://s.invalid/storage/v1/object/sign/x"},
                                         {"source_format", "docx"},
                                         {"source_sha256", sha},
                                         {"result_paragraphs", {{{"i", 0}, {"text", "x"}}}}});
  run(file_task("w-limit"));
  const auto started = starts();
  // One process for each script. A file task that skipped the in-place edit would leave only the
  // first.
  ASSERT_EQ(started.size(), 2u);
  for (const auto& start : started) {
    SCOPED_TRACE(start["role"].dump());
    EXPECT_EQ(start["address_space"], kDocumentScriptAddressSpace);
  }
}

TEST_F(WorkshopTest, UploadFailuresAreLoggedAsRefused) {
  const std::string sha = kit_file("cv.pdf", "pdf bytes");
  const std::string path = endpoint("worker-register/resume/text");
  struct Case {
    const char* name;
    fake::Reply reply;
    std::size_t attempts;
    std::string code;
  };
  // A reply that arrives but cannot be read counts as E_INTERNAL and is not tried again, and
  // neither is a refusal, which keeps the server's code. Only the dropped connection is retried,
  // six attempts in all.
  const Case cases[] = {
      {"reply not JSON", fake::Reply::text(200, "ok"), 1, "E_INTERNAL"},
      {"empty reply", fake::Reply::text(200, ""), 1, "E_INTERNAL"},
      {"refused", fake::Reply::error(409, "E_WORKSHOP_STATE"), 1, "E_WORKSHOP_STATE"},
      {"unreachable", fake::Reply::close_connection(), 6, "E_UNREACHABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->clear_scripts();
    fake_->clear_requests();
    // The scripted reply has to hold for the retries too, or a later attempt would get the
    // office's normal answer and succeed.
    fake_->script("POST", path, c.reply, -1);
    run(text_task("w-up", sha));
    EXPECT_EQ(fake_->count("POST", path), c.attempts);
    EXPECT_THAT(warns(), testing::Contains("workshop w-up: text upload refused (" + c.code + ")"));
  }
  // A failed upload says nothing about the document, so no failure report is sent for it.
  EXPECT_TRUE(office_->workshop_failures().empty());
}

// --- the failure report ---

TEST_F(WorkshopTest, FailureReportOutcomesAreLogged) {
  const std::string path = endpoint("worker-register/resume/workshop-failed");
  struct Case {
    const char* name;
    fake::Reply reply;
    std::size_t attempts;
    std::string line;
  };
  // A missing "refunded" is logged as false, and "ignored" decides the line even when "refunded"
  // is true beside it. A member not known here, such as "later", does no harm, but the same member
  // twice makes the reply unreadable. The 503 is tried six times and the 400 once; both end in the
  // same "will retry" line with the server's code.
  const Case cases[] = {
      {"refunded", fake::Reply::json({{"ok", true}, {"refunded", true}}), 1,
       "workshop w1: reported failed (too_short), refunded=true"},
      {"empty object", fake::Reply::json(fake::Json::object()), 1,
       "workshop w1: reported failed (too_short), refunded=false"},
      {"ignored", fake::Reply::json({{"ignored", true}, {"refunded", true}, {"later", 1}}), 1,
       "workshop w1: failure report ignored (already past text_wanted)"},
      {"not JSON", fake::Reply::text(200, "<html>"), 1,
       "workshop w1: could not report failure (E_INTERNAL); will retry"},
      {"member twice", fake::Reply::text(200, R"({"ok":true,"ok":false})", "application/json"), 1,
       "workshop w1: could not report failure (E_INTERNAL); will retry"},
      {"server error", fake::Reply::error(503, "E_BUSY"), 6,
       "workshop w1: could not report failure (E_BUSY); will retry"},
      {"refused", fake::Reply::error(400, "E_BAD_REQUEST"), 1,
       "workshop w1: could not report failure (E_BAD_REQUEST); will retry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->clear_scripts();
    // Attempts are counted for each case, so requests from the one before must go.
    fake_->clear_requests();
    fake_->script("POST", path, c.reply, -1);
    report_workshop_failed(*app_, "w1", "too_short");
    const auto sent = fake_->requests_to("POST", path);
    ASSERT_EQ(sent.size(), c.attempts);
    const auto body = fake::Json::parse(sent.back().body);
    // The whole body is compared, so an extra member fails the test as a missing one would.
    EXPECT_EQ(body.dump(), fake::Json({{"workshop_id", "w1"},
                                       {"error_code", "too_short"},
                                       {"idempotency_key", workshop_failed_key("w1", "too_short")}})
                               .dump());
    EXPECT_TRUE(logs_.contains(c.line));
  }
  // The key depends on both of its parts: another word or another workshop gives another key.
  EXPECT_NE(workshop_failed_key("w1", "too_short"), workshop_failed_key("w1", "unreadable"));
  EXPECT_NE(workshop_failed_key("w1", "too_short"), workshop_failed_key("w2", "too_short"));

  // With the app made this way the report fails over the device token before a request goes out,
  // yet the log still promises a retry.
  make_app(false);
  report_workshop_failed(*app_, "w1", "unreadable");
  EXPECT_EQ(fake_->count("POST", path), 0u);
  EXPECT_TRUE(logs_.contains("workshop w1: could not report failure (E_DEVICE_TOKEN_INVALID); will retry"));
}

// --- the file task ---

TEST_F(WorkshopTest, TheFileTaskEditsInPlaceOrFallsBackToTheRenderedDownload) {
  const std::string source_bytes = "PK own docx";
  const std::string rendered_bytes = "PK rendered docx";
  const std::string source_sha = kit_file("own.docx", source_bytes);
  const std::string rendered_sha = kit_file("rendered-copy.docx", rendered_bytes);
  // The copy was written only to learn its hash. It is removed so that the fallback has to
  // download the rendered file and cannot find it in the kit.
  fs::remove(resume_kit_dir() / "rendered-copy.docx");
  // The object's name is the part of the download address after "sign/", without the query.
  fake_->put_object("workshop/rendered.docx", rendered_bytes);
  const fake::Json paragraphs =
      fake::Json::array({{{"i", 3}, {"text", "Led a team"}}, {{"i", 5}, {"text", "x"}}});
  const std::string fallback = "falling back to the rendered download";
  struct Case {
    const char* name;
    fake::Json reply_extra;  // merged into a reply with a name and the download address
    fake::Json apply;        // the document edit's scenario
    std::vector<std::string> warns;
    // True when the account should get the edited copy of the local file, false when it should get
    // the download.
    bool in_place;
  };
  // An in-place edit needs the format "docx" in lower case and a list of paragraphs. Without
  // either the run takes the download and gives no warning, as nothing went wrong. When both are
  // there but the source's hash is missing or matches no kit file, one warning gives the reason. A
  // script that ran and failed gives two, first its code and then the fallback. Exit 0 is not
  // enough: with no document written, the edit fails with E_APPLY_FAILED.
  const Case cases[] = {
      {"edited in place",
       {{"source_format", "docx"}, {"source_sha256", source_sha}, {"result_paragraphs", paragraphs}},
       fake::Json::object(),
       {},
       true},
      {"capital DOCX",
       {{"source_format", "DOCX"}, {"source_sha256", source_sha}, {"result_paragraphs", paragraphs}},
       fake::Json::object(),
       {},
       false},
      {"pdf source",
       {{"source_format", "pdf"}, {"source_sha256", source_sha}, {"result_paragraphs", paragraphs}},
       fake::Json::object(),
       {},
       false},
      {"no paragraphs",
       {{"source_format", "docx"}, {"source_sha256", source_sha}},
       fake::Json::object(),
       {},
       false},
      {"no source sha",
       {{"source_format", "docx"}, {"result_paragraphs", paragraphs}},
       fake::Json::object(),
       {"in-place docx edit not used (server did not provide source_sha256); " + fallback},
       false},
      {"source not here",
       {{"source_format", "docx"},
        {"source_sha256", std::string(64, 'f')},
        {"result_paragraphs", paragraphs}},
       fake::Json::object(),
       {"in-place docx edit not used (docx source not found locally by sha256); " + fallback},
       false},
      {"script failed with a code",
       {{"source_format", "docx"}, {"source_sha256", source_sha}, {"result_paragraphs", paragraphs}},
       {{"exit", 3}, {"stderr", R"({"error":"E_DOCX_LOCKED"})"}},
       {"in-place docx edit failed (E_DOCX_LOCKED)",
        "in-place docx edit not used (apply_docx.py reported a failure); " + fallback},
       false},
      {"script failed silently",
       {{"source_format", "docx"}, {"source_sha256", source_sha}, {"result_paragraphs", paragraphs}},
       {{"exit", 1}},
       {"in-place docx edit failed (E_APPLY_FAILED)",
        "in-place docx edit not used (apply_docx.py reported a failure); " + fallback},
       false},
      {"exit 0 without the document",
       {{"source_format", "docx"}, {"source_sha256", source_sha}, {"result_paragraphs", paragraphs}},
       {{"write_output", false}},
       {"in-place docx edit failed (E_APPLY_FAILED)",
        "in-place docx edit not used (apply_docx.py reported a failure); " + fallback},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("ws-") + std::to_string(&c - cases);
    fake::Json reply = {{"name", "Edited CV.docx"},
                        {"download_url_docx",
                         "https://storage.example.invalid/storage/v1/object/sign/workshop/"
                         "rendered.docx?token=t"}};
    // Adds the case's members to the common reply at the top level; a member of the same name
    // would be replaced.
    reply.update(c.reply_extra);
    office_->set_workshop_file(id, reply);
    scenario({{"apply_docx", c.apply}});
    // The comparison below covers the full list of warnings, so those of the last case must be
    // gone.
    logs_.clear();
    fs::remove(record_path_);
    run(file_task(id));

    std::vector<std::string> expected;
    for (const auto& w : c.warns) expected.push_back("workshop " + id + ": " + w);
    // Order counts as well: the script's failure comes before the line about the fallback.
    EXPECT_EQ(warns(), expected);
    // The count in the line comes from the two entries in `paragraphs`.
    EXPECT_EQ(logs_.contains("workshop " + id + ": applied 2 paragraph edit(s) in place"), c.in_place);
    EXPECT_TRUE(logs_.contains("workshop " + id + ": rendition re-added and linked"));
    // The account got the edited copy of the person's own file, or the rendered one, under the reply's name.
    const auto adds = fake_->requests_to("POST", endpoint("worker-register/resume"));
    ASSERT_FALSE(adds.empty());
    const auto added = fake::Json::parse(adds.back().body);
    EXPECT_EQ(added["name"], "Edited CV.docx");
    EXPECT_EQ(added["format"], "docx");
    EXPECT_EQ(added["sha256"], c.in_place ? source_sha : rendered_sha);
    // Staging must be gone after a success as well as after each kind of script failure.
    EXPECT_TRUE(staging_left().empty()) << testing::PrintToString(staging_left());
  }
}

TEST_F(WorkshopTest, TheDocumentEditGetsItsArgumentsAndTheEditsFile) {
  const std::string source_sha = kit_file("own.docx", "PK own");
  office_->set_workshop_file("w-args", {{"name", "a/b\\c.docx"},
                                        {"download_url_docx", "https://s.invalid/storage/v1/object/sign/x"},
                                        {"source_format", "docx"},
                                        {"source_sha256", source_sha},
                                        {"result_paragraphs", {{{"i", 2}, {"text", "Ünïcode \"q\""}}}}});
  // The script fails so the staging folder's content can be read from its arguments before it goes.
  scenario({{"apply_docx", {{"exit", 1}}}});
  run(file_task("w-args"));
  std::ifstream record(record_path_);
  std::string line;
  std::getline(record, line);
  const auto argv = fake::Json::parse(line)["start"]["argv"];
  // The interpreter, the script, the source, the output and the edits file, in that order.
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_EQ(argv[1], "/engine/apply_docx.py");
  EXPECT_EQ(argv[2], (resume_kit_dir() / "own.docx").string());
  const fs::path output = argv[3].get<std::string>();
  // Slash and backslash each become an underscore, so a name sent by the server stays one file
  // name and cannot point into another folder.
  EXPECT_EQ(output.filename(), "a_b_c.docx");
  // Only the start is checked, because the rest of the folder's name differs from run to run.
  EXPECT_THAT(output.parent_path().filename().string(),
              testing::StartsWith("sorvin-workshop-w-args-inplace-"));
  EXPECT_EQ(output.parent_path().parent_path(), tmp_dir_);
  // The edits lie beside the output in the same staging folder, so removing that one folder clears
  // both.
  EXPECT_EQ(fs::path(argv[4].get<std::string>()), output.parent_path() / "edits.json");
  EXPECT_TRUE(staging_left().empty());
}

TEST_F(WorkshopTest, FileTaskFailuresEndTheRunAndLeaveNothing) {
  const std::string path = endpoint("worker-register/resume/workshop-file");
  struct Case {
    const char* name;
    std::optional<fake::Reply> scripted;
    std::optional<fake::Json> stored;
    // Each entry is the start of a line, because the download's warning ends in a detail that is
    // not fixed here.
    std::vector<std::string> warns;
  };
  // The first case depends on no file having been set for "wf" yet: the office then has nothing to
  // hand out, and the run ends without a warning. A reply that lacks the name is treated as
  // unreadable, with E_INTERNAL. In the last case the reply is good but the storage has no object
  // called "none", so the run gets as far as the download and fails there.
  const Case cases[] = {
      {"workshop past its state", std::nullopt, std::nullopt, {}},
      {"unreachable",
       fake::Reply::close_connection(),
       std::nullopt,
       {"workshop wf: could not get the workshop file (E_UNREACHABLE)"}},
      {"reply without name",
       fake::Reply::json({{"download_url_docx", "https://s.invalid/x"}}),
       std::nullopt,
       {"workshop wf: could not get the workshop file (E_INTERNAL)"}},
      {"download missing",
       std::nullopt,
       fake::Json{{"name", "cv.docx"},
                  {"download_url_docx", "https://s.invalid/storage/v1/object/sign/none"}},
       {"workshop wf: could not download the rendered file: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->clear_scripts();
    fake_->clear_requests();
    if (c.scripted) fake_->script("POST", path, *c.scripted, -1);
    if (c.stored) office_->set_workshop_file("wf", *c.stored);
    logs_.clear();
    run(file_task("wf"));
    const auto lines = warns();
    // The sizes must agree before the loop uses one index for both lists.
    ASSERT_EQ(lines.size(), c.warns.size()) << testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_THAT(lines[i], testing::StartsWith(c.warns[i]));
    // A failed run must not have linked anything to the kit in the shared state.
    EXPECT_TRUE(state()->resume_kit.empty());
    EXPECT_TRUE(staging_left().empty());
  }
}

TEST_F(WorkshopTest, ANameLongerThanAFileNameMayBeIsStagedAndPlacedCut) {
  const std::string name = repeat("\xE5\xB1\xA5", 100) + ".docx";  // 305 bytes
  fake_->put_object("workshop/long.docx", "PK long");
  // The reply has no source format or paragraphs, so the run goes straight to the download.
  office_->set_workshop_file(
      "w-long",
      {{"name", name}, {"download_url_docx", "https://s.invalid/storage/v1/object/sign/workshop/long.docx"}});
  run(file_task("w-long"));
  // Cutting the name is a normal step and not a failure, so it gives no warning.
  EXPECT_TRUE(warns().empty()) << testing::PrintToString(warns());
  EXPECT_TRUE(logs_.contains("workshop w-long: rendition re-added and linked"));
  // The account keeps the whole name; the file here has a name the file system takes.
  const auto adds = fake_->requests_to("POST", endpoint("worker-register/resume"));
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(fake::Json::parse(adds[0].body)["name"], name);
  // 83 characters of three bytes and the five bytes of ".docx" make 254. One more character would
  // make 257, over the usual limit of 255 bytes. The cut falls between characters and keeps the
  // extension.
  EXPECT_TRUE(fs::exists(resume_kit_dir() / (repeat("\xE5\xB1\xA5", 83) + ".docx")));
  EXPECT_TRUE(staging_left().empty());
}

TEST_F(WorkshopTest, AHungDocumentEditIsKilledAndTheDownloadFollows) {
  const std::string source_sha = kit_file("own.docx", "PK own");
  fake_->put_object("workshop/rendered.docx", "PK rendered");
  office_->set_workshop_file("w-hang", {{"name", "cv.docx"},
                                        {"download_url_docx",
                                         "https://s.invalid/storage/v1/object/sign/workshop/"
                                         "rendered.docx"},
                                        {"source_format", "docx"},
                                        {"source_sha256", source_sha},
                                        {"result_paragraphs", {{{"i", 0}, {"text", "x"}}}}});
  // The script hangs without having written a document, so there is no output that could pass for
  // a finished edit.
  scenario({{"apply_docx", {{"write_output", false}, {"hang", true}}}});
  auto done = std::async(std::launch::async, [&] { run(file_task("w-hang")); });
  ASSERT_TRUE(eventually([&] { return interpreter_started(); }));
  // Only the edit's own deadline is used here, not the extractor's.
  ASSERT_TRUE(advance_until_done(done, app_->timings.workshop_apply_deadline));
  done.get();
  // Exactly these two lines in this order: the timeout, then the reason for the fallback. A
  // timeout is worded as "could not run", unlike a script that ran and reported a failure.
  EXPECT_THAT(warns(), testing::ElementsAre("workshop w-hang: could not run apply_docx.py: timed out",
                                            "workshop w-hang: in-place docx edit not used (could not run "
                                            "apply_docx.py); falling back to the rendered download"));
  EXPECT_TRUE(logs_.contains("workshop w-hang: rendition re-added and linked"));
  // The staging folder of the killed edit has to go too, along with the one for the download.
  EXPECT_TRUE(staging_left().empty());
}

}  // namespace
}  // namespace sorvin
