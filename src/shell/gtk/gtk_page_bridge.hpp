// The page's bridge to the program: the script the page gets before its own, and the one reply of each call.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace sorvin::shell {

// The page and the program talk only through requests of the app scheme, to two paths of the app origin that
// no file has. A call is one POST request to kBridgePath whose body is the call and whose answer is the
// reply. Events come down the answer to one request to kEventsPath, which stays open for as long as the page
// lives: each batch of waiting events is a line of its body. No script value is ever made in the program's
// own process (a reply to a script message is one, and so is anything run in the page from here, even with no
// result asked for), so that process never starts a script engine of its own, which costs megabytes of
// library pages for as long as it runs.
inline constexpr std::string_view kBridgePath = "/__bridge";
inline constexpr std::string_view kEventsPath = "/__events";

// The bridge script's key among the panel's built-in files.
inline constexpr std::string_view kBridgeScriptKey = "/bridge.js";

// The bridge script with the two addresses filled in.
std::string bridge_script();

// One reply of one bridge call: sent once, from whichever thread answers, on the UI thread. A call whose
// handler lets every copy of its reply go unanswered still gets an answer ("E_INTERNAL"), so the page never
// waits forever.
class BridgeReply {
 public:
  BridgeReply(std::weak_ptr<GtkShell::Impl> impl, WebKitURISchemeRequest* request);
  BridgeReply(const BridgeReply&) = delete;
  BridgeReply& operator=(const BridgeReply&) = delete;
  ~BridgeReply();

  // The reply may show a password: every copy made here is overwritten once it is handed to the page.
  void answer(CommandResult result);

 private:
  void send(const Json& envelope);

  const std::weak_ptr<GtkShell::Impl> impl_;
  WebKitURISchemeRequest* const request_;
  std::atomic<bool> answered_{false};
};

}  // namespace sorvin::shell
