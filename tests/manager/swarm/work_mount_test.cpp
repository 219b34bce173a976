/*
 * Runs two environments for one user through the swarm manager: the first must yield a service
 * spec that bind-mounts the user's folder, the second must yield no spec because a symbolic link
 * stands in that folder's place. A recording engine keeps the specs it is given and builds its
 * service listings from them. Each Create is followed by Drain before the test looks at the
 * recorded specs and at the status in the fake repository.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "manager/swarm/swarm.hpp"
#include "testing/fake_repository.hpp"
#include "testing/temp_dir.hpp"
#include "work/folders.hpp"

namespace tessivar::manager::swarm {
namespace {

// Records the specs asked for; every service runs at once and publishes 30001.
class RecordingSwarm final : public engine::ServiceAPI {
 public:
  Result<engine::ServiceCreated> CreateService(const engine::ServiceSpec& spec) override {
    std::lock_guard lock(mu);
    specs.push_back(spec);
    return {{"svc" + spec.Labels.at("tessivar.id"), {}}, {}};
  }
  Result<std::vector<engine::Service>> ListServices(std::string_view label) override {
    std::lock_guard lock(mu);
    std::vector<engine::Service> out;
    for (const auto& spec : specs) {
      // The filter arrives as one key=value string, so the service of environment 42 is listed
      // only for "tessivar.id=42".
      if ("tessivar.id=" + spec.Labels.at("tessivar.id") != label) continue;
      engine::Service s;
      s.ID = "svc" + spec.Labels.at("tessivar.id");
      s.Labels = spec.Labels;
      s.RunningTasks = 1;
      s.Ports = {{8888, 30001}};
      out.push_back(s);
    }
    return {out, {}};
  }
  Error RemoveService(std::string_view) override { return {}; }
  Result<std::vector<engine::Task>> ListTasks(std::string_view) override { return {}; }
  Result<std::vector<engine::Node>> ListNodes() override { return {}; }

  std::mutex mu;
  std::vector<engine::ServiceSpec> specs;
};

TEST(SwarmWorkFolder, BindsTheUsersFolderOnTheNodeOrAsksForNoService) {
  tessivar::testing::TempDir dir;
  auto folders = work::Folders::Open(dir.file("work"), std::nullopt);
  ASSERT_FALSE(folders.err) << folders.err.text();
  auto api = std::make_unique<RecordingSwarm>();
  // Taken before the move below hands ownership to the manager; afterwards this pointer is the
  // test's only way to the recorded specs.
  RecordingSwarm* swarm = api.get();
  Settings settings;
  settings.poll_interval = std::chrono::milliseconds(2);
  Swarm manager("tcp://127.0.0.1:2376", std::move(api), settings);
  manager.UseWorkFolders(folders.value.get());
  fakes::FakeRepository repo;
  auto enqueued = [&](std::int64_t id) {
    domain::Environment env{id, "alice", "jupyter/scipy", domain::Status::Enqueued, {}, "tiny"};
    repo.Create(env);
    return env;
  };

  manager.Create(enqueued(42), repo);
  manager.Drain();
  ASSERT_EQ(swarm->specs.size(), 1u);
  EXPECT_EQ(swarm->specs[0].Mounts,
            (std::vector<engine::BindMount>{{folders.value->Root() + "/u-alice", "/home/jovyan/work"}}));
  EXPECT_EQ(repo.Get(42).value.Status.Text(), "running");

  // A folder that cannot be prepared (its place taken by a link) asks for no service.
  std::filesystem::remove(folders.value->Root() + "/u-alice");
  // The link leads to a directory that exists, so a check that followed links would accept it. The
  // real folder has to be removed first, because a link cannot be created on an occupied path.
  std::filesystem::create_directory_symlink(dir.path(), folders.value->Root() + "/u-alice");
  manager.Create(enqueued(43), repo);
  manager.Drain();
  // Still the one spec of environment 42; a second would mean that 43 had reached CreateService.
  EXPECT_EQ(swarm->specs.size(), 1u);
  EXPECT_EQ(repo.Get(43).value.Status.Text(), "creating");
}

}  // namespace
}  // namespace tessivar::manager::swarm
