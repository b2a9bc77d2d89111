// The resume kit's roads against the fake backend: adding a picked file, removing, the workshop re-add, the
// transfer tasks and the pull's transfer selection; and the requeue of resume parks.
#include "worker/resume_sync.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "back_office.hpp"
#include "hold_cache/held_picks.hpp"
#include "kit_files/kit_files.hpp"
#include "loop_fixture.hpp"
#include "panel/commands.hpp"
#include "shell/platform_services.hpp"
#include "support/scoped_umask.hpp"
#include "worker/kit_folder.hpp"
#include "worker/needs_you.hpp"

namespace sorvin {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Adds a back office to the loop fixture, so that requests without a scripted reply are answered
// from its records. Spawned tasks wait in the spawner under their names until a test takes them,
// which lets a test look at the state between the spawn and the transfer.
class ResumeSyncTest : public test::LoopTest {
 protected:
  void SetUp() override {
    // The base must go first: the back office is installed into the fake_ that it sets up.
    LoopTest::SetUp();
    office_ = fake::BackOffice::install(*fake_);
  }
  void TearDown() override {
    // Running tasks are joined before the office stops, since they may still be talking to it, and
    // the base goes last because it owns what both use. The null check covers a setup that ended
    // before the office was installed.
    spawner_.join_running();
    if (office_) office_->stop();
    LoopTest::TearDown();
  }

  // The stream is a temporary, closed at the end of its statement, so the bytes are on disk before
  // the path is returned and can be hashed or resized at once. Binary mode keeps the size equal to
  // the length of the string.
  std::filesystem::path write_source(const std::string& name, const std::string& bytes) {
    const auto folder = temp_.path() / "picked";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary) << bytes;
    return folder / name;
  }
  std::vector<std::string> kit_ids() {
    std::vector<std::string> out;
    for (const auto& r : state()->resume_kit) out.push_back(r.id);
    return out;
  }
  // Counts attempts, not calls: a registration that is retried shows up here more than once.
  std::vector<fake::RecordedRequest> adds() const {
    return fake_->requests_to("POST", endpoint("worker-register/resume"));
  }
  // Runs the last recorded task of that name on this thread.
  void run_task(const std::string& name) { spawner_.take(name)(); }
  // The default digest has the length of a SHA-256 in hex but belongs to no file written here, so
  // such an entry counts as not on disk. The name ends in .pdf even when another format is passed.
  static ResumeRendition entry(std::string id, std::int64_t version,
                               std::string sha256 = std::string(64, 'a'), std::string format = "pdf") {
    ResumeRendition r;
    r.id = std::move(id);
    r.name = r.id + ".pdf";
    r.version = version;
    r.sha256 = std::move(sha256);
    r.format = std::move(format);
    return r;
  }

  std::unique_ptr<fake::BackOffice> office_;
};

TEST_F(ResumeSyncTest, AnAddedFileIsPlacedRegisteredListedAndUploaded) {
  const auto source = write_source("CV.PDF", "%PDF resume bytes");
  // Taken before the add, so the check below can ask for exactly one push over the whole
  // operation, not one per step.
  const auto pushes = app_->state_pushes.load();
  ASSERT_TRUE(add_picked_resume(*app_, source));

  ASSERT_EQ(adds().size(), 1u);
  const auto body = fake::Json::parse(adds()[0].body);
  // The name keeps its upper case while the format is the lower-case extension: "CV.PDF" registers
  // as "pdf".
  EXPECT_EQ(body["name"], "CV.PDF");
  EXPECT_EQ(body["format"], "pdf");
  EXPECT_EQ(body["sha256"], *sha256_of_file(source));
  // "%PDF resume bytes" is 4 + 1 + 6 + 1 + 5 = 17 bytes.
  EXPECT_EQ(body["size_bytes"], 17);
  ASSERT_EQ(kit_ids().size(), 1u);
  EXPECT_EQ(load_resume_kit(), state()->resume_kit);  // persisted
  EXPECT_TRUE(std::filesystem::exists(resume_kit_dir() / "CV.PDF"));
  EXPECT_FALSE(state()->resume_kit_busy);
  EXPECT_FALSE(state()->resume_kit_error);
  EXPECT_EQ(app_->state_pushes.load(), pushes + 1);
  EXPECT_EQ(logs_.count("resume added: pdf, 17 bytes, replayed=false"), 1);

  const std::string id = kit_ids()[0];
  EXPECT_THAT(spawner_.names(), ElementsAre("resume-upload"));
  // The id is marked when the task is spawned, before it runs, which is what keeps a second
  // transfer of the same resume from starting. The task itself clears the mark.
  EXPECT_TRUE(state()->transfers_in_flight.contains(id));
  run_task("resume-upload");
  EXPECT_FALSE(state()->transfers_in_flight.contains(id));
  EXPECT_TRUE(state()->pending_uploads.empty());
  EXPECT_EQ(office_->resume(id)["confirmed"], true);
}

TEST_F(ResumeSyncTest, AddFailuresTable) {
  struct Case {
    const char* name;
    std::string file;
    std::optional<fake::Reply> scripted_add;  // the reply of every registration attempt
    std::string failure;
    std::string note;
    // Whether the file is in the kit folder afterwards. Placing comes before registering, so a
    // refused registration leaves the copy there although the kit lists nothing.
    bool placed;
    std::uintmax_t size = 0;  // more than 0: a file of that size (sparse) instead of a few bytes
  };
  const std::string unsupported = "That file type isn't supported (pdf, docx, txt).";
  const std::string retry = "Couldn't add the resume. Try again.";
  // The size case is one byte over the limit. ".pdf" counts as having no extension because
  // std::filesystem treats a name with only a leading dot as all stem. The last two get past the
  // local checks and fail at the backend; an unreachable one is reported as a refusal with its own
  // code.
  const Case cases[] = {
      {"over the size the account takes", "big.pdf", std::nullopt, "too_large",
       "That file is too large (the limit is 64 MB).", false, kMaxResumeFileBytes + 1},
      {"doc", "cv.doc", std::nullopt, "unsupported_format", unsupported, false},
      {"no extension", "resume", std::nullopt, "unsupported_format", unsupported, false},
      {"only a leading dot", ".pdf", std::nullopt, "unsupported_format", unsupported, false},
      {"registration refused", "cv.docx", fake::Reply::error(422, "E_BAD_RESUME"),
       "server_refused:E_BAD_RESUME", retry, true},
      {"backend unreachable", "cv.txt", fake::Reply::close_connection(), "server_refused:E_UNREACHABLE",
       retry, true},
  };
  for (const Case& c : cases) {
    // Both are reset for each case: a file left by an earlier row could satisfy the placed check,
    // and a script with count -1 would go on answering.
    std::filesystem::remove_all(resume_kit_dir());
    fake_->clear_scripts();
    if (c.scripted_add) fake_->script("POST", endpoint("worker-register/resume"), *c.scripted_add, -1);
    const auto source = write_source(c.file, "bytes");
    if (c.size > 0) std::filesystem::resize_file(source, c.size);
    auto outcome = add_picked_resume(*app_, source);
    ASSERT_FALSE(outcome) << c.name;
    // The returned error carries the precise code, while the state holds the sentence for the
    // person, so two different codes can share one note.
    EXPECT_EQ(outcome.error().text(), c.failure) << c.name;
    EXPECT_EQ(state()->resume_kit_error, c.note) << c.name;
    EXPECT_FALSE(state()->resume_kit_busy) << c.name;
    EXPECT_TRUE(kit_ids().empty()) << c.name;
    EXPECT_EQ(std::filesystem::exists(resume_kit_dir() / c.file), c.placed) << c.name;
  }
  // Checked after the loop, so it covers the whole table: no failed add may start an upload.
  EXPECT_TRUE(spawner_.names().empty());
}

// An empty choice is a success, not a failure. It must not clear an earlier error or push the
// state, because the person did nothing that would replace what the panel shows.
TEST_F(ResumeSyncTest, NoFilePickedChangesNothing) {
  state()->resume_kit_error = "earlier";
  const auto pushes = app_->state_pushes.load();
  EXPECT_TRUE(add_picked_resume(*app_, std::nullopt));
  EXPECT_EQ(state()->resume_kit_error, "earlier");
  EXPECT_EQ(app_->state_pushes.load(), pushes);
  EXPECT_TRUE(adds().empty());
}

TEST_F(ResumeSyncTest, KitInsertionKeepsVersionOrderAndReplacesAReplayedId) {
  {
    auto s = state();
    // The kit is ordered from the highest version down.
    s->resume_kit = {entry("five", 5), entry("three", 3)};
    s->resume_missing_streak = 2;
  }
  auto reply = [&](const std::string& id, int version, bool replayed) {
    fake_->script("POST", endpoint("worker-register/resume"),
                  fake::Reply::json({{"id", id},
                                     {"version", version},
                                     {"name", "n"},
                                     {"format", "pdf"},
                                     {"sha256", std::string(64, 'b')},
                                     {"replayed", replayed}}));
  };
  // The new entry ties with "five" at version 5 and goes after it but before version 3, giving 5,
  // 5, 3.
  reply("new-five", 5, false);
  ASSERT_TRUE(add_picked_resume(*app_, write_source("a.pdf", "a")));
  EXPECT_THAT(kit_ids(), ElementsAre("five", "new-five", "three"));
  // A new file ends the run of claims that failed for want of a resume: the streak goes from 2 to
  // 0, and the log line says so once.
  EXPECT_EQ(state()->resume_missing_streak, 0u);
  EXPECT_EQ(
      logs_.count("resume file found on disk; resuming job claims after the resume_missing circuit breaker"),
      1);

  // The same id again while its upload runs: one entry, no second upload.
  state()->resume_missing_streak = 1;
  // The id is already in the kit, so its entry is replaced. Unlike the first add, this replayed
  // one leaves the streak at the 1 set above.
  reply("new-five", 5, true);
  ASSERT_TRUE(add_picked_resume(*app_, write_source("b.pdf", "b")));
  EXPECT_THAT(kit_ids(), ElementsAre("five", "new-five", "three"));
  EXPECT_EQ(state()->resume_missing_streak, 1u);
  // The first upload was never run, so its id is still in flight and the second add spawns
  // nothing.
  EXPECT_THAT(spawner_.names(), ElementsAre("resume-upload"));
}

TEST_F(ResumeSyncTest, RemovingRetiresAndKeepsTheFile) {
  // The backend must know r1, or it would have no resume to retire.
  office_->add_resume("r1", "cv.pdf", "pdf", "bytes", std::string(64, 'c'));
  state()->resume_kit = {entry("r1", 2)};
  std::filesystem::create_directories(resume_kit_dir());
  std::ofstream(resume_kit_dir() / "cv.pdf") << "bytes";

  ASSERT_TRUE(remove_resume(*app_, "r1"));
  EXPECT_TRUE(kit_ids().empty());
  EXPECT_TRUE(load_resume_kit().empty());
  // Removing drops the entry from the state and from the saved kit and retires it at the backend,
  // but the file on disk stays.
  EXPECT_TRUE(std::filesystem::exists(resume_kit_dir() / "cv.pdf"));
  EXPECT_THAT(office_->retired_resumes(), ElementsAre("r1"));
  const auto sent = fake_->requests_to("POST", endpoint("worker-register/resume/retire"));
  // Only the start of the body is compared, since the key after it is generated for each call.
  EXPECT_THAT(sent.back().body, testing::StartsWith(R"({"id":"r1","idempotency_key":")"));

  state()->resume_kit = {entry("r2", 1)};
  fake_->script("POST", endpoint("worker-register/resume/retire"), fake::Reply::close_connection(), -1);
  auto failed = remove_resume(*app_, "r2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the server refused to remove this résumé: E_UNREACHABLE");
  // The entry leaves the kit only once the backend has agreed, so a failed call keeps r2 listed
  // and the person can try again.
  EXPECT_THAT(kit_ids(), ElementsAre("r2"));
  EXPECT_EQ(state()->resume_kit_error, "Couldn't remove the resume. Try again.");
  EXPECT_FALSE(state()->resume_kit_busy);
  // One idempotency key across the attempts of one call.
  const auto attempts = fake_->requests_to("POST", endpoint("worker-register/resume/retire"));
  // The first recorded request is the retirement of r1; those of r2 begin at index 1. Three or
  // more in all means r2 was sent at least twice, without which the key comparison would prove
  // nothing.
  ASSERT_GE(attempts.size(), 3u);
  const auto key = fake::Json::parse(attempts[1].body)["idempotency_key"];
  for (std::size_t i = 1; i < attempts.size(); ++i)
    EXPECT_EQ(fake::Json::parse(attempts[i].body)["idempotency_key"], key);
}

TEST_F(ResumeSyncTest, AFailedUploadIsRememberedNotedAndNoticedOnce) {
  for (int i = 0; i < 2; ++i) {
    // An id the backend does not know: the upload address is refused.
    const std::string id = "gone-" + std::to_string(i);
    // The test calls the task directly, so it sets the mark that the spawning code would have set.
    // The task must clear it on failure too, or the resume could not be sent again.
    state()->transfers_in_flight.insert(id);
    resume_upload_task(id, write_source("x.pdf", "x"), "pdf", *app_);
    EXPECT_FALSE(state()->transfers_in_flight.contains(id));
    EXPECT_TRUE(state()->pending_uploads.contains(id));
  }
  EXPECT_EQ(state()->resume_kit_error, "Saved here. Could not save to your account yet, will retry.");
  // Each failure gets its own warning line, but the two together raise a single notice, so a long
  // outage doesn't fill the panel.
  EXPECT_THAT(
      worker_lines(log::Level::Warn),
      ElementsAre("resume gone-0: could not save it to your Sorvin account (E_NOT_FOUND); will retry",
                  "resume gone-1: could not save it to your Sorvin account (E_NOT_FOUND); will retry"));
  auto s = state();
  ASSERT_EQ(s->notices.size(), 1u);
  EXPECT_EQ(s->notices[0].title, "Résumé didn't sync");
}

TEST_F(ResumeSyncTest, DownloadOutcomes) {
  const std::string bytes = "account resume";
  std::string sha;
  {
    // The probe exists only to get the digest of the bytes. It lies in the picked folder, not in
    // the kit, so it can't be what the lookup finds.
    const auto f = write_source("probe", bytes);
    sha = *sha256_of_file(f);
  }
  office_->add_resume("synced", "mine.pdf", "pdf", bytes, sha);
  office_->add_resume("empty", "none.pdf", "pdf", "", sha, /*with_bytes=*/false);

  resume_download_task(entry("synced", 1, sha), *app_);
  // The lookup goes by content, so the check doesn't depend on the name the download gave the
  // file.
  EXPECT_TRUE(find_kit_file_by_sha256(sha));
  EXPECT_EQ(logs_.count("resume synced: synced from your Sorvin account"), 1);

  // What is remembered is the digest of the kit entry (all d), not the one the office holds. The
  // pull later compares it with the kit to decide whether asking again is worthwhile.
  resume_download_task(entry("empty", 1, std::string(64, 'd')), *app_);
  EXPECT_EQ(state()->no_bytes_resumes.at("empty"), std::string(64, 'd'));

  resume_download_task(entry("unknown", 1), *app_);
  EXPECT_EQ(logs_.count("resume unknown: could not sync from your Sorvin account (E_NOT_FOUND); will retry"),
            1);
}

// A resume is the person's own: placed from the file dialog or from their account, it is readable by them
// alone whatever the umask.
TEST_F(ResumeSyncTest, AddedAndDownloadedResumesArePrivateWhateverTheUmask) {
  // A file created with the usual 0666 would come out as 0644 under 022 and as 0666 under 0, so
  // the two masks show that the mode is set explicitly.
  for (const mode_t mask : {mode_t{022}, mode_t{0}}) {
    // The tag is decimal, so octal 022 gives "18". It goes into names and contents alike, which
    // keeps the second pass from finding the first pass's file by digest.
    const std::string tag = std::to_string(mask);
    std::filesystem::path added;
    std::string sha;
    {
      // The mask holds only inside this block and covers both ways a file reaches the kit; the
      // modes are read after it has been put back.
      test::ScopedUmask umask(mask);
      added = write_source("added-" + tag + ".pdf", "picked resume " + tag);
      ASSERT_TRUE(add_picked_resume(*app_, added));
      const auto probe = write_source("probe-" + tag, "account resume " + tag);
      sha = *sha256_of_file(probe);
      office_->add_resume("synced-" + tag, "mine.pdf", "pdf", "account resume " + tag, sha);
      resume_download_task(entry("synced-" + tag, 1, sha), *app_);
    }
    const auto downloaded = find_kit_file_by_sha256(sha);
    ASSERT_TRUE(downloaded) << tag;
    EXPECT_EQ(test::mode_of(resume_kit_dir().c_str()), "0700") << tag;
    EXPECT_EQ(test::mode_of((resume_kit_dir() / added.filename()).c_str()), "0600") << tag;
    EXPECT_EQ(test::mode_of(downloaded->c_str()), "0600") << tag;
  }
}

TEST_F(ResumeSyncTest, ThePullSelectsUploadsAndDownloadsOncePerId) {
  std::filesystem::create_directories(resume_kit_dir());
  std::ofstream(resume_kit_dir() / "here.pdf") << "here";
  const std::string here = *sha256_of_file(resume_kit_dir() / "here.pdf");
  const KitFiles files = kit_files_by_sha256();
  {
    auto s = state();
    // One entry per outcome. "retry-here" is pending and on disk: upload. "missing" is not on
    // disk: download. "no-bytes-same" has the digest already known to have no bytes: skipped.
    // "no-bytes-new" has a digest other than the remembered one: download.
    s->resume_kit = {entry("retry-here", 3, here), entry("missing", 2, std::string(64, 'e')),
                     entry("no-bytes-same", 1, std::string(64, 'f')),
                     entry("no-bytes-new", 1, std::string(64, '1'))};
    // "retired-meanwhile" is not in the kit any more, so the selection drops it. "retry-here"
    // stays pending after the spawn, since its upload has not succeeded yet.
    s->pending_uploads = {"retry-here", "retired-meanwhile"};
    s->no_bytes_resumes = {{"no-bytes-same", std::string(64, 'f')}, {"no-bytes-new", std::string(64, '0')}};
    spawn_resume_transfers(*app_, *s, files);
    EXPECT_EQ(s->pending_uploads, (TextSet{"retry-here"}));
    EXPECT_EQ(s->transfers_in_flight, (TextSet{"retry-here", "missing", "no-bytes-new"}));
    spawn_resume_transfers(*app_, *s, files);  // a second reply while they run spawns nothing more
  }
  // Three tasks in total after both calls, in the order of the kit.
  EXPECT_THAT(spawner_.names(), ElementsAre("resume-upload", "resume-download", "resume-download"));
}

TEST_F(ResumeSyncTest, TheSelectionUsesTheFolderAsReadBeforeTheLockWithTheKitAsItIsNow) {
  std::filesystem::create_directories(resume_kit_dir());
  std::ofstream(resume_kit_dir() / "here.pdf") << "here";
  const std::string here = *sha256_of_file(resume_kit_dir() / "here.pdf");
  // The look at the folder is a snapshot: files placed from here on are not in it.
  const KitFiles files = kit_files_by_sha256();

  // Meanwhile the kit gains entries the folder was not read for, and another transfer places a file.
  std::ofstream(resume_kit_dir() / "late.pdf") << "late";
  const std::string late = *sha256_of_file(resume_kit_dir() / "late.pdf");
  {
    auto s = state();
    s->resume_kit = {entry("new-here", 3, here), entry("new-missing", 2, std::string(64, 'e')),
                     entry("placed-late", 1, late)};
    s->pending_uploads = {"new-here"};
    spawn_resume_transfers(*app_, *s, files);
    // "placed-late" is selected for download although its file exists by now, because the snapshot
    // doesn't have it. The task has to sort that out.
    EXPECT_EQ(s->transfers_in_flight, (TextSet{"new-here", "new-missing", "placed-late"}));
  }
  EXPECT_THAT(spawner_.names(), ElementsAre("resume-upload", "resume-download", "resume-download"));

  // The download finds the file that came after the look and asks the account for nothing.
  run_task("resume-download");
  EXPECT_EQ(calls("worker-register/resume/download-url"), 0u);
  EXPECT_EQ(state()->transfers_in_flight, (TextSet{"new-here", "new-missing"}));
  EXPECT_EQ(logs_.count("resume placed-late: synced from your Sorvin account"), 0);
}

TEST_F(ResumeSyncTest, ResumeParksAreRequeuedOnceAFileIsHere) {
  auto row = [](const std::string& pick, const std::string& reason) {
    NeedsYouRow r;
    r.pick_id = pick;
    r.park_reason = reason;
    return r;
  };
  state()->needs_you_rows = {row("p1", "resume_missing"), row("p2", "question"), row("p3", "resume_missing")};
  // Without a file the requeued picks would only park again for the same reason, so nothing is
  // sent.
  requeue_resume_parks(*app_);  // no file in the kit folder yet
  EXPECT_EQ(calls("worker-register/picks/requeue-resume-parks"), 0u);

  std::filesystem::create_directories(resume_kit_dir());
  std::ofstream(resume_kit_dir() / "cv.pdf") << "cv";
  fake_->script("POST", endpoint("worker-register/picks/requeue-resume-parks"),
                fake::Reply::error(500, "E_BUSY"), -1);
  requeue_resume_parks(*app_);
  EXPECT_THAT(worker_lines(log::Level::Warn), ElementsAre("requeue_resume_parks failed: E_BUSY"));
  // The ids are recorded only after a successful reply; recording them on failure would keep them
  // from being asked for again.
  EXPECT_TRUE(state()->resume_requeue_asked.empty());

  fake_->clear_scripts();
  state()->needs_you_rows = {row("p1", "resume_missing"), row("p2", "question"), row("p3", "resume_missing")};
  // Read after the failed call, whose attempts are in the count too, so the check is on the
  // increase alone.
  const auto before = calls("worker-register/picks/requeue-resume-parks");
  requeue_resume_parks(*app_);
  EXPECT_EQ(calls("worker-register/picks/requeue-resume-parks"), before + 1);
  // One request covers both resume parks. p2 is parked for another reason and is left out.
  EXPECT_EQ(state()->resume_requeue_asked, (TextSet{"p1", "p3"}));
  EXPECT_EQ(logs_.count("requeued 0 resume parks"), 1);

  // p1 is already among the ids asked for, so a row that still shows it causes no second request.
  state()->needs_you_rows = {row("p1", "resume_missing")};
  requeue_resume_parks(*app_);  // nothing new to ask for
  EXPECT_EQ(calls("worker-register/picks/requeue-resume-parks"), before + 1);
}

TEST_F(ResumeSyncTest, TheWorkshopReaddRegistersADocxAndRemovesItsStaging) {
  const auto staging = temp_.path() / "staging";
  std::filesystem::create_directories(staging);
  std::ofstream(staging / "edited.docx") << "docx bytes";
  const BackendClient client = copy_backend_client(*app_->state);
  readd_workshop_rendition("Edited resume", *app_, client, "w1", staging, staging / "edited.docx");
  // The whole staging folder goes, not only the file that was placed from it.
  EXPECT_FALSE(std::filesystem::exists(staging));
  ASSERT_EQ(adds().size(), 1u);
  EXPECT_EQ(fake::Json::parse(adds()[0].body)["format"], "docx");
  EXPECT_EQ(logs_.count("workshop w1: rendition re-added and linked"), 1);
  EXPECT_THAT(spawner_.names(), ElementsAre("resume-upload"));

  std::filesystem::create_directories(staging);
  // The file was never written, so placing it fails before anything is registered. Staging must be
  // removed on this road as well, or each failed re-add would leave a folder behind.
  readd_workshop_rendition("Gone", *app_, client, "w2", staging, staging / "missing.docx");
  EXPECT_FALSE(std::filesystem::exists(staging));
  EXPECT_THAT(worker_lines(log::Level::Warn),
              ElementsAre(HasSubstr("workshop w2: could not place the file: ")));
}

// Answers every pick at once with the file it was given (none: the person cancelled), from another thread as
// the desktop's dialog does.
class ScriptedFileDialog final : public shell::FileDialog {
 public:
  explicit ScriptedFileDialog(std::optional<std::filesystem::path> answer) : answer_(std::move(answer)) {}
  void pick_file(shell::FileDialogRequest request, shell::FileChosen done) override {
    // Recorded before the thread starts, so the request is in place by the time the callback lets
    // the test go on.
    requests.push_back(std::move(request));
    // The thread is detached and may outlive both this call and the dialog, so it holds its own
    // copies of the callback and the answer instead of reaching through this.
    std::thread([done, answer = answer_] { done(answer); }).detach();
  }
  std::vector<shell::FileDialogRequest> requests;

 private:
  std::optional<std::filesystem::path> answer_;
};

TEST_F(ResumeSyncTest, TheDialogCommandAddsThePickedFileAndACancelChangesNothing) {
  // No dialog (the headless shell): nothing picked, nothing sent.
  EXPECT_EQ(add_resume_from_dialog(*app_), std::nullopt);
  EXPECT_TRUE(adds().empty());

  // The test keeps its own pointer to the dialog to read the recorded requests after the app has
  // used it.
  auto dialog = std::make_shared<ScriptedFileDialog>(write_source("cv.docx", "docx bytes"));
  app_->attach_file_dialog(dialog);
  std::vector<shell::CommandResult> replies;
  invoke_handler(*app_, "add_resume_via_dialog", Json::object(),
                 [&](shell::CommandResult r) { replies.push_back(std::move(r)); });
  // The command only queues a task, so the reply arrives while that task runs here, not during
  // invoke_handler.
  spawner_.take("add_resume_via_dialog")();
  ASSERT_EQ(replies.size(), 1u);
  // A null result is the panel's answer for success; the resume itself reaches the panel through
  // the state.
  EXPECT_EQ(replies[0], shell::CommandResult(Json(nullptr)));
  EXPECT_EQ(adds().size(), 1u);
  ASSERT_EQ(dialog->requests.size(), 1u);
  // Titled with the words of the tray entry and the panel button that open it.
  EXPECT_EQ(dialog->requests[0].title, "Add resume");
  ASSERT_EQ(dialog->requests[0].filters.size(), 1u);
  // The same three formats the add accepts. The filter only guides the choice, and the last case
  // below shows that another type is still refused after picking.
  EXPECT_EQ(dialog->requests[0].filters[0].patterns, (std::vector<std::string>{"*.pdf", "*.docx", "*.txt"}));

  // Starts over, so that the add made above no longer counts and adds() can be expected empty
  // after the cancel.
  make_app(true);
  app_->attach_file_dialog(std::make_shared<ScriptedFileDialog>(std::nullopt));
  EXPECT_EQ(add_resume_from_dialog(*app_), std::nullopt);
  EXPECT_TRUE(adds().empty());

  make_app(true);
  app_->attach_file_dialog(std::make_shared<ScriptedFileDialog>(write_source("cv.doc", "doc")));
  // A failure comes back as its code, while no dialog, a cancel and a success all give an empty
  // result.
  EXPECT_EQ(add_resume_from_dialog(*app_), "unsupported_format");
}

}  // namespace
}  // namespace sorvin
