#include "service/shared_totals.hpp"

#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "support/log.hpp"

namespace tessivar::service {
namespace {

// The call in flight for each manager. An entry lives only while its call runs: the calling
// thread removes it before it hands the answer over, so a later caller never gets a stale one.
struct InFlight {
  std::mutex mu;
  std::map<const manager::Manager*, std::shared_future<domain::Resources>> calls;
};

InFlight& Calls() {
  static InFlight* calls = new InFlight();  // never destroyed: a hung call may outlive main
  return *calls;
}

std::shared_future<domain::Resources> Join(manager::Manager& manager) {
  InFlight& in_flight = Calls();
  std::lock_guard guard(in_flight.mu);
  auto found = in_flight.calls.find(&manager);
  if (found != in_flight.calls.end()) return found->second;

  auto answer = std::make_shared<std::promise<domain::Resources>>();
  std::shared_future<domain::Resources> shared = answer->get_future().share();
  in_flight.calls.emplace(&manager, shared);
  std::thread([&manager, answer, &in_flight] {
    domain::Resources totals;
    try {
      totals = manager.GetTotalResources();
    } catch (...) {
      // A back end that throws reports zeros, like one that cannot be reached.
    }
    {
      std::lock_guard guard(in_flight.mu);
      in_flight.calls.erase(&manager);
    }
    answer->set_value(std::move(totals));
  }).detach();
  return shared;
}

}  // namespace

domain::Resources SharedTotals(manager::Manager& manager, std::chrono::milliseconds deadline) {
  std::shared_future<domain::Resources> answer = Join(manager);
  if (answer.wait_for(deadline) != std::future_status::ready) {
    log::Warn("back end totals not answered in time", {{"deadline", std::to_string(deadline.count()) + "ms"}});
    return {};
  }
  return answer.get();
}

}  // namespace tessivar::service
