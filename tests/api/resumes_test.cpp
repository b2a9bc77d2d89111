// The resume endpoints: bodies and replies, the upload stopping at each failing step, the download's
// outcomes with its private staging folder always removed, a hostile id refused, retire and requeue.
#include "api/resumes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "back_office_fixture.hpp"
#include "kit_files/kit_files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_data_dir.hpp"

namespace sorvin {
namespace {

namespace fs = std::filesystem;
using testing_api::BackOfficeTest;
using testing_api::read_text;

// Drives the resume calls against the fake backend and a temporary data folder. An upload asks for
// a URL, PUTs the bytes and confirms; a download asks for a URL, fetches the bytes and puts the
// file into the kit if its hash is right. fake_ records requests and plays scripted replies,
// office_ holds the account's resumes, and data_ holds the kit, the source files and the staging
// area. The tables share these between rows, so a row begins by clearing what the one before it
// left.
constexpr const char* kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* kResumeId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// A pattern, so a scripted storage reply applies whatever object path the signed link names.
constexpr const char* kStorageAny = "/storage/v1/*";

TEST(ResumeBodiesTest, AddBodyHasFiveMembersAndNoVersion) {
  // The hash, the size and the key come from the caller. The version is not sent; the add reply
  // has to bring it.
  ResumeAddRequest r{"cv.pdf", "pdf", kAbcSha, 3, "k1"};
  EXPECT_EQ(dump_json(resume_add_request_json(r)),
            std::string(R"({"name":"cv.pdf","format":"pdf","sha256":")") + kAbcSha +
                R"(","size_bytes":3,"idempotency_key":"k1"})");
  EXPECT_EQ(dump_json(resume_id_request_json("r1", "k")), R"({"id":"r1","idempotency_key":"k"})");
}

TEST(ResumeRepliesTest, ReaderTable) {
  auto add = read_text<ResumeAddResponse>(R"({"id":"r","version":2,"name":"n","format":"pdf","sha256":"s"})");
  ASSERT_TRUE(add);
  EXPECT_FALSE(add->replayed);
  // The version is missing here and the reply is refused, while replayed may be absent and is then
  // false.
  EXPECT_FALSE(read_text<ResumeAddResponse>(R"({"id":"r","name":"n","format":"pdf","sha256":"s"})"));

  EXPECT_TRUE(read_text<ResumeUploadUrlResponse>(R"({"id":"r","upload_url":"u","path":"p"})"));
  EXPECT_FALSE(read_text<ResumeUploadUrlResponse>(R"({"id":"r","upload_url":"u"})"));
  // A false ok is still a readable reply, but uploaded_at is required whatever ok says.
  EXPECT_TRUE(read_text<ResumeUploadConfirmResponse>(R"({"ok":false,"uploaded_at":"t"})"));
  EXPECT_FALSE(read_text<ResumeUploadConfirmResponse>(R"({"ok":true})"));

  const char* full = R"({"id":"r","download_url":"d","sha256":"s","format":"pdf","size_bytes":9,"name":"n"})";
  EXPECT_TRUE(read_text<ResumeDownloadUrlResponse>(full));
  EXPECT_FALSE(
      read_text<ResumeDownloadUrlResponse>(R"({"id":"r","download_url":"d","sha256":"s","name":"n"})"));
  // The size is unsigned, so -1 makes the whole reply unreadable.
  EXPECT_FALSE(read_text<ResumeDownloadUrlResponse>(
      R"({"id":"r","download_url":"d","sha256":"s","format":"pdf","size_bytes":-1,"name":"n"})"));

  auto none = read_text<RequeueResumeParksResponse>(R"({"requeued":[]})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->requeued.empty());
  EXPECT_TRUE(read_text<RequeueResumeParksResponse>(std::string(R"({"requeued":[")") + kResumeId + R"("]})"));
  // The ids are checked for UUID form while reading, so a text of another shape is refused just as
  // a number is.
  EXPECT_FALSE(read_text<RequeueResumeParksResponse>(R"({"requeued":["not-a-uuid"]})"));
  EXPECT_FALSE(read_text<RequeueResumeParksResponse>(R"({"requeued":[7]})"));
  EXPECT_FALSE(read_text<RequeueResumeParksResponse>("{}"));
}

class ResumeCallsTest : public BackOfficeTest {
 protected:
  // The folder is made before TMPDIR points to it, because staging_left() throws if the folder
  // does not exist and the download needs a place to stage in.
  void SetUp() override {
    BackOfficeTest::SetUp();
    fs::create_directories(tmp());
    tmpdir_.emplace("TMPDIR", tmp().string());
  }

  fs::path tmp() const { return data_.path() / "tmp"; }
  // SetUp does not create this folder, so whether it exists tells if a download got as far as the
  // kit.
  fs::path kit() const { return data_.data_dir() / "resumes"; }
  // Counts anything in the temporary folder, so it does not depend on how the staging folder is
  // named.
  bool staging_left() const { return !fs::is_empty(tmp()); }

  fs::path write_source(const std::string& name, const std::string& bytes) {
    const fs::path p = data_.path() / "picked" / name;
    fs::create_directories(p.parent_path());
    // The unnamed stream closes at the end of the statement, so the bytes are written out before
    // the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  // An account resume whose bytes are "abc".
  ResumeRendition abc_rendition(const std::string& id = kResumeId) {
    ResumeRendition r;
    r.id = id;
    r.name = "cv.pdf";
    r.version = 1;
    r.sha256 = kAbcSha;
    r.format = "pdf";
    return r;
  }

  test::TempDataDir data_;
  // Declared after data_, so it is destroyed first, while the folder that TMPDIR names still has
  // its owner.
  std::optional<test::ScopedEnv> tmpdir_;
};

TEST_F(ResumeCallsTest, AnAddedFileIsRegisteredAndUploaded) {
  BackendClient c = client();
  auto added = post_resume_add(c, {"cv.pdf", "pdf", kAbcSha, 3, new_idempotency_key()});
  ASSERT_TRUE(added) << added.error().debug();
  EXPECT_EQ(added->version, 1);

  // The bytes agree with the hash and the size of 3 registered above.
  auto uploaded = upload_resume_file(c, added->id, write_source("cv.pdf", "abc"), "pdf");
  ASSERT_TRUE(uploaded) << uploaded.error();
  EXPECT_EQ(fake_->object("resumes/" + added->id), "abc");
  // The content type follows from the format argument, pdf.
  EXPECT_EQ(fake_->requests_to("PUT", "/storage/v1/object/upload/sign/resumes/" + added->id)
                .at(0)
                .header("content-type"),
            "application/pdf");
  EXPECT_EQ(office_->resume(added->id)["confirmed"], true);
  const auto url_key = sent("worker-register/resume/upload-url").at(0).json()["idempotency_key"];
  const auto confirm_key = sent("worker-register/resume/upload-confirm").at(0).json()["idempotency_key"];
  // The two steps have a key each; neither reuses the other's.
  EXPECT_NE(url_key, confirm_key);
}

TEST_F(ResumeCallsTest, TheUploadStopsAtTheFirstFailingStep) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool readable;
    // An empty text stands for a failure whose wording is not compared.
    std::optional<std::string> error;  // nullopt: success
    // The three counts show how far the upload got: 1, 1, 0 means that the URL was fetched and the
    // bytes were sent, but nothing was confirmed. The unreadable file gives 0, 0, 0, so the file
    // is opened before the backend is asked.
    std::size_t url_calls, puts, confirms;
  } cases[] = {
      {"unreadable file", [] {}, false, "", 0, 0, 0},
      {"upload-url refused",
       [&] {
         fake_->script("POST", fn("worker-register/resume/upload-url"),
                       fake::Reply::error(404, "E_NOT_FOUND"));
       },
       true, "E_NOT_FOUND", 1, 0, 0},
      {"PUT refused", [&] { fake_->script("PUT", kStorageAny, fake::Reply::error(403, "E_FORBIDDEN")); },
       true, "resume upload rejected: 403", 1, 1, 0},
      {"confirm refused",
       [&] {
         fake_->script("POST", fn("worker-register/resume/upload-confirm"),
                       fake::Reply::error(409, "E_STATE"));
       },
       true, "E_STATE", 1, 1, 1},
      {"confirm not ok",
       [&] {
         // This row expects success: once the confirm reply can be read, the value of ok does not
         // change the result.
         fake_->script("POST", fn("worker-register/resume/upload-confirm"),
                       fake::Reply::json({{"ok", false}, {"uploaded_at", "t"}}));
       },
       true, std::nullopt, 1, 1, 1},
  };
  BackendClient c = client();
  // One registered resume serves all the rows; the request that made it is cleared before the
  // first row counts.
  auto added = post_resume_add(c, {"cv.pdf", "pdf", kAbcSha, 3, new_idempotency_key()});
  ASSERT_TRUE(added);
  for (const auto& k : cases) {
    // Both are cleared before arrange(), since clearing afterwards would drop the row's own
    // script.
    fake_->clear_requests();
    fake_->clear_scripts();
    k.arrange();
    const fs::path file = k.readable ? write_source("cv.pdf", "abc") : data_.path() / "missing.pdf";
    auto r = upload_resume_file(c, added->id, file, "pdf");
    if (k.error) {
      ASSERT_FALSE(r) << k.name;
      if (!k.error->empty()) {
        EXPECT_EQ(r.error(), *k.error) << k.name;
      }
    } else {
      EXPECT_TRUE(r) << k.name << ": " << r.error();
    }
    EXPECT_EQ(calls("worker-register/resume/upload-url"), k.url_calls) << k.name;
    std::size_t puts = 0;
    // The bytes go to storage and not to a worker function, so these requests are counted by
    // method.
    for (const auto& req : fake_->requests()) puts += req.method == "PUT" ? 1 : 0;
    EXPECT_EQ(puts, k.puts) << k.name;
    EXPECT_EQ(calls("worker-register/resume/upload-confirm"), k.confirms) << k.name;
  }
}

TEST_F(ResumeCallsTest, ADownloadLandsInTheKitAndLeavesNoStagingBehind) {
  BackendClient c = client();
  office_->add_resume(kResumeId, "My CV.pdf", "pdf", "abc", kAbcSha);
  auto r = download_resume_file(c, abc_rendition());
  ASSERT_EQ(r.kind, ResumeDownloadOutcome::Kind::synced) << r.error;
  // The kit name comes from the account's entry; the rendition passed in says cv.pdf.
  EXPECT_EQ(r.kit_path, kit() / "My CV.pdf");
  EXPECT_EQ(sha256_of_file(kit() / "My CV.pdf"), kAbcSha);
  EXPECT_FALSE(staging_left());
}

// A resume without bytes has its own outcome with an empty error; the other failures carry a code
// or a text. The kit name is made from the resume's name: slashes and backslashes become
// underscores, so a/b\c.pdf gives a_b_c.pdf, and 300 letters are cut to 255. A blank name or
// dot-dot becomes Resume.docx even though the format is pdf.
TEST_F(ResumeCallsTest, DownloadOutcomeTable) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    ResumeDownloadOutcome::Kind kind;
    std::string error;
    std::optional<std::string> kit_file;  // the one file the kit then holds
  } cases[] = {
      {"no bytes", [&] { office_->add_resume(kResumeId, "cv.pdf", "pdf", "abc", kAbcSha, false); },
       ResumeDownloadOutcome::Kind::no_bytes, "", std::nullopt},
      {"a code that merely starts with no-bytes",
       [&] {
         office_->add_resume(kResumeId, "cv.pdf", "pdf", "abc", kAbcSha);
         // The code is compared whole, so this longer one counts as a plain failure.
         fake_->script("POST", fn("worker-register/resume/download-url"),
                       fake::Reply::error(409, "E_RESUME_NO_BYTES_YET"));
       },
       ResumeDownloadOutcome::Kind::failed, "E_RESUME_NO_BYTES_YET", std::nullopt},
      {"malformed reply",
       [&] {
         office_->add_resume(kResumeId, "cv.pdf", "pdf", "abc", kAbcSha);
         // With nothing but an id the reply breaks the contract, which is reported as E_INTERNAL.
         fake_->script("POST", fn("worker-register/resume/download-url"), fake::Reply::json({{"id", "x"}}));
       },
       ResumeDownloadOutcome::Kind::failed, "E_INTERNAL", std::nullopt},
      {"unreachable",
       [&] {
         office_->add_resume(kResumeId, "cv.pdf", "pdf", "abc", kAbcSha);
         // The -1 keeps the script in force, so a later attempt cannot get through to the office.
         fake_->script("POST", fn("worker-register/resume/download-url"), fake::Reply::close_connection(),
                       -1);
       },
       ResumeDownloadOutcome::Kind::failed, "E_UNREACHABLE", std::nullopt},
      {"storage refuses",
       [&] {
         office_->add_resume(kResumeId, "cv.pdf", "pdf", "abc", kAbcSha);
         // The link is handed out, but the fetch fails; the error text then has the status and not
         // the code from the body.
         fake_->script("GET", kStorageAny, fake::Reply::error(404, "not_found"));
       },
       ResumeDownloadOutcome::Kind::failed, "workshop file download rejected: 404", std::nullopt},
      {"upper-case sha in the reply",
       [&] { office_->add_resume(kResumeId, "cv.pdf", "pdf", "abc", "BA7816BF"); },
       ResumeDownloadOutcome::Kind::failed, std::string(kShaMismatch), std::nullopt},
      {"bytes of another version",
       [&] {
         // The hash in the reply is not the one the rendition carries, which gives another error
         // than the row above, where the stored bytes are right but the hash in the reply does not
         // match them.
         office_->add_resume(kResumeId, "cv.pdf", "pdf", "other",
                             "d9298a10d1b0735837dc4bd85dac641b0f3cef27a47e5d53a54f2f3f5b2fcffa");
       },
       ResumeDownloadOutcome::Kind::failed, std::string(kNotExpectedResume), std::nullopt},
      {"empty name", [&] { office_->add_resume(kResumeId, "  ", "pdf", "abc", kAbcSha); },
       ResumeDownloadOutcome::Kind::synced, "", "Resume.docx"},
      {"slashes in the name", [&] { office_->add_resume(kResumeId, "a/b\\c.pdf", "pdf", "abc", kAbcSha); },
       ResumeDownloadOutcome::Kind::synced, "", "a_b_c.pdf"},
      {"dot-dot name", [&] { office_->add_resume(kResumeId, "..", "pdf", "abc", kAbcSha); },
       ResumeDownloadOutcome::Kind::synced, "", "Resume.docx"},
      {"a name longer than a file name may be",
       [&] { office_->add_resume(kResumeId, std::string(300, 'n'), "pdf", "abc", kAbcSha); },
       ResumeDownloadOutcome::Kind::synced, "", std::string(255, 'n')},
      {"a long name of many-byte characters",
       [&] {
         std::string name;
         // 100 characters of 3 bytes and the extension make 304 bytes, over the 255 a file name
         // may have.
         for (int i = 0; i < 100; ++i) name += "\xE5\xB1\xA5";
         office_->add_resume(kResumeId, name + ".pdf", "pdf", "abc", kAbcSha);
       },
       ResumeDownloadOutcome::Kind::synced, "",
       [] {
         std::string cut;  // 249 bytes of whole characters and the extension
         // The extension takes 4 of the 255 bytes and leaves 251, which holds 83 whole characters.
         // An 84th would make 252 + 4 = 256, so the name ends up at 253 bytes rather than with a
         // split character.
         for (int i = 0; i < 83; ++i) cut += "\xE5\xB1\xA5";
         return cut + ".pdf";
       }()},
  };
  BackendClient c = client();
  for (const auto& k : cases) {
    fake_->clear_scripts();
    // Without this a file from an earlier row would still be in the kit and fail the comparison
    // below.
    fs::remove_all(kit());
    k.arrange();
    auto r = download_resume_file(c, abc_rendition());
    EXPECT_EQ(r.kind, k.kind) << k.name << ": " << r.error;
    EXPECT_EQ(r.error, k.error) << k.name;
    std::vector<std::string> in_kit;
    // After a failure the kit may not exist, and the iterator would throw on a missing folder.
    if (fs::exists(kit())) {
      for (const auto& e : fs::directory_iterator(kit())) in_kit.push_back(e.path().filename().string());
    }
    // Comparing the whole list catches an extra file as well as a wrong name.
    EXPECT_EQ(in_kit, k.kit_file ? std::vector<std::string>{*k.kit_file} : std::vector<std::string>{})
        << k.name;
    EXPECT_FALSE(staging_left()) << k.name;
  }
}

TEST_F(ResumeCallsTest, AHostileIdIsRefusedWithNothingSentCreatedOrDeleted) {
  // Something a traversal out of the temporary folder would reach.
  const fs::path victim = data_.path() / "victim";
  // This folder lies beside tmp, so ../victim joined to the temporary folder would name it, and
  // ../../victim would do so from one level further down.
  fs::create_directories(victim);
  std::ofstream(victim / "keep.txt") << "keep";
  BackendClient c = client();
  // The ids are not just paths: last-parked has no slash or dot and is refused too, as are the
  // empty id and one with a space. 129 letters are one more than the longest id accepted at the
  // end of the test.
  for (const std::string& id :
       std::vector<std::string>{"../victim", "../../victim", "a/b", "last-parked", ".", "..", "",
                                "id with space", std::string(129, 'a')}) {
    auto r = download_resume_file(c, abc_rendition(id));
    EXPECT_EQ(r.kind, ResumeDownloadOutcome::Kind::failed) << id;
    // The reason follows the general staging text, so the message names both the step and the
    // cause.
    EXPECT_EQ(r.error, std::string(kStageFailed) + std::string(kInvalidResumeId)) << id;
  }
  // No request at all means that the id is checked before the download link is asked for.
  EXPECT_TRUE(fake_->requests().empty());
  EXPECT_TRUE(fs::is_empty(tmp()));
  EXPECT_FALSE(fs::exists(kit()));
  ASSERT_TRUE(fs::exists(victim / "keep.txt"));
  // A plain id of the longest length is still accepted.
  office_->add_resume(std::string(128, 'a'), "cv.pdf", "pdf", "abc", kAbcSha);
  EXPECT_EQ(download_resume_file(c, abc_rendition(std::string(128, 'a'))).kind,
            ResumeDownloadOutcome::Kind::synced);
}

TEST_F(ResumeCallsTest, RetireAcceptsAnyJsonReply) {
  BackendClient c = client();
  for (const char* reply : {"null", "{}", "[]"}) {
    // The content of the reply is not used, so null and an empty array serve as well as an object.
    fake_->script("POST", fn("worker-register/resume/retire"),
                  fake::Reply::text(200, reply, "application/json"));
    EXPECT_TRUE(post_resume_retire(c, "r1")) << reply;
  }
  fake_->script("POST", fn("worker-register/resume/retire"), fake::Reply::text(200, "<html>", "text/html"));
  auto bad = post_resume_retire(c, "r1");
  ASSERT_FALSE(bad);
  // A 200 is not enough; a body that is not JSON is reported as an internal error.
  EXPECT_EQ(bad.error().code(), codes::kInternal);

  office_->add_resume(kResumeId, "cv.pdf", "pdf", "abc", kAbcSha);
  ASSERT_TRUE(post_resume_retire(c, kResumeId));
  EXPECT_EQ(office_->retired_resumes(), std::vector<std::string>{kResumeId});
  // The scripted calls above went to the same path, so the last request is the one to look at.
  const Json body = sent("worker-register/resume/retire").back().json();
  EXPECT_EQ(body["id"], kResumeId);
  // The text form of a UUID has 36 characters: 32 hex digits and 4 hyphens.
  EXPECT_EQ(body["idempotency_key"].get<std::string>().size(), 36u);
}

TEST_F(ResumeCallsTest, RequeueSendsTheEmptyObjectAndReadsUuids) {
  BackendClient c = client();
  auto none = post_requeue_resume_parks(c);
  ASSERT_TRUE(none) << none.error().debug();
  // The caller gets the bare list of ids, not the reply object around it, and no ids is a success.
  EXPECT_TRUE(none->empty());
  // The call has no arguments, but the body is still an empty object rather than nothing.
  EXPECT_EQ(sent("worker-register/picks/requeue-resume-parks").at(0).body, "{}");

  office_->set_requeued_resume_parks({kResumeId});
  auto some = post_requeue_resume_parks(c);
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, std::vector<std::string>{kResumeId});

  fake_->script("POST", fn("worker-register/picks/requeue-resume-parks"),
                fake::Reply::error(401, "E_DEVICE_TOKEN_INVALID"));
  auto refused = post_requeue_resume_parks(c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), codes::kDeviceTokenInvalid);
}

}  // namespace
}  // namespace sorvin
