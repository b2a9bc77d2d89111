// The updater against a release feed on loopback: the manifest, the version test, and installs that either
// replace the program whole or leave it untouched.
#include "update/updater.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/loopback_listener.hpp"
#include "update_fixture.hpp"

namespace sorvin {
namespace {

using test::kOldProgram;
using test::read_whole;

// The explicit length is needed because the text holds a NUL, at which a plain C string conversion
// would stop. The 34 bytes are the 30 of the text line, the three escapes and the literal's own
// terminator.
const std::string kNewProgram = std::string("#!new program, version 0.1.40\n\x00\x01\xff", 34);

// The reply heads of a package download: with its size declared, or a body that ends when the connection
// does.
std::string head_declaring(std::uint64_t size) {
  // The size is whatever the caller names and is not tied to the body, so a test can declare 65537
  // bytes and hold every one of them back.
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(size) + "\r\nConnection: close\r\n\r\n";
}
const std::string kHeadUndeclared =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";

// One package download on loopback: the reply's head at once, then the body's parts, each one only once the
// test lets it go (the first goes with the head when `first_at_once`). It counts the body bytes it sent and
// notices the client hanging up; the connection is closed after the last part.
class PackageServer {
 public:
  // The thread starts in the constructor's body, when all members exist, because serve() uses them
  // straight away. `allowed_` starts at 1 or 0, which decides whether the first part has to wait
  // for allow().
  PackageServer(std::string head, std::vector<std::string> parts, bool first_at_once)
      : head_(std::move(head)), parts_(std::move(parts)), allowed_(first_at_once ? 1 : 0) {
    // The serving thread waits for the client and for the test at once. poll() can watch a pipe
    // beside the socket, which a condition variable could not offer.
    if (::pipe(wake_) != 0) ADD_FAILURE() << "no pipe";
    thread_ = std::thread([this] { serve(); });
  }
  // Letting all parts go and waking the listener frees the thread from either place where it may
  // be waiting, so the join can finish even if the test stopped early. The pipe is closed after
  // the join because the thread polls it until then.
  ~PackageServer() {
    allow(parts_.size());
    listener_.wake();
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  // The thread holds `this` and the destructor closes the pipe's descriptors, so a copy would
  // close them twice.
  PackageServer(const PackageServer&) = delete;
  PackageServer& operator=(const PackageServer&) = delete;

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + std::string(test::kPackagePath);
  }
  void allow(std::size_t more = 1) {
    {
      // The count is raised before the byte is written, so a thread woken by the pipe finds the
      // new count. The lock is dropped first, since the write needs none.
      std::lock_guard lock(mu_);
      allowed_ += more;
    }
    (void)::write(wake_[1], "w", 1);
  }
  // Whether the client hung up (or the exchange ended) before the next part was let go.
  bool wait_for_end() {
    std::unique_lock lock(mu_);
    // The predicate also covers an exchange that ended before this call. After 30 seconds the
    // result is false, so a stuck client fails the test instead of hanging it.
    return changed_.wait_for(lock, std::chrono::seconds{30}, [&] { return ended_; });
  }
  bool hung_up() {
    std::lock_guard lock(mu_);
    return hung_up_;
  }
  std::size_t body_sent() {
    std::lock_guard lock(mu_);
    return body_sent_;
  }

 private:
  void serve() {
    // One connection is served in the object's life. With no connection the exchange is skipped,
    // yet `ended_` is still set below, so a waiting test is released.
    const int fd = listener_.accept_one();
    if (fd >= 0) {
      exchange(fd);
      ::close(fd);
    }
    // Set after the socket is closed and on every way out of exchange(), so once wait_for_end()
    // returns true, `hung_up_` and `body_sent_` no longer change.
    std::lock_guard lock(mu_);
    ended_ = true;
    changed_.notify_all();
  }
  void exchange(int fd) {
    std::string request;
    char buf[4096];
    // The request is read up to the blank line that ends its head and its content is not examined.
    // A client that leaves before that ends the exchange without counting as a hang-up.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    if (!send_all(fd, head_, false)) return;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      for (;;) {
        {
          std::lock_guard lock(mu_);
          // Part i goes once more than i parts are allowed: a count of 1 releases part 0, and part
          // 1 waits until allow() makes it 2.
          if (allowed_ > i) break;
        }
        // There is no time limit, as one of the two will speak. If allow() runs between the
        // count's check and this call, its byte is already in the pipe and poll() returns at once,
        // so no release is lost.
        pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) return;
        // Several wake bytes may be taken in one read. That loses nothing, because the loop looks
        // at `allowed_` again and the bytes carry no count.
        if (fds[1].revents != 0) (void)::read(wake_[0], buf, sizeof buf);
        // Readable can mean more data or the end of the stream, and the read tells them apart
        // without blocking. Data is thrown away and the wait goes on; zero or an error is taken as
        // the client hanging up.
        if (fds[0].revents != 0 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) {
          std::lock_guard lock(mu_);
          hung_up_ = true;
          return;
        }
      }
      if (!send_all(fd, parts_[i], true)) return;
    }
  }
  bool send_all(int fd, std::string_view bytes, bool body) {
    while (!bytes.empty()) {
      // send() may take just part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error return, where SIGPIPE would end the whole test program.
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        std::lock_guard lock(mu_);
        hung_up_ = true;
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
      // These are bytes handed to the kernel, so the client may have read fewer. The reply's head
      // is sent with `body` false and stays out of the count.
      if (body) {
        std::lock_guard lock(mu_);
        body_sent_ += static_cast<std::size_t>(n);
      }
    }
    return true;
  }

  std::string head_;
  std::vector<std::string> parts_;
  test::LoopbackListener listener_;
  int wake_[2] = {-1, -1};
  // Guards `allowed_`, `body_sent_`, `hung_up_` and `ended_`, which the test and the serving
  // thread share. The head and the parts are not changed after construction and need no lock.
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t allowed_;
  std::size_t body_sent_ = 0;
  bool hung_up_ = false;
  bool ended_ = false;
  std::thread thread_;
};

// Each test gets its own folder and feed, as GoogleTest builds a new fixture object per test.
// Changes to the installed program do not reach the next test, but they do carry over between the
// cases looped inside one.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override { feed_.start(dir_.path()); }
  void TearDown() override { feed_.stop(); }

  // Takes the offer through a real check, so tests start from what check() returns and then alter
  // single fields. EXPECT is used because ASSERT cannot return from a function with a result; a
  // check without an offer gives an empty one.
  PendingUpdate offer_for(const std::string& package, const std::string& signature) {
    feed_.release("0.1.40", package, signature, "Faster fills. And more.");
    auto updater = Updater::build(feed_.setup(), Timings{});
    EXPECT_TRUE(updater) << updater.error();
    auto answer = updater->check();
    EXPECT_TRUE(answer && answer->has_value()) << (answer ? "none" : answer.error());
    return answer && answer->has_value() ? **answer : PendingUpdate{};
  }

  void expect_untouched(const std::string& what) {
    EXPECT_EQ(read_whole(feed_.program), kOldProgram) << what;
    // The folder's listing catches what the program's bytes cannot show: a staged download or a
    // kept old program left behind by a refused install.
    EXPECT_EQ(test::folder_names(feed_.install_dir), std::vector<std::string>{"sorvin-worker"}) << what;
  }

  // A proxy set in the environment could otherwise take the loopback requests. Both spellings are
  // set because HTTP clients differ in which one they read.
  test::ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost,::1"};
  test::ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost,::1"};
  test::TempDataDir dir_;
  test::ReleaseFeed feed_;
};

TEST(Manifest, RefusesWhatIsNotACompleteManifest) {
  const std::string p(platform_key());
  const std::string sig = test::base64_of("sig");
  auto with = [&](fake::Json m) { return m.dump(); };
  // A valid entry, so that the cases below which use it are wrong in just the one thing they are
  // named for.
  const fake::Json entry = {{"url", "https://dl.example/p"}, {"signature", sig}};
  struct Case {
    const char* name;
    std::string text;
  };
  const Case bad[] = {
      {"not JSON", "{\"version\": "},
      {"not an object", "[]"},
      {"no version", with({{"platforms", {{p, entry}}}})},
      {"version not text", with({{"version", 40}, {"platforms", {{p, entry}}}})},
      {"version with v", with({{"version", "v0.1.40"}, {"platforms", {{p, entry}}}})},
      {"version two parts", with({{"version", "0.1"}, {"platforms", {{p, entry}}}})},
      {"no platforms", with({{"version", "0.1.40"}})},
      {"not our platform", with({{"version", "0.1.40"}, {"platforms", {{"windows-x86_64", entry}}}})},
      {"no url", with({{"version", "0.1.40"}, {"platforms", {{p, {{"signature", sig}}}}}})},
      {"no signature",
       with({{"version", "0.1.40"}, {"platforms", {{p, {{"url", "https://dl.example/p"}}}}}})},
      {"signature not base64",
       with({{"version", "0.1.40"},
             {"platforms", {{p, {{"url", "https://dl.example/p"}, {"signature", "a b"}}}}}})},
      {"package over plain http",
       with({{"version", "0.1.40"},
             {"platforms", {{p, {{"url", "http://dl.example/p"}, {"signature", sig}}}}}})},
      {"package address not a URL",
       with({{"version", "0.1.40"}, {"platforms", {{p, {{"url", "file:///tmp/p"}, {"signature", sig}}}}}})},
      {"pub_date not a time",
       with({{"version", "0.1.40"}, {"pub_date", "yesterday"}, {"platforms", {{p, entry}}}})},
      {"notes not text", with({{"version", "0.1.40"}, {"notes", 3}, {"platforms", {{p, entry}}}})},
  };
  for (const auto& c : bad) EXPECT_FALSE(parse_manifest(c.text, p)) << c.name;

  // The same building blocks in a complete manifest are accepted, which ties the refusals above to
  // their single defects. Notes and publication date may be absent, and the signature comes out
  // decoded from base64.
  auto good = parse_manifest(with({{"version", "0.1.40"}, {"platforms", {{p, entry}}}}), p);
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(good->signature, "sig");
  EXPECT_FALSE(good->notes);
}

TEST_F(UpdaterTest, OffersOnlyAVersionNewerThanTheRunningOne) {
  struct Case {
    const char* version;
    bool offered;
  };
  // The running version is 0.1.39. A pre-release of it ranks below it and build metadata does not
  // count, so 0.1.39-rc.9 and 0.1.39+rebuild are not offered, while 1.0.0-rc.1 is, being above it
  // despite its suffix.
  const Case cases[] = {{"0.1.40", true},  {"0.2.0", true},          {"1.0.0-rc.1", true},
                        {"0.1.39", false}, {"0.1.39-rc.9", false},   {"0.1.38", false},
                        {"0.0.99", false}, {"0.1.39+rebuild", false}};
  auto updater = Updater::build(feed_.setup(), Timings{});
  ASSERT_TRUE(updater) << updater.error();
  for (const auto& c : cases) {
    feed_.fake().clear_scripts();
    feed_.publish(test::manifest_json(c.version, feed_.package_url(), "signature text"));
    auto answer = updater->check();
    // Nothing newer is a successful check with an empty answer, distinct from a failed one, so the
    // two are tested apart.
    ASSERT_TRUE(answer) << c.version << ": " << answer.error();
    EXPECT_EQ(answer->has_value(), c.offered) << c.version;
  }
}

TEST_F(UpdaterTest, AnOfferCarriesWhatTheInstallNeeds) {
  feed_.publish(test::manifest_json("0.1.40", feed_.package_url(), "the signature", "Notes\nmore"));
  auto answer = Updater::build(feed_.setup(), Timings{})->check();
  ASSERT_TRUE(answer && answer->has_value());
  // download_and_install gets this offer and the timings, nothing else. The key, the program's
  // path and the size cap therefore have to travel in it beside what the manifest says.
  const PendingUpdate& u = **answer;
  EXPECT_EQ(u.version, "0.1.40");
  EXPECT_EQ(u.notes, "Notes\nmore");
  EXPECT_EQ(u.package_url, feed_.package_url());
  EXPECT_EQ(u.signature, "the signature");
  EXPECT_EQ(u.public_key, feed_.kit.public_key_base64);
  EXPECT_EQ(u.program, feed_.program);
  EXPECT_EQ(u.max_package_bytes, 1024u * 1024u);
  // No notes: offered with empty notes.
  feed_.fake().clear_scripts();
  feed_.publish(test::manifest_json("0.1.40", feed_.package_url(), "s"));
  EXPECT_EQ((*Updater::build(feed_.setup(), Timings{})->check())->notes, "");
}

TEST_F(UpdaterTest, AFeedThatRedirectsFailsOrIsNotHttpsIsAFailedCheck) {
  auto updater = Updater::build(feed_.setup(), Timings{});
  ASSERT_TRUE(updater);
  feed_.fake().script("GET", std::string(test::kFeedPath),
                      fake::Reply::redirect(302, "https://elsewhere.example/x"));
  EXPECT_FALSE(updater->check());
  feed_.fake().script("GET", std::string(test::kFeedPath), fake::Reply::text(404, "missing"));
  EXPECT_FALSE(updater->check());
  // A good status with a body that is no manifest: this one fails in parsing, where the two before
  // it fail on the status.
  feed_.fake().script("GET", std::string(test::kFeedPath), fake::Reply::text(200, "<html>"));
  EXPECT_FALSE(updater->check());

  auto setup = feed_.setup();
  setup.settings.endpoints = {"http://updates.example/latest.json"};
  // Building accepts the plain http endpoint; the refusal comes from check().
  auto plain = Updater::build(setup, Timings{});
  ASSERT_TRUE(plain);
  feed_.fake().clear_requests();
  auto answer = plain->check();
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().find("not https"), std::string::npos) << answer.error();
}

TEST_F(UpdaterTest, ABuildWithoutAUsableKeyOrFeedHasNoUpdater) {
  auto setup = feed_.setup();
  setup.settings.pubkey = "";
  auto none = Updater::build(setup, Timings{});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("no release key"), std::string::npos) << none.error();
  // 152 characters of base64 that decode to no key file (random bytes).
  setup.settings.pubkey = test::base64_of(std::string(114, '\x9c'));
  EXPECT_FALSE(Updater::build(setup, Timings{}));
  // Each step starts from a fresh valid setup, otherwise the bad key of the step before would
  // explain the refusal.
  setup = feed_.setup();
  setup.settings.endpoints.clear();
  EXPECT_FALSE(Updater::build(setup, Timings{}));
  setup = feed_.setup();
  setup.program.clear();
  EXPECT_FALSE(Updater::build(setup, Timings{}));
}

TEST_F(UpdaterTest, AVerifiedPackageReplacesTheProgramAndKeepsTheOldOne) {
  for (bool legacy : {false, true}) {
    // The first round leaves the new program in place, so the old bytes are put back before the
    // legacy form of signature is tried.
    test::write_whole(feed_.program, kOldProgram);
    const PendingUpdate update = offer_for(kNewProgram, feed_.sign_release(kNewProgram, legacy));
    auto done = download_and_install(update, Timings{});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_whole(feed_.program), kNewProgram);
    struct stat st {};
    ASSERT_EQ(::stat(feed_.program.c_str(), &st), 0);
    // The staged download carries no execute bit, so the install has to have set this mode.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(read_whole(previous_program_path(feed_.program)), kOldProgram);
    // Exactly two names also proves that the staged file is gone.
    EXPECT_EQ(test::folder_names(feed_.install_dir),
              (std::vector<std::string>{"sorvin-worker", "sorvin-worker.old"}));
    // Once the new program has started, the old one goes.
    remove_previous_program(feed_.program);
    EXPECT_EQ(test::folder_names(feed_.install_dir), std::vector<std::string>{"sorvin-worker"});
    feed_.fake().clear_scripts();
  }
}

TEST_F(UpdaterTest, EveryBadPackageIsRefusedAndNothingIsReplaced) {
  const std::string good_sig = feed_.sign_release(kNewProgram, false);
  std::string flipped = kNewProgram;
  // Index 10 is the second r of "#!new program"; flipping 0x20 turns 0x72 into 0x52, a capital R.
  // The length stays the same, so a size check could not notice it.
  flipped[10] ^= 0x20;
  std::string altered_comment = good_sig;
  // Six characters are swapped, giving "file:Xorvin-worker" in the trusted comment while the rest
  // of the signature stays as it was. Were the text not found, replace() would throw and the case
  // could not pass unaltered.
  altered_comment.replace(altered_comment.find("file:sorvin-worker"), 6, "file:X");
  struct Case {
    const char* name;
    std::string served;     // the bytes the package address answers with
    std::string signature;  // what the manifest names
    std::function<void(PendingUpdate&)> tweak;
  };
  // The last three cases change the offer after the check, which shows that the install itself
  // enforces the cap, the address and the key. The cap there is 33 bytes for a package of 34.
  const Case cases[] = {
      {"bit-flipped package", flipped, good_sig, {}},
      {"truncated package", kNewProgram.substr(0, 20), good_sig, {}},
      {"another key's signature", kNewProgram, feed_.other_kit.sign(kNewProgram, false), {}},
      {"another key's legacy signature", kNewProgram, feed_.other_kit.sign(kNewProgram, true), {}},
      {"altered trusted comment", kNewProgram, altered_comment, {}},
      {"truncated signature", kNewProgram, good_sig.substr(0, good_sig.size() / 2), {}},
      {"package over the cap", kNewProgram, good_sig,
       [](PendingUpdate& u) { u.max_package_bytes = kNewProgram.size() - 1; }},
      {"package not over https", kNewProgram, good_sig,
       [](PendingUpdate& u) { u.package_url = "http://downloads.example/sorvin-worker"; }},
      {"key changed after the offer", kNewProgram, good_sig,
       [this](PendingUpdate& u) { u.public_key = feed_.other_kit.public_key_base64; }},
  };
  for (const auto& c : cases) {
    feed_.fake().clear_scripts();
    PendingUpdate update = offer_for(c.served, c.signature);
    if (c.tweak) c.tweak(update);
    auto done = download_and_install(update, Timings{});
    EXPECT_FALSE(done) << c.name;
    expect_untouched(c.name);
  }

  // A package address that redirects, or answers an error.
  for (auto reply :
       {fake::Reply::redirect(302, "https://elsewhere.example/p"), fake::Reply::text(500, "down")}) {
    feed_.fake().clear_scripts();
    PendingUpdate update = offer_for(kNewProgram, good_sig);
    // The offer needs a working feed, so the package's answer is swapped only once the offer is in
    // hand.
    feed_.fake().clear_scripts();
    feed_.fake().script("GET", std::string(test::kPackagePath), reply, -1);
    EXPECT_FALSE(download_and_install(update, Timings{})) << reply.status;
    expect_untouched("package answered " + std::to_string(reply.status));
  }
}

// A package that says it is bigger than allowed is refused on its head: not one byte of its body is taken.
TEST_F(UpdaterTest, APackageDeclaredOverTheCapIsRefusedBeforeItsBody) {
  PendingUpdate update = offer_for(kNewProgram, feed_.sign_release(kNewProgram, false));
  update.max_package_bytes = 64 * 1024;
  // Declares 65537 bytes against a cap of 65536 and holds the body back, so a client that waited
  // for it would run into the time-out.
  PackageServer server(head_declaring(update.max_package_bytes + 1),
                       {std::string(update.max_package_bytes + 1, 'x')}, false);
  update.package_url = server.url();
  // Only a download that waits for the body ever meets this time-out.
  Timings timings;
  timings.update_download_timeout = std::chrono::seconds{3};
  auto done = download_and_install(update, timings);
  ASSERT_FALSE(done);
  // The exact text tells a refusal on size from a time-out, which would also be a failure.
  EXPECT_EQ(done.error(), "the package is bigger than 65536 bytes");
  // The download can return before the server's thread has seen the hang-up, so the counters are
  // read after the exchange has ended.
  ASSERT_TRUE(server.wait_for_end());
  EXPECT_TRUE(server.hung_up());
  EXPECT_EQ(server.body_sent(), 0u);
  expect_untouched("declared over the cap");

  // Its exact size is allowed.
  const std::string package(4096, 'p');
  feed_.fake().clear_scripts();
  PendingUpdate exact = offer_for(package, feed_.sign_release(package, false));
  exact.max_package_bytes = package.size();
  PackageServer exact_server(head_declaring(package.size()), {package}, true);
  exact.package_url = exact_server.url();
  auto installed = download_and_install(exact, Timings{});
  EXPECT_TRUE(installed) << installed.error();
  EXPECT_EQ(read_whole(feed_.program), package);
}

// The body goes to the staged file as it arrives, never gathered in memory first: the first half is on disk
// while the second has not been sent yet. An undeclared body that passes the cap is cut off there.
TEST_F(UpdaterTest, ThePackageIsWrittenToTheStagedFileAsItArrives) {
  std::string package;
  // The running number makes the lines differ, so halves written twice or in the wrong order would
  // show in the final comparison.
  for (int i = 0; package.size() < 256 * 1024; ++i)
    package += "#!new program, part " + std::to_string(i) + "\n";
  const std::size_t half = package.size() / 2;
  PendingUpdate update = offer_for(package, feed_.sign_release(package, false));
  PackageServer server(kHeadUndeclared, {package.substr(0, half), package.substr(half)}, true);
  update.package_url = server.url();
  // The download cannot finish until the second half is let go, so it needs its own thread while
  // this one watches the disk.
  auto install = std::async(std::launch::async, [&] { return download_and_install(update, Timings{}); });

  const auto staged = feed_.install_dir / ".sorvin-worker.update";
  std::error_code ec;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds{10};
  bool first_half_on_disk = false;
  // Ends when the half is seen, after ten seconds, or when the install returns early; waiting on
  // the future doubles as the 10 ms pause between looks.
  while (!first_half_on_disk && std::chrono::steady_clock::now() < give_up &&
         install.wait_for(std::chrono::milliseconds{10}) != std::future_status::ready) {
    // On an error file_size() returns the largest value of its type, which would pass the
    // comparison, so a file not yet there is ruled out by `ec`.
    first_half_on_disk = std::filesystem::file_size(staged, ec) >= half && !ec;
  }
  // Not an ASSERT: returning here would destroy the future first, which waits for the install,
  // while the server that still holds the second half is destroyed after it.
  EXPECT_TRUE(first_half_on_disk) << "the first half was not on disk before the second was sent";
  struct stat st {};
  if (first_half_on_disk && ::stat(staged.c_str(), &st) == 0) {
    EXPECT_EQ(st.st_mode & 0111, 0u) << "an unverified download is not executable";
  }
  server.allow();
  auto done = install.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_whole(feed_.program), package);

  // Bigger than the cap, with no size declared: stopped at the cap.
  test::write_whole(feed_.program, kOldProgram);
  // The install above kept the old program beside the new one, and expect_untouched() accepts a
  // folder with the program alone.
  remove_previous_program(feed_.program);
  feed_.fake().clear_scripts();
  PendingUpdate capped = offer_for(package, feed_.sign_release(package, false));
  capped.max_package_bytes = half;
  // With no size in the head, the excess can be found only by counting the bytes as they arrive.
  PackageServer endless(kHeadUndeclared, {package}, true);
  capped.package_url = endless.url();
  auto refused = download_and_install(capped, Timings{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the package is bigger than " + std::to_string(half) + " bytes");
  expect_untouched("undeclared body over the cap");
}

TEST_F(UpdaterTest, APackageIsInstalledOnlyAsTheNewerReleaseItsSignatureNames) {
  // A genuine package of an older release, signed as that release, offered under a new version number.
  const std::string kOldRelease = "#!genuine program, version 0.1.38\n";
  struct Case {
    const char* name;
    std::string offered_version;  // what the manifest says
    std::string signature;
    const char* error;  // part of the refusal
  };
  // These signatures are all made over the served bytes with the feed's own key. What is wrong is
  // the release or file named in the trusted comment, and the error text shows which rule refused
  // it.
  const Case cases[] = {
      {"an old release offered as 9.9.9", "9.9.9", feed_.sign_release(kOldRelease, false, "0.1.38"),
       "the signature is for version 0.1.38, not 9.9.9"},
      {"an old legacy-signed release", "0.1.40", feed_.sign_release(kOldRelease, true, "0.1.38"),
       "the signature is for version 0.1.38, not 0.1.40"},
      {"the right version for another file", "0.1.40",
       feed_.sign_release(kOldRelease, false, "0.1.40", "sorvin-worker-0.1.40-debug"),
       "the signature is for the file sorvin-worker-0.1.40-debug, not sorvin-worker-0.1.40"},
      {"minisign's own comment, no version", "0.1.40", feed_.kit.sign(kOldRelease, false),
       "does not name the release's version"},
      {"no file named", "0.1.40", feed_.kit.sign(kOldRelease, false, "version:0.1.40"),
       "does not name the release's file"},
      {"the version named twice", "0.1.40",
       feed_.kit.sign(kOldRelease, false, "version:0.1.40 file:sorvin-worker-0.1.40 version:0.1.38"),
       "names its version: twice"},
  };
  for (const auto& c : cases) {
    feed_.fake().clear_scripts();
    feed_.release(c.offered_version, kOldRelease, c.signature);
    auto answer = Updater::build(feed_.setup(), Timings{})->check();
    ASSERT_TRUE(answer && answer->has_value()) << c.name;
    auto done = download_and_install(**answer, Timings{});
    ASSERT_FALSE(done) << c.name;
    EXPECT_NE(done.error().find(c.error), std::string::npos) << c.name << ": " << done.error();
    expect_untouched(c.name);
  }

  // Whatever made the offer, a release not newer than the running one is never installed, even when its
  // signature names it exactly.
  for (const char* version : {"0.1.39", "0.1.38", "0.1.39+rebuild"}) {
    feed_.fake().clear_scripts();
    // A check would not offer these versions, so the offer is made as 0.1.40 and its version is
    // then overwritten to agree with the signature.
    PendingUpdate update = offer_for(kOldRelease, feed_.sign_release(kOldRelease, false, version));
    update.version = version;
    auto done = download_and_install(update, Timings{});
    ASSERT_FALSE(done) << version;
    EXPECT_NE(done.error().find("is not newer than the running 0.1.39"), std::string::npos) << done.error();
    expect_untouched(version);
  }
  // Of this address the last path segment is kept; the folder before it, the query and the
  // fragment fall away.
  EXPECT_EQ(package_file_name("https://dl.example/a/sorvin-worker-1.0.0?sig=x#y"), "sorvin-worker-1.0.0");
}

TEST_F(UpdaterTest, AProgramFolderThatCannotBeWrittenIsRefused) {
  // The program's folder is a regular file: nothing can be created in it.
  const auto blocker = dir_.path() / "not-a-folder";
  // A regular file in the folder's place fails for root as well, whereas a folder without write
  // permission would not stop root.
  test::write_whole(blocker, "x");
  PendingUpdate update = offer_for(kNewProgram, feed_.sign_release(kNewProgram, false));
  update.program = blocker / "sorvin-worker";
  auto done = download_and_install(update, Timings{});
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().find("cannot write beside the program"), std::string::npos) << done.error();
  EXPECT_EQ(read_whole(blocker), "x");
  expect_untouched("unwritable folder");
}

}  // namespace
}  // namespace sorvin
