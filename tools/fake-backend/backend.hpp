// The whole stand-in backend on one FakeBackend: the main road and the back office sharing one account
// (holds, parks and receipts only for picks a pull handed to that worker; the back office takes the device
// tokens the pairing handed out; the pull reply's `lockbox_pending` counts the drops queued; the heartbeat
// hands out "refill_hold" for holds that ran out while open, and the settings reply lists the worker's
// expired holds), and the control routes that drive it from outside the process, as the person's phone
// would (see README.md):
//
//   POST /control/v1/picks      {"pick_id": "p9", "company": "Umbrella", "mode": "fill"}   queue a pick
//   GET  /control/v1/holds      the holds and their state
//   POST /control/v1/decide     {"hold_id": "...", "status": "approved"|"skipped"|"expired"}
//   GET  /control/v1/decisions  every decision made, in order
//   GET  /control/v1/receipts   the receipts filed, as received
//
// The server listens on 127.0.0.1 only, so only this computer reaches the control routes. Stop the
// FakeBackend before destroying the returned object.
#pragma once

#include <memory>
#include <string>

#include "back_office.hpp"
#include "fake_backend.hpp"
#include "main_road.hpp"

namespace sorvin::fake {

struct Backend {
  std::unique_ptr<MainRoad> road;
  std::unique_ptr<BackOffice> office;

  // The demo account's resume (the fake-backend program's): a small PDF the account holds, its bytes in the
  // storage, so a paired worker's kit sync downloads it and the demo picks find it in the kit.
  static constexpr const char* kDemoResumeId = "demo-resume";
  void add_demo_resume();
  // MainRoad::demo_pick, naming the demo resume once the account holds it.
  Json demo_pick(const std::string& pick_id, const std::string& company = "Acme",
                 const std::string& mode = "fill") const;

  // The whole account (both layers) as JSON, and back; `restore` answers false, changing nothing, when
  // `saved` is not such a snapshot.
  Json snapshot() const;
  bool restore(const Json& saved);

  void stop();
};

// `office_options.device_token_ok` and `pick_delivered` are set here.
std::unique_ptr<Backend> install_backend(FakeBackend& fake, MainRoad::Options road_options = {},
                                         BackOffice::Options office_options = {});

}  // namespace sorvin::fake
