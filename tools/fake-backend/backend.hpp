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

#include "back_office.hpp"
#include "fake_backend.hpp"
#include "main_road.hpp"

namespace sorvin::fake {

struct Backend {
  std::unique_ptr<MainRoad> road;
  std::unique_ptr<BackOffice> office;

  void stop();
};

// `office_options.device_token_ok` and `pick_delivered` are set here.
std::unique_ptr<Backend> install_backend(FakeBackend& fake, MainRoad::Options road_options = {},
                                         BackOffice::Options office_options = {});

}  // namespace sorvin::fake
