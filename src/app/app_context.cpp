#include "app/app_context.hpp"

#include "app/app.hpp"
#include "keychain/credential_store.hpp"

namespace sorvin {

static_assert(kAppIdentifier == kWorkerService, "the credential service is the application identifier");

AppContext build_app_context() {
  AppContext context;
  context.identifier = std::string(kAppIdentifier);
  context.version = std::string(kAppVersion);
  context.windows.push_back(WindowConfig{std::string(shell::kMainWindowLabel),
                                         shell::LogicalSize{kPanelWidth, kPanelMaxHeight}, false});
  return context;
}

}  // namespace sorvin
