#include "service/shared_totals.hpp"

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "support/log.hpp"

namespace tessivar::service {
namespace {

// The call in flight for each manager. An entry lives only while its call runs: the calling
// thread removes it before it hands the answer over, so a later caller never gets a stale one.
struct Call {
  std::shared_future<domain::Resources> answer;
  std::chrono::steady_clock::time_point started;
};
struct InFlight {
  std::mutex mu;
  std::map<const manager::Manager*, Call> calls;
};

InFlight& Calls() {
  static InFlight* calls = new InFlight();  // never destroyed: a hung call may outlive main
  return *calls;
}

Call Join(manager::Manager& manager) {
  InFlight& in_flight = Calls();
  std::lock_guard guard(in_flight.mu);
  auto found = in_flight.calls.find(&manager);
  if (found != in_flight.calls.end()) return found->second;

  auto answer = std::make_shared<std::promise<domain::Resources>>();
  const Call call{answer->get_future().share(), std::chrono::steady_clock::now()};
  in_flight.calls.emplace(&manager, call);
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
  return call;
}

}  // namespace

domain::Resources SharedTotals(manager::Manager& manager, std::chrono::milliseconds deadline) {
  // The deadline runs from the start of the call in flight, not from this caller's arrival: once a
  // hung back end has had its time, callers that come later (after waiting for a worker) get their
  // zeros at once instead of waiting out a deadline of their own on the same call.
  const Call call = Join(manager);
  if (call.answer.wait_until(call.started + deadline) != std::future_status::ready) {
    log::Warn("back end totals not answered in time", {{"deadline", std::to_string(deadline.count()) + "ms"}});
    return {};
  }
  return call.answer.get();
}

}  // namespace tessivar::service
