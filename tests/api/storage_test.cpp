// Storage transfers against the running fake backend.
#include "api/storage.hpp"

#include <gtest/gtest.h>

#include <string>

#include "api_fixture.hpp"

namespace sorvin {
namespace {

using fake::Reply;
using testing_api::ApiTest;
using namespace std::chrono_literals;

// Checks how signed URLs are rewritten, then sends snapshots, resumes and workshop downloads to a
// fake backend and compares the recorded requests, the stored objects and the error texts. The
// host in a signed URL is dropped for the client's own base URL, which is why made-up hosts still
// reach the fake. Error texts tell apart a refusal with its status, storage that gave no answer,
// and a body that failed while being read. Resume uploads are tried again after server trouble;
// snapshot uploads are not.
TEST(StorageUrl, RewritesEveryFormOntoTheBaseUrl) {
  auto http = std::make_shared<HttpClient>(Timings{});
  const BackendClient c("https://base.example", std::nullopt, http);
  // The base is joined as given, so its closing slash stays and the last case has a double slash.
  const BackendClient slash("https://base.example/", std::nullopt, http);
  struct Case {
    const BackendClient* client;
    const char* url;
    const char* expected;
  };
  // Scheme and host go first, then leading slashes, and storage/v1/ is put in front unless the
  // rest already begins with it. So ///object/sign/cv.pdf becomes /storage/v1/object/sign/cv.pdf,
  // while storage/v1/storage/v1/x keeps both parts. The match is case-sensitive, so Storage/V1/
  // gets a prefix of its own. A bare host or an empty string leaves just the prefix, and
  // backslashes are ordinary characters.
  const Case cases[] = {
      {&c, "https://x.supabase.co/storage/v1/object/upload/sign/resumes/cv.pdf?token=abc",
       "https://base.example/storage/v1/object/upload/sign/resumes/cv.pdf?token=abc"},
      {&c, "http://evil.example:8080/storage/v1/object/sign/a.docx?token=t&x=1",
       "https://base.example/storage/v1/object/sign/a.docx?token=t&x=1"},
      {&c, "object/sign/cv.pdf", "https://base.example/storage/v1/object/sign/cv.pdf"},
      {&c, "/object/sign/cv.pdf", "https://base.example/storage/v1/object/sign/cv.pdf"},
      {&c, "///object/sign/cv.pdf", "https://base.example/storage/v1/object/sign/cv.pdf"},
      {&c, "storage/v1/object/x", "https://base.example/storage/v1/object/x"},
      {&c, "storage/v1/storage/v1/x", "https://base.example/storage/v1/storage/v1/x"},
      {&c, "Storage/V1/object/x", "https://base.example/storage/v1/Storage/V1/object/x"},
      {&c, "https://host.only", "https://base.example/storage/v1/"},
      {&c, "", "https://base.example/storage/v1/"},
      {&c, "\\object\\x", "https://base.example/storage/v1/\\object\\x"},
      {&slash, "object/x", "https://base.example//storage/v1/object/x"},
  };
  for (const auto& k : cases) EXPECT_EQ(storage_url(*k.client, k.url), k.expected) << k.url;
}

// The match is exact and in lower case: PDF is as unknown as rtf, and both get the general binary
// type.
TEST(StorageUrl, ResumeContentTypes) {
  EXPECT_EQ(resume_content_type("docx"),
            "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(resume_content_type("pdf"), "application/pdf");
  EXPECT_EQ(resume_content_type("txt"), "text/plain");
  EXPECT_EQ(resume_content_type("PDF"), "application/octet-stream");
  EXPECT_EQ(resume_content_type("rtf"), "application/octet-stream");
}

class Storage : public ApiTest {};

TEST_F(Storage, SnapshotUploadGoesToTheBaseUrlWithOnlyTheKey) {
  // The length is passed because the data holds a zero byte, at which a string built from the bare
  // literal would end. This also shows that the body is sent as binary.
  const std::string jpeg("\xFF\xD8\xFF\xE0 jpeg bytes \x00\x01", 19);
  auto r = upload_snapshot(
      client(), "https://elsewhere.example/storage/v1/object/upload/sign/shots/p1.jpg?token=t1", jpeg);
  ASSERT_TRUE(r.has_value()) << r.error().message;

  const auto reqs = fake_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.method, "PUT");
  EXPECT_EQ(q.path, "/storage/v1/object/upload/sign/shots/p1.jpg");
  EXPECT_EQ(q.query, "token=t1");
  EXPECT_EQ(q.body, jpeg);
  EXPECT_EQ(q.header("content-type"), "image/jpeg");
  EXPECT_TRUE(q.presented("apikey", "anon-key"));
  // The token in the query is what grants the upload, so neither the user's session nor the device
  // token is sent to storage.
  EXPECT_FALSE(q.header("authorization").has_value());
  EXPECT_FALSE(q.header("x-sorvin-device-token").has_value());
  // The fake files the object under the path that follows upload/sign/.
  EXPECT_EQ(fake_->object("shots/p1.jpg"), jpeg);
  EXPECT_TRUE(logs().empty());  // storage URLs carry tokens: never logged
}

TEST_F(Storage, SnapshotUploadFailuresAreNotRetried) {
  fake_->script("PUT", "/storage/v1/*", Reply::error(500, "E_X"), -1);
  auto r = upload_snapshot(client(), "object/upload/sign/shots/p.jpg", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "snapshot upload rejected: 500");
  // A single request shows that the 500 was final.
  EXPECT_EQ(fake_->requests().size(), 1u);

  // Made while the fake still runs, so the client holds the address of a server that is gone by
  // the time of the upload.
  BackendClient c = client();
  fake_->stop();
  auto down = upload_snapshot(c, "object/upload/sign/shots/p.jpg", "x");
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().message, "snapshot upload could not reach storage: connect");
}

TEST_F(Storage, DownloadOutcomes) {
  fake_->put_object("resumes/cv.docx", "docx bytes");
  fake_->put_object("resumes/empty.docx", "");

  auto got =
      download_workshop_file(client(), "https://x.example/storage/v1/object/sign/resumes/cv.docx?token=a");
  // Stops the test before a failed result is dereferenced.
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, "docx bytes");
  const auto q = fake_->requests().back();
  EXPECT_EQ(q.method, "GET");
  // A download has no body, so no content type is declared.
  EXPECT_FALSE(q.header("content-type").has_value());
  EXPECT_TRUE(q.presented("apikey", "anon-key"));

  auto empty = download_workshop_file(client(), "object/sign/resumes/empty.docx");
  // An object of zero bytes is a successful download, not a failure.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto missing = download_workshop_file(client(), "object/sign/resumes/none.docx");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "workshop file download rejected: 404");

  // The status of 200 arrives before the connection breaks, so the error speaks of the body and
  // not of reaching storage. The partial bytes are not returned.
  fake_->script("GET", "/storage/v1/*", Reply::abort_mid_body(200, "PK\x03\x04"));
  auto cut = download_workshop_file(client(), "object/sign/resumes/cv.docx");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message, "workshop file download body failed: other");

  Timings shrunk;
  // The reply is held back for 10 s, so the 200 ms limit ends the request first and the test stays
  // short.
  shrunk.api_request_timeout = 200ms;
  fake_->script("GET", "/storage/v1/*", Reply::text(200, "late").after(10s));
  auto slow = download_workshop_file(client(shrunk), "object/sign/resumes/cv.docx");
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().message, "workshop file download could not reach storage: timeout");
  EXPECT_TRUE(logs().empty());
}

TEST_F(Storage, DownloadsAreCappedAt64MiB) {
  // Moving 64 MiB through the sanitized client can outlast the default request timeout on a loaded machine;
  // the cap, not the clock, must be what ends the second download.
  Timings roomy;
  roomy.api_request_timeout = 30min;
  // Larger than a JSON reply may be, within the download cap.
  fake_->put_object("b/big", std::string(kMaxJsonReplyBytes + 1, 'x'));
  // One byte over the JSON limit still succeeds, which shows that downloads are measured against
  // their own, larger cap.
  auto big = download_workshop_file(client(roomy), "object/sign/b/big");
  ASSERT_TRUE(big.has_value()) << big.error().message;
  EXPECT_EQ(big->size(), kMaxJsonReplyBytes + 1);

  // A single byte over the download cap is enough to lose the whole file: the caller gets an
  // error, not a shortened body.
  fake_->put_object("b/huge", std::string(kMaxStorageDownloadBytes + 1, 'x'));
  auto huge = download_workshop_file(client(roomy), "object/sign/b/huge");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message, "workshop file download body failed: too large");
}

TEST_F(Storage, DownloadWithoutKeySendsNoKeyHeader) {
  fake_->put_object("b/x", "1");
  BackendClient keyless = client();
  // Without a key the header is left out altogether, not sent empty.
  keyless.set_anon_key(std::nullopt);
  ASSERT_TRUE(download_workshop_file(keyless, "object/sign/b/x").has_value());
  EXPECT_FALSE(fake_->requests().back().header("apikey").has_value());
}

TEST_F(Storage, ResumeUploadRetriesOnlyServerTrouble) {
  // 500 three times: three attempts, two waits, the third attempt's error.
  fake_->script("PUT", "/storage/v1/*", Reply::error(500, "E_X"), 3);
  // Three failures are scripted and three attempts are made, so the scripted reply is used up
  // exactly and the caller sees the last 500.
  auto r = put_resume_bytes(client(), "object/upload/sign/resumes/cv.pdf?token=t", "%PDF-1.7", "pdf");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "resume upload rejected: 500");
  const auto reqs = fake_->requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& q : reqs) {
    // Each attempt must send the whole body again, not the remainder of a stream already read.
    EXPECT_EQ(q.body, "%PDF-1.7");
    EXPECT_EQ(q.header("content-type"), "application/pdf");
  }
  // The waits are recorded here, so their number and length can be checked. Only upper bounds are
  // tested, 1000 ms and then 2000 ms, which leaves the exact length open.
  const auto waits = sleeps_->taken();
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_LE(waits[0], 1000ms);
  EXPECT_LE(waits[1], 2000ms);

  // 403: one attempt.
  fake_->clear_requests();
  // Scripted for one call only: a second attempt would not meet this 403 again, so the error and
  // the single request both show that a refusal is final.
  fake_->script("PUT", "/storage/v1/*", Reply::error(403, "E_X"), 1);
  // The upper-case extension is passed on as it is, so it falls to the general binary type checked
  // below.
  auto refused = put_resume_bytes(client(), "object/upload/sign/resumes/cv.pdf", "x", "PDF");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "resume upload rejected: 403");
  // Asserted, not just expected, because the next line indexes the first request.
  ASSERT_EQ(fake_->requests().size(), 1u);
  EXPECT_EQ(fake_->requests()[0].header("content-type"), "application/octet-stream");

  // 429, then success: two attempts.
  fake_->clear_requests();
  fake_->script("PUT", "/storage/v1/*", Reply::error(429, "E_X"), 1);
  // The 429 covers the first attempt and the second reaches the fake's own handling, which stores
  // the object.
  ASSERT_TRUE(put_resume_bytes(client(), "object/upload/sign/resumes/cv.docx", "doc", "docx").has_value());
  EXPECT_EQ(fake_->requests().size(), 2u);
  EXPECT_EQ(fake_->object("resumes/cv.docx"), "doc");
}

TEST_F(Storage, ResumeUploadAfterATransportFailureNamesTheKind) {
  BackendClient c = client();
  fake_->stop();
  auto r = put_resume_bytes(c, "object/upload/sign/resumes/cv.txt", "text", "txt");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "resume upload could not reach storage: connect");
  // With the fake stopped there are no requests to count, so the waits stand for the attempts: two
  // waits lie between three tries, and none follows the last.
  EXPECT_EQ(sleeps_->taken().size(), 2u);
}

TEST_F(Storage, PlainHttpStorageOnANonLoopbackBaseIsRefused) {
  // The base URL decides the scheme. The https address passed below is rewritten onto this plain
  // http base, so its own scheme does not help. The error kind is other, unlike the connect
  // reported for a server that is down.
  BackendClient remote("http://backend.example.com", std::string("anon-key"), http());
  auto r = download_workshop_file(remote, "https://backend.example.com/storage/v1/object/sign/x?token=t");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "workshop file download could not reach storage: other");
}

}  // namespace
}  // namespace sorvin
