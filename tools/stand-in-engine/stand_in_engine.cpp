// The stand-in engine: a program that poses as the engine's interpreter. Started as
// "<python3> -u <script>", it plays the role its script names and speaks the engine's JSON-lines protocol,
// scripted by the scenario in STANDIN_ENGINE_SCENARIO and recording what it receives to
// STANDIN_ENGINE_RECORD. See README.md. It never echoes or records a secret.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. environment_json walks the array to put the
// process's whole environment into the start record.
extern char** environ;

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// --- output ---

void write_fd(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A pipe may take fewer bytes than offered, so the loop resumes from `done` until everything
    // is out.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the worker went away; nothing left to tell it
    }
    done += static_cast<std::size_t>(n);
  }
}

// Text and ending go out through one write_fd call. An empty `end` leaves the line unfinished on
// the reader's side.
void out_line(const std::string& text, const std::string& end = "\n") {
  write_fd(1, text + end);
}

std::string getenv_str(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The process is single-threaded, so from here on it neither reads commands nor runs further
// steps; a signal has to end it.
[[noreturn]] void hang_forever() {
  // pause() returns after a signal handler has run, hence the loop around it.
  for (;;) pause();
}

// --- SHA-256, for the snapshot's checksum ---

class Sha256 {
 public:
  // Pads a copy of the data to a multiple of 64 bytes, folds the blocks into `h` one after the
  // other, and prints the eight words as 64 lowercase hex digits.
  std::string hex(const std::string& data) {
    std::vector<std::uint8_t> msg(data.begin(), data.end());
    // The length has to be taken before padding, because the digest covers the original bit count.
    // Three bytes give 24.
    std::uint64_t bits = static_cast<std::uint64_t>(msg.size()) * 8;
    // The padding is a 0x80 byte, zeros up to 56 modulo 64, and an 8-byte length. A 3-byte message
    // thus fills one block, while a 56-byte one no longer fits and takes two.
    msg.push_back(0x80);
    while (msg.size() % 64 != 56) msg.push_back(0);
    // The length goes in with its most significant byte first, as SHA-256 requires.
    for (int i = 7; i >= 0; --i) msg.push_back(static_cast<std::uint8_t>(bits >> (i * 8)));
    std::array<std::uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                      0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    for (std::size_t off = 0; off < msg.size(); off += 64) block(h, &msg[off]);
    std::string out;
    char buf[9];
    for (auto v : h) {
      // `%08x` keeps leading zeros; without them a small word would shorten the digest. The buffer
      // holds eight digits and the terminator.
      std::snprintf(buf, sizeof buf, "%08x", v);
      out += buf;
    }
    return out;
  }

 private:
  // `n` must lie between 1 and 31: with 0 the left shift would be by 32, which is undefined for a
  // 32-bit value.
  static std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
  // Mixes one 64-byte block at `p` into the running state `h`. The caller must pass the blocks in
  // message order, since each result is the next block's input.
  static void block(std::array<std::uint32_t, 8>& h, const std::uint8_t* p) {
    static constexpr std::uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      // Builds each word from bytes by shifting, so the result does not depend on the host's byte
      // order or on the alignment of `p`.
      w[i] = (std::uint32_t(p[4 * i]) << 24) | (std::uint32_t(p[4 * i + 1]) << 16) |
             (std::uint32_t(p[4 * i + 2]) << 8) | std::uint32_t(p[4 * i + 3]);
    }
    // Stretches the 16 message words to 64. Each new word needs the ones 2, 7, 15 and 16 places
    // back, so the loop has to run upwards.
    for (int i = 16; i < 64; ++i) {
      std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // `auto` without a reference copies the array, so the rounds work on the copy and `h` still
    // holds the old state for the additions at the end.
    auto [a, b, c, d, e, f, g, hh] = h;
    for (int i = 0; i < 64; ++i) {
      std::uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The shift runs from the last variable to the first so that each one takes its neighbour's
      // value from before this round.
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Unsigned addition wraps modulo 2^32, which is the arithmetic SHA-256 is defined with.
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }
};

// A 1x1 PNG, the snapshot of the "filled form".
constexpr char kPng[] =
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
    "c\xf8\xcf\xc0\xf0\x1f\0\x05\0\x01\xff\x89\x99=\x1d\0\0\0\0IEND\xae"
    "B`\x82";
// The length is passed explicitly because the image contains zero bytes, at which a plain C-string
// constructor would stop. The `- 1` leaves out the terminator the compiler adds to the literal.
const std::string kSnapshotPng(kPng, sizeof kPng - 1);

// --- the record of received lines ---

class Recorder {
 public:
  explicit Recorder(std::string path) : path_(std::move(path)) {}
  // Adds one JSON line to the record. The file is opened and closed for each entry, so what was
  // recorded is already in the file if a later step hangs or kills the process. Without a path, or
  // when the file cannot be opened, the entry is silently skipped.
  void append(const Json& entry) {
    if (path_.empty()) return;
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // With the `replace` handler, text that is not valid UTF-8, such as an odd environment value,
    // is written with replacement characters; the default handler would throw.
    write_fd(fd, entry.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n");
    ::close(fd);
  }

 private:
  std::string path_;
};

// Replaces the secret members of a command with "***".
bool mask_secrets(Json& command) {
  // Tells the caller whether something was replaced, which decides between recording the original
  // bytes and recording the re-serialized command.
  bool masked = false;
  auto mask = [&](const char* outer, const char* inner) {
    auto it = command.find(outer);
    // A missing or non-object outer member, or a missing inner one, is left alone, so masking does
    // not add members to the command.
    if (it != command.end() && it->is_object() && it->contains(inner)) {
      (*it)[inner] = "***";
      masked = true;
    }
  };
  mask("portal", "password");
  mask("llm", "device_token");
  return masked;
}

// --- the engine role ---

struct Context {
  // Holds the masked form of the command, so substitutions and built-in answers work on "***" in
  // place of the two secrets.
  Json command = Json::object();  // the command being answered (empty before the first)
  std::string port = getenv_str("TOLV_CDP_PORT");
  // Counts the built-in "held" answers, so that default hold ids differ within one run.
  int hold_count = 0;
};

std::string now_rfc3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // Uses UTC, which the literal `Z` in the format promises.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Gives an empty string when the member is missing or is not a string, so callers need no check of
// their own.
std::string cmd_str(const Context& ctx, const char* key) {
  auto it = ctx.command.find(key);
  return it != ctx.command.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Replaces the placeholders one name after another, in the order of the table. A name matches as
// plain text, so "$ports" with port 9000 becomes "9000s". A placeholder the command has no string
// for becomes empty.
std::string substitute(std::string s, const Context& ctx) {
  const std::pair<std::string, std::string> vars[] = {{"$hold_id", cmd_str(ctx, "hold_id")},
                                                      {"$shots_dir", cmd_str(ctx, "shots_dir")},
                                                      {"$port", ctx.port},
                                                      {"$id", cmd_str(ctx, "id")}};
  for (const auto& [name, value] : vars) {
    // The search resumes behind the inserted value. A value that contains its own placeholder
    // therefore cannot make the loop run forever.
    for (std::size_t pos = s.find(name); pos != std::string::npos; pos = s.find(name, pos + value.size())) {
      s.replace(pos, name.size(), value);
    }
  }
  return s;
}

// Rebuilds the value recursively, substituting in object keys as well as in strings; numbers,
// booleans and null pass through. If two keys become equal, the later member's value wins.
Json substitute_all(const Json& v, const Context& ctx) {
  if (v.is_string()) return substitute(v.get<std::string>(), ctx);
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(substitute_all(e, ctx));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it)
      out[substitute(it.key(), ctx)] = substitute_all(it.value(), ctx);
    return out;
  }
  return v;
}

// Writes an event line. The step's "id" chooses the id: absent → the command's own, null → none, a string →
// that text. "pad_to" pads the line to that many bytes; "end" is the line ending.
void emit(Json event, const Json& step, const Context& ctx) {
  // The JSON type keeps insertion order, so the id comes first on the line, then the event's
  // members, then any padding.
  Json line = Json::object();
  auto id = step.find("id");
  if (id == step.end()) {
    if (ctx.command.contains("id")) line["id"] = ctx.command["id"];
  } else if (!id->is_null()) {
    line["id"] = substitute_all(*id, ctx);
  }
  for (auto it = event.begin(); it != event.end(); ++it) line[it.key()] = it.value();
  std::string text = line.dump();
  if (auto pad = step.find("pad_to"); pad != step.end() && pad->is_number_unsigned()) {
    std::size_t want = pad->get<std::size_t>();
    // These 9 bytes are what an empty `pad` member adds to a line that already has members. With a
    // 20-byte line and `pad_to` 100, 100 - 20 - 9 = 71 x's bring it to exactly 100, not counting
    // the line ending.
    std::size_t overhead = std::string(",\"pad\":\"\"").size();
    // A line that is already too long, or that would leave room for no x at all, is sent unpadded.
    if (want > text.size() + overhead) {
      line["pad"] = std::string(want - text.size() - overhead, 'x');
      text = line.dump();
    }
  }
  out_line(text, step.value("end", std::string("\n")));
}

// Writes the fixed image into the command's `shots_dir` and returns its path. An empty result
// means the command named no directory or the file could not be opened.
std::string write_snapshot(const Context& ctx, const std::string& name) {
  std::string dir = cmd_str(ctx, "shots_dir");
  if (dir.empty()) return {};
  std::error_code ec;
  // The error code overload keeps this from throwing. If the directory could not be made, opening
  // the file fails and the result is empty.
  fs::create_directories(dir, ec);
  fs::path path = fs::path(dir) / name;
  std::ofstream f(path, std::ios::binary);
  f << kSnapshotPng;
  return f ? path.string() : std::string();
}

// Only "needs_answer" and "account_wall" bring extra members; another reason yields a park object
// with just `park_reason`.
Json park_answer(const std::string& reason) {
  Json park = {{"park_reason", reason}};
  if (reason == "needs_answer") {
    park["question_text"] = "Are you legally allowed to work in this country?";
    park["question_key"] = "work_authorization";
    park["field_label"] = "Work authorization";
    park["kind"] = "select";
    park["options"] = Json::array({{{"value", "yes"}, {"label", "Yes"}}, {{"value", "no"}, {"label", "No"}}});
    park["required"] = true;
  } else if (reason == "account_wall") {
    park["blocked_reason"] = "the site asks to create an account";
  }
  return {{"engine", {{"outcome", "parked"}}}, {"resume", Json::object()}, {"park", park}};
}

// Maps an answer kind to a canned `result` object. It serves both scripted `answer` steps and the
// defaults in run_engine, which pass an empty `step` and so get the default for each option. A
// kind it does not know gives null.
Json builtin_answer(const std::string& kind, const Json& step, Context& ctx) {
  if (kind == "held") {
    // Incremented before use, so the first default id ends in 1: with port 9000 it is
    // "standin-hold-9000-1".
    ++ctx.hold_count;
    Json fields = Json::array();
    fields.push_back({{"field_group", "contact"},
                      {"label", "Email"},
                      {"display_value", "applicant@example.test"},
                      {"source", "bank"},
                      {"bank_value", "applicant@example.test"},
                      {"ordinal", 0}});
    fields.push_back({{"field_group", "contact"},
                      {"label", "Phone"},
                      {"display_value", "+1 555 0100"},
                      {"source", "bank"},
                      {"ordinal", 1}});
    fields.push_back({{"field_group", "questions"},
                      {"label", "Why do you want to work here?"},
                      {"display_value", "I like the team's work."},
                      {"source", "approved_text"},
                      {"credit_used", true},
                      {"ordinal", 2}});
    Json answer = {
        {"engine", {{"outcome", "held"}, {"gates", {{"required_filled", true}}}, {"all_gates_pass", true}}},
        {"fields", fields},
        {"resume", {{"filename", "resume.pdf"}, {"format", "pdf"}, {"attached", true}}}};
    // Path and checksum go in together, and only if the file was written. The checksum is taken
    // from the same constant that write_snapshot stores.
    if (std::string snap = write_snapshot(ctx, "form.png"); !snap.empty()) {
      answer["snapshot_path"] = snap;
      answer["snapshot_sha256"] = Sha256().hex(kSnapshotPng);
    }
    // A scripted `hold_id` may contain placeholders such as "$port", hence the substitution.
    answer["hold_id"] = substitute(
        step.value("hold_id", "standin-hold-" + ctx.port + "-" + std::to_string(ctx.hold_count)), ctx);
    answer["seconds_left"] = 1200;
    answer["duration_ms"] = 4200;
    return answer;
  }
  if (kind == "parked") return park_answer(step.value("reason", std::string("needs_answer")));
  if (kind == "account_wall" || kind == "captcha" || kind == "email_code_wall") return park_answer(kind);
  if (kind == "code_wall")
    return {{"engine", {{"outcome", "code_blocked"}}}, {"resume", Json::object()}, {"code_wall_open", true}};
  if (kind == "code_retry")
    return {{"engine", {{"outcome", "code_refused"}}}, {"resume", Json::object()}, {"code_retry", true}};
  if (kind == "handed_off") {
    return {{"engine", {{"outcome", "handed_off"}}},
            {"resume", Json::object()},
            {"hold_id", step.value("hold_id", "standin-handoff-" + ctx.port)},
            {"handoff_window", {{"state", "normal"}, {"method", "cdp"}, {"width", 1280}, {"height", 800}}}};
  }
  if (kind == "submitted") {
    return {{"engine", {{"outcome", "submitted_confirmed"}, {"submitted_ts", now_rfc3339()}}},
            {"resume", Json::object()},
            {"withdraw_url", "https://jobs.example.test/withdraw/1"}};
  }
  if (kind == "abandoned") return {{"engine", {{"outcome", "abandoned"}}}, {"resume", Json::object()}};
  if (kind == "ok") return {{"ok", true}};
  if (kind == "edits") {
    // Reports each requested edit as done, with the requested value as `after`. A command without
    // an `edits` object gets an empty list.
    Json results = Json::array();
    auto edits = ctx.command.find("edits");
    if (edits != ctx.command.end() && edits->is_object()) {
      for (auto it = edits->begin(); it != edits->end(); ++it) {
        results.push_back({{"label", it.key()}, {"ok", true}, {"after", it.value()}});
      }
    }
    return {{"engine", {{"outcome", "edited"}}}, {"resume", Json::object()}, {"edits", results}};
  }
  if (kind == "handoff_open") return {{"open", true}};
  if (kind == "handoff_closed") return {{"open", false}};
  // The process gives its own id as the browser's, so the id names a process that is alive when
  // the answer is sent.
  if (kind == "focus")
    return {{"focused", true}, {"closed", false}, {"browser_pid", static_cast<int>(getpid())}};
  return nullptr;
}

// Names the built-in answer for a command no scenario entry covers. An empty result makes
// run_engine answer E_UNKNOWN_COMMAND; "ping" is absent because run_engine handles it earlier.
std::string default_answer_kind(const std::string& cmd) {
  static const std::map<std::string, std::string> kinds = {
      {"hold", "held"},          {"submit", "submitted"},
      {"abandon", "abandoned"},  {"heartbeat", "ok"},
      {"wall_abandon", "ok"},    {"wall_code", "submitted"},
      {"edits", "edits"},        {"handoff_status", "handoff_open"},
      {"focus_handoff", "focus"}};
  auto it = kinds.find(cmd);
  return it == kinds.end() ? std::string() : it->second;
}

// Reads hex digits in pairs and skips spaces between them: "0a ff" gives two bytes. A single digit
// left over at the end is ignored.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Forks a child that does nothing but stay alive. The parent carries on at once and, if a path is
// given, publishes the child's pid there; when fork fails no file appears.
void spawn_grandchild(const std::string& pid_file, bool keep_streams) {
  pid_t pid = fork();
  if (pid == 0) {
    // Stays in the engine's process group, as a browser the engine starts would; with `keep_streams` it
    // holds the engine's standard streams open too.
    if (!keep_streams) {
      int null_fd = ::open("/dev/null", O_RDWR);
      // Replacing the three inherited streams lets a reader of the engine's output see end of file
      // when the engine exits. Otherwise the child would keep the pipes open.
      for (int fd = 0; fd < 3; ++fd) dup2(null_fd, fd);
    }
    // The child must not return from here, or two processes would go on running the same scenario.
    hang_forever();
  }
  if (pid > 0 && !pid_file.empty()) {
    std::string tmp = pid_file + ".tmp";
    // The temporary stream is closed at the end of this statement, so the number is in the file
    // before the rename. Someone waiting for `pid_file` cannot find it half written.
    std::ofstream(tmp) << pid << "\n";
    std::rename(tmp.c_str(), pid_file.c_str());
  }
}

// Declared early because a `steps` step nests a list: run_step calls run_steps, which calls
// run_step again.
void run_steps(const Json& steps, Context& ctx);

// Carries out one scenario step, chosen by its `do` member, and returns when it is finished.
// `step` must be an object, since `value()` throws on other types. An unknown name is reported on
// standard error and the scenario goes on.
void run_step(const Json& step, Context& ctx) {
  const std::string what = step.value("do", std::string());
  if (what == "ready") {
    // A missing id here means none at all, unlike the other events, which fall back to the
    // command's id. The explicit null tells emit so.
    emit({{"type", "ready"}}, step.contains("id") ? step : Json{{"id", nullptr}}, ctx);
  } else if (what == "answer") {
    Json result = builtin_answer(step.value("kind", std::string("held")), step, ctx);
    // A pong is an event type of its own, so it cannot go out wrapped in a `result` event like the
    // other kinds.
    if (step.value("kind", std::string()) == "pong") {
      emit({{"type", "pong"}, {"label", "stand-in engine"}}, step, ctx);
    } else {
      emit({{"type", "result"}, {"result", result}}, step, ctx);
    }
  } else if (what == "result") {
    Json event = {{"type", "result"}};
    if (step.contains("result")) event["result"] = substitute_all(step["result"], ctx);
    emit(event, step, ctx);
  } else if (what == "error") {
    Json event = {{"type", "error"}};
    // The member is left out when the step gives no code, so a scenario can send an error event
    // without one.
    if (step.contains("code")) event["code"] = step["code"];
    emit(event, step, ctx);
  } else if (what == "pong") {
    Json event = {{"type", "pong"}};
    if (step.contains("label")) event["label"] = step["label"];
    emit(event, step, ctx);
  } else if (what == "progress") {
    int count = step.value("count", 3);
    // `of` may exceed `count`, which stops the progress short: count 3 and of 5 send steps 1, 2
    // and 3 of 5.
    int of = step.value("of", count);
    int interval = step.value("interval_ms", 0);
    std::string label = step.value("label", std::string("working"));
    for (int i = 1; i <= count; ++i) {
      emit({{"type", "progress"}, {"step", i}, {"of", of}, {"label", label}}, step, ctx);
      // There is no wait after the last event: three events at 100 ms take about 200 ms.
      if (interval > 0 && i < count) std::this_thread::sleep_for(std::chrono::milliseconds(interval));
    }
  } else if (what == "event") {
    // Bypasses emit, so no id is added and the line holds just what the scenario spells out, after
    // substitution.
    Json line = substitute_all(step.value("event", Json::object()), ctx);
    out_line(line.dump(), step.value("end", std::string("\n")));
  } else if (what == "raw") {
    const std::string unit = step.value("text", std::string());
    std::string text;
    const int repeat = step.value("repeat", 1);
    // A negative repeat must be raised to 0 before the cast, as it would otherwise become a huge
    // size. The loop below then adds nothing and only the line ending is sent.
    text.reserve(unit.size() * static_cast<std::size_t>(std::max(repeat, 0)));
    for (int i = repeat; i > 0; --i) text += unit;
    out_line(text, step.value("end", std::string("\n")));
  } else if (what == "raw_hex") {
    // Hex can express bytes that a JSON string in the scenario cannot carry, such as invalid
    // UTF-8.
    out_line(unhex(step.value("hex", std::string())), step.value("end", std::string("\n")));
  } else if (what == "stderr") {
    int lines = step.value("lines", 1);
    std::string text = step.value("text", std::string("stand-in engine line {n}"));
    for (int i = 1; i <= lines; ++i) {
      std::string line = text;
      // Replaces the first "{n}" of the line only, with a number counted from 1.
      if (auto pos = line.find("{n}"); pos != std::string::npos) line.replace(pos, 3, std::to_string(i));
      write_fd(2, line + "\n");
    }
  } else if (what == "stderr_hex") {
    write_fd(2, unhex(step.value("hex", std::string())) + "\n");
  } else if (what == "stderr_flood") {
    std::size_t bytes = step.value("bytes", std::size_t{1} << 20);
    std::string line(99, 'e');
    line += '\n';
    // Writes whole 100-byte lines, so the total is rounded up: the default 1048576 bytes become
    // 10486 lines, or 1048600 bytes. If nobody drains a full pipe, the write blocks and the engine
    // stalls here.
    for (std::size_t done = 0; done < bytes; done += line.size()) write_fd(2, line);
  } else if (what == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(step.value("ms", 0)));
  } else if (what == "hang" || what == "stop_reading") {
    hang_forever();
  } else if (what == "exit") {
    // Ends the process at once, without running destructors or exit handlers.
    _exit(step.value("code", 0));
  } else if (what == "abort") {
    // A core size limit of zero keeps the deliberate abort from leaving a core file behind.
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    std::abort();
  } else if (what == "close_stdout") {
    int null_fd = ::open("/dev/null", O_WRONLY);
    // Pointing descriptor 1 at /dev/null drops this process's hold on the pipe while later writes
    // still succeed. It also keeps the number occupied, so a later open cannot be given descriptor
    // 1.
    dup2(null_fd, 1);
    ::close(null_fd);
  } else if (what == "grandchild") {
    spawn_grandchild(substitute(step.value("pid_file", std::string()), ctx),
                     step.value("keep_streams", false));
  } else if (what == "snapshot") {
    write_snapshot(ctx, step.value("name", std::string("form.png")));
  } else if (what == "steps") {
    run_steps(step.value("steps", Json::array()), ctx);
  } else {
    write_fd(2, "stand-in engine: unknown scenario step\n");
  }
}

void run_steps(const Json& steps, Context& ctx) {
  // Anything but an array counts as no steps.
  if (!steps.is_array()) return;
  for (const auto& step : steps) run_step(step, ctx);
}

// The steps for the n-th call (from 0) of `cmd`: a list of lists picks by call count (the last repeats); a
// plain list of steps serves every call; none means the default answer.
// The steps of `commands` for a command: its own entry, else "*"; a list of lists is by call count, the last
// repeating.
std::optional<Json> steps_for_call(const Json& commands, const std::string& cmd, int call) {
  auto entry = commands.find(cmd);
  if (entry == commands.end()) entry = commands.find("*");
  if (entry == commands.end() || !entry->is_array()) return std::nullopt;
  // The first element alone decides which of the two shapes the entry has. An empty list is
  // returned as it is: it still counts as scripted, so the command gets no reply instead of the
  // default one.
  if (!entry->empty() && (*entry)[0].is_array()) {
    // With two lists, calls 0, 1 and 2 use lists 0, 1 and 1.
    std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(call), entry->size() - 1);
    return (*entry)[i];
  }
  return *entry;
}

std::optional<Json> scripted_steps(const Json& scenario, const std::string& cmd, int call) {
  auto commands = scenario.find("commands");
  if (commands == scenario.end() || !commands->is_object()) return std::nullopt;
  return steps_for_call(*commands, cmd, call);
}

// The command's job's mode ("fill", "handoff", ...); empty when it names none.
std::string job_mode(const Json& command) {
  auto job = command.find("job");
  if (job == command.end() || !job->is_object()) return {};
  auto mode = job->find("mode");
  return mode != job->end() && mode->is_string() ? mode->get<std::string>() : std::string();
}

// The steps a job's own entry has for this command (the scenario's "jobs", by the command's job URL), counted
// per job; none when the job has no entry for it, its "mode" is not the job's mode, or its "until_bank" key
// is in the command's bank (the person's answer came with the pick).
std::optional<Json> job_steps(const Json& scenario, const Json& command, const std::string& cmd,
                              std::map<std::string, int>& calls) {
  auto jobs = scenario.find("jobs");
  if (jobs == scenario.end() || !jobs->is_object()) return std::nullopt;
  auto job = command.find("job");
  if (job == command.end() || !job->is_object()) return std::nullopt;
  auto url = job->find("url");
  if (url == job->end() || !url->is_string()) return std::nullopt;
  auto entry = jobs->find(url->get<std::string>());
  // The command must be named in the job's entry itself, so the "*" fallback in steps_for_call
  // does not come into play for jobs.
  if (entry == jobs->end() || !entry->is_object() || !entry->contains(cmd)) return std::nullopt;
  if (auto mode = entry->find("mode"); mode != entry->end() && mode->is_string()) {
    if (job_mode(command) != mode->get<std::string>()) return std::nullopt;
  }
  if (auto until = entry->find("until_bank"); until != entry->end() && until->is_string()) {
    auto bank = command.find("bank_by_key");
    if (bank != command.end() && bank->is_object() && bank->contains(until->get<std::string>())) {
      return std::nullopt;
    }
  }
  // The counter moves only once all the conditions above are met, so a command that is passed over
  // does not use up one of the job's lists.
  return steps_for_call(*entry, cmd, calls[url->get<std::string>() + " " + cmd]++);
}

Json environment_json() {
  Json env = Json::object();
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c".
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

// Runs the start steps, then reads commands line by line and finishes one before taking up the
// next, so a sleeping step delays all that follow. Each command is recorded first and then
// answered from the job's entry, the scenario's `commands` or the built-in defaults, in that
// order. Returns 0 on a shutdown command or at end of input, unless the scenario says to ignore
// them.
int run_engine(const Json& scenario, Recorder& recorder) {
  Context ctx;
  // Without a `start` entry the engine announces itself with a single ready event. An empty list
  // keeps it silent.
  run_steps(scenario.contains("start") ? scenario["start"] : Json::array({{{"do", "ready"}}}), ctx);

  const bool exit_on_shutdown = scenario.value("on_shutdown", std::string("exit")) != "ignore";
  const bool exit_on_eof = scenario.value("on_eof", std::string("exit")) != "ignore";
  std::map<std::string, int> calls;
  std::map<std::string, int> job_calls;  // by job URL and command
  // Keeps the part of a line that has not been completed yet from one read to the next. At end of
  // input an unfinished line is dropped.
  std::string pending;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error is treated like end of input.
    if (n <= 0) {
      recorder.append({{"eof", true}});
      if (exit_on_eof) return 0;
      hang_forever();
    }
    pending.append(buf, static_cast<std::size_t>(n));
    // One read may bring several commands or just a piece of one, so all complete lines are
    // handled before reading again.
    for (std::size_t lf = pending.find('\n'); lf != std::string::npos; lf = pending.find('\n')) {
      std::string line = pending.substr(0, lf);
      pending.erase(0, lf + 1);
      // With exceptions turned off, malformed text yields a discarded value, which the next check
      // catches.
      Json command = Json::parse(line, nullptr, false);
      if (command.is_discarded() || !command.is_object()) {
        // Records the length alone, since mask_secrets can work only on a parsed object.
        recorder.append({{"unparsed_bytes", line.size()}});
        continue;
      }
      // Lines carrying a secret are recorded re-serialized with the secret masked; others byte for byte.
      Json masked = command;
      // mask_secrets changes `masked` in place before the chosen branch is evaluated. Recording
      // comes before the answer, so a step that hangs or exits still leaves its command in the
      // record.
      recorder.append({{"line", mask_secrets(masked) ? masked.dump() : line}});
      std::string cmd = command.value("cmd", std::string());
      // Handled ahead of the scenario lookup, so `commands` and `jobs` cannot script it. When
      // ignored, it gets no reply.
      if (cmd == "shutdown") {
        if (exit_on_shutdown) return 0;
        continue;
      }
      ctx.command = std::move(masked);
      // A command served by its job's entry does not advance `calls`. If the job answers the first
      // hold, the next hold that falls through still gets list 0 of `commands`.
      if (auto for_job = job_steps(scenario, command, cmd, job_calls)) {
        run_steps(*for_job, ctx);
      } else if (auto steps = scripted_steps(scenario, cmd, calls[cmd]++)) {
        run_steps(*steps, ctx);
      } else if (cmd == "ping") {
        emit({{"type", "pong"}, {"label", "stand-in engine"}}, Json::object(), ctx);
      } else if (cmd == "hold" && job_mode(command) == "handoff") {
        // As the real engine does: the form is filled and left open for the person to finish.
        emit({{"type", "result"}, {"result", builtin_answer("handed_off", Json::object(), ctx)}},
             Json::object(), ctx);
      } else if (std::string kind = default_answer_kind(cmd); !kind.empty()) {
        emit({{"type", "result"}, {"result", builtin_answer(kind, Json::object(), ctx)}}, Json::object(),
             ctx);
      } else {
        emit({{"type", "error"}, {"code", "E_UNKNOWN_COMMAND"}}, Json::object(), ctx);
      }
    }
  }
}

// --- helper roles ---

// `stdout` is written with a line feed added; `stdout_raw` exactly as given (for lines without an end).
int run_helper(const Json& helper, const std::string& default_stdout) {
  if (auto raw = helper.find("stdout_raw"); raw != helper.end() && raw->is_string()) {
    write_fd(1, raw->get<std::string>());
  } else if (std::string out = helper.value("stdout", default_stdout); !out.empty()) {
    write_fd(1, out + "\n");
  }
  if (std::string err = helper.value("stderr", std::string()); !err.empty()) write_fd(2, err + "\n");
  if (helper.value("hang", false)) hang_forever();
  return helper.value("exit", 0);
}

// The progress a real installer prints when its output is not a terminal: the browser, then its media codecs.
std::string default_installer_output(const std::string& revision) {
  std::string out = "Downloading Chromium " + revision + " from https://stand-in.invalid/chromium.zip\n";
  for (int percent : {10, 20, 30, 40, 50, 60, 70, 80, 90, 100}) {
    // The bar is ten cells wide: at 30 percent it has three '#' and seven spaces.
    out += "|" + std::string(static_cast<std::size_t>(percent / 10), '#') +
           std::string(static_cast<std::size_t>(10 - percent / 10), ' ') + "| " + std::to_string(percent) +
           "% of 150.6 MiB\n";
  }
  out += "Chromium " + revision + " downloaded\n";
  out += "Downloading FFMPEG from https://stand-in.invalid/ffmpeg.zip\n";
  for (int percent : {50, 100}) out += "|#####| " + std::to_string(percent) + "% of 2.3 MiB\n";
  return out;
}

// The installer: prints its progress (`installer.stdout_raw` replaces it), then on exit 0 marks the build
// complete in $PLAYWRIGHT_BROWSERS_PATH/chromium-<revision>; `installer.exit`, `installer.stderr` and
// `installer.hang` (stop after the output and never exit) script failures; `installer.sleep_ms` waits before
// exiting.
int run_installer(const Json& scenario, const std::string& revision) {
  // With no `installer` entry the helper is an empty object, which means the default output, no
  // wait and success.
  const Json helper = scenario.value("installer", Json::object());
  write_fd(1, helper.value("stdout_raw", default_installer_output(revision)));
  if (std::string err = helper.value("stderr", std::string()); !err.empty()) write_fd(2, err + "\n");
  if (helper.value("hang", false)) hang_forever();
  // The wait comes before the marker is written, so the build does not look complete while the
  // installer is still running.
  if (int ms = helper.value("sleep_ms", 0); ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  int code = helper.value("exit", 0);
  if (code == 0) {
    std::string root = getenv_str("PLAYWRIGHT_BROWSERS_PATH");
    // Without the variable there is nowhere to put the marker, and the exit code is still 0.
    if (!root.empty()) {
      fs::path dir = fs::path(root) / ("chromium-" + revision);
      std::error_code ec;
      fs::create_directories(dir, ec);
      // Opening the stream is enough to create the file; the marker itself is empty.
      std::ofstream(dir / "INSTALLATION_COMPLETE") << "";
    }
  }
  return code;
}

// No path means an empty scenario, with which every role uses its defaults. An unreadable file, or
// one that is not a JSON object, gives nullopt, which main turns into exit code 2.
std::optional<Json> load_scenario() {
  std::string path = getenv_str("STANDIN_ENGINE_SCENARIO");
  if (path.empty()) return Json::object();
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::stringstream text;
  text << f.rdbuf();
  Json scenario = Json::parse(text.str(), nullptr, false);
  if (scenario.is_discarded() || !scenario.is_object()) return std::nullopt;
  // One scenario per engine slot, chosen by the slot's DevTools port.
  if (auto ports = scenario.find("ports"); ports != scenario.end() && ports->is_object()) {
    // The slot's entry replaces the whole scenario and nothing is merged from the outer level. A
    // port that is not listed uses the outer object.
    if (auto own = ports->find(getenv_str("TOLV_CDP_PORT")); own != ports->end() && own->is_object()) {
      return *own;
    }
  }
  return scenario;
}

}  // namespace

// Loads the scenario, works out from the arguments which program is being imitated, records the
// start, and hands over to that role, whose return value becomes the exit code.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Dropping the flag puts the script, or another option, at index 0, where the checks below look
  // for it.
  if (!args.empty() && args[0] == "-u") args.erase(args.begin());

  auto scenario = load_scenario();
  if (!scenario) {
    write_fd(2, "stand-in engine: the scenario file cannot be read as a JSON object\n");
    return 2;
  }
  Recorder recorder(getenv_str("STANDIN_ENGINE_RECORD"));
  // Shared by the revision query and the installer, so the build that is reported and the one that
  // is installed have the same number.
  const std::string revision = scenario->value("revision", std::string("1140"));

  // The fallback as well: a script name not listed below, or no arguments at all, runs the engine.
  std::string role = "engine";
  // The code passed after `-c` is not looked at; any such call is answered as a revision query.
  if (!args.empty() && args[0] == "-c") {
    role = "revision";
  } else if (args.size() >= 3 && args[0] == "-m" && args[1] == "playwright" && args[2] == "install") {
    role = "installer";
  } else if (!args.empty()) {
    // Only the file name counts, so the script may live in any directory.
    std::string name = fs::path(args[0]).filename().string();
    if (name == "extract_text.py") role = "extract_text";
    if (name == "apply_docx.py") role = "apply_docx";
    if (name == "open_signin.py") role = "open_signin";
  }
  char cwd[4096];
  // The address-space limit it was started under, in bytes (null: none).
  Json address_space = nullptr;
  if (rlimit as{}; getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    address_space = static_cast<std::uint64_t>(as.rlim_cur);
  }
  // Written before the role starts, so a helper that hangs or fails still leaves its arguments and
  // environment in the record.
  recorder.append({{"start",
                    {{"role", role},
                     {"argv", Json(std::vector<std::string>(argv, argv + argc))},
                     {"cwd", getcwd(cwd, sizeof cwd) ? cwd : ""},
                     {"env", environment_json()},
                     {"address_space", address_space}}}});

  if (role == "engine") return run_engine(*scenario, recorder);
  if (role == "revision") return run_helper(scenario->value("revision_query", Json::object()), revision);
  if (role == "installer") return run_installer(*scenario, revision);
  if (role == "extract_text") {
    return run_helper(
        scenario->value("extract_text", Json::object()),
        R"({"text":"Stand-in resume text.","paragraphs":[{"i":0,"text":"Stand-in resume text."}]})");
  }
  if (role == "apply_docx") {
    Json helper = scenario->value("apply_docx", Json::object());
    // `"write_output": false` exits as told without writing the output document.
    if (helper.value("exit", 0) == 0 && helper.value("write_output", true) && args.size() >= 3) {
      std::error_code ec;
      // The output is an unchanged copy of the input and replaces an existing file.
      fs::copy_file(args[1], args[2], fs::copy_options::overwrite_existing, ec);
      // A failed copy ends the run with code 1, and the scripted output of the helper is not
      // printed.
      if (ec) {
        write_fd(2, R"({"error":"E_APPLY_FAILED"})"
                    "\n");
        return 1;
      }
    }
    return run_helper(helper, "");
  }
  return 0;  // open_signin: the window is the engine's business
}
