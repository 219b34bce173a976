#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "manager/manager.hpp"

namespace tessivar::fakes {

// A Manager whose answers are set by the test: StatusOf and CurrentStatus from tables of texts
// (nothing for unknown IDs and for the empty text; a text that is no status gives an Other one),
// GetTotalResources from a fixed record, Route from registered targets. Create and Remove write
// the statuses a real back end would and record what they were given; Poll consumes the queue the
// same way the real managers do, one record at a time, until it sees a record with ID `stop_id`.
class FakeManager final : public manager::Manager {
 public:
  void SetStatus(std::int64_t id, std::string status) {
    std::lock_guard guard(mu_);
    status_[id] = std::move(status);
  }
  void SetTotals(domain::Resources totals) {
    std::lock_guard guard(mu_);
    totals_ = std::move(totals);
  }
  void SetRoute(std::int64_t id, manager::RelayTarget target) {
    std::lock_guard guard(mu_);
    routes_[id] = std::move(target);
  }
  // Route answers that the route is being rebuilt for the next `asks` questions about `id`.
  void SetRebuilding(std::int64_t id, int asks) {
    std::lock_guard guard(mu_);
    rebuilding_[id] = asks;
  }

  void Create(domain::Environment env, repository::Repository& repo) override {
    env.Status = "creating";
    repo.Update(env);
    env.Status = "running";
    repo.Update(env);
    std::lock_guard guard(mu_);
    handled_.push_back({env.ID, "create"});
  }
  domain::Resources GetTotalResources() override {
    std::lock_guard guard(mu_);
    ++total_calls_;
    return totals_;
  }
  void Poll(queue::Queue<domain::Environment>& queue, repository::Repository& repo) override {
    for (;;) {
      domain::Environment env = queue.Dequeue();
      if (env.ID == stop_id) return;
      if (env.Status == "enqueued") {
        Create(env, repo);
      } else if (env.Status == "expunged") {
        Remove(env, repo);
      }
    }
  }
  void Remove(domain::Environment env, repository::Repository& repo) override {
    env.Status = "deleting";
    repo.Update(env);
    env.Status = "killed";
    repo.Update(env);
    std::lock_guard guard(mu_);
    handled_.push_back({env.ID, "remove"});
  }
  Result<manager::RelayTarget> Route(std::int64_t id) override {
    std::lock_guard guard(mu_);
    if (auto rebuilding = rebuilding_.find(id); rebuilding != rebuilding_.end() && rebuilding->second > 0) {
      --rebuilding->second;
      return {{}, manager::RouteBeingRebuilt()};
    }
    auto it = routes_.find(id);
    if (it == routes_.end()) return {{}, Error("no route for environment " + std::to_string(id))};
    return {it->second, {}};
  }
  std::optional<domain::Status> StatusOf(std::int64_t id) override {
    std::lock_guard guard(mu_);
    ++status_calls_;
    auto it = status_.find(id);
    return it == status_.end() ? std::nullopt : Answer(it->second);
  }
  std::optional<domain::Status> CurrentStatus(std::int64_t id) override {
    std::lock_guard guard(mu_);
    ++current_calls_;
    auto it = current_.find(id);
    return it == current_.end() ? std::nullopt : Answer(it->second);
  }
  void SetCurrentStatus(std::int64_t id, std::string status) {
    std::lock_guard guard(mu_);
    current_[id] = std::move(status);
  }
  int current_calls() const {
    std::lock_guard guard(mu_);
    return current_calls_;
  }
  std::string_view Name() const override { return "Fake"; }
  // Users the back end cannot run environments for (AcceptsUser answers false).
  void RefuseUser(std::string user) {
    std::lock_guard guard(mu_);
    refused_.push_back(std::move(user));
  }
  bool AcceptsUser(std::string_view user) override {
    std::lock_guard guard(mu_);
    return std::find(refused_.begin(), refused_.end(), user) == refused_.end();
  }

  // Poll returns when it dequeues a record with this ID (never assigned by the service).
  static constexpr std::int64_t stop_id = -1;

  // (ID, "create" or "remove") in the order Create and Remove ran.
  std::vector<std::pair<std::int64_t, std::string>> handled() const {
    std::lock_guard guard(mu_);
    return handled_;
  }
  int status_calls() const {
    std::lock_guard guard(mu_);
    return status_calls_;
  }
  int total_calls() const {
    std::lock_guard guard(mu_);
    return total_calls_;
  }

 private:
  static std::optional<domain::Status> Answer(const std::string& text) {
    if (text.empty()) return std::nullopt;
    return domain::Status::FromText(text);
  }

  mutable std::mutex mu_;
  std::map<std::int64_t, std::string> status_;
  std::map<std::int64_t, std::string> current_;
  std::vector<std::string> refused_;
  int current_calls_ = 0;
  std::map<std::int64_t, manager::RelayTarget> routes_;
  std::map<std::int64_t, int> rebuilding_;
  domain::Resources totals_;
  std::vector<std::pair<std::int64_t, std::string>> handled_;
  int status_calls_ = 0;
  int total_calls_ = 0;
};

}  // namespace tessivar::fakes
