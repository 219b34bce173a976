/*
 * Checks that a job's container gets its user's work folder, first on the command text alone, then
 * through a launch. The text checks pass job texts to `WithWorkBind` and look at where the option
 * lands. The launch check runs `Poll` on two queued records with real folders under a temporary
 * root, then compares what reached the scheduler, the disk and the store.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "domain/catalogue.hpp"
#include "manager/slurm/slurm.hpp"
#include "manager/slurm/work_bind.hpp"
#include "testing/fake_repository.hpp"
#include "testing/list_queue.hpp"
#include "testing/temp_dir.hpp"
#include "work/folder_name.hpp"
#include "work/folders.hpp"

namespace tessivar::manager::slurm {
namespace {

TEST(SlurmWorkBind, BindsTheFolderBeforeTheImageForRunAndExec) {
  const WorkMount mount{"/srv/work/u-alice%27s", "/home/jovyan/work"};
  const std::string notebook = WithWorkBind(JobText(domain::JupyterSciPy(), 12), mount);
  EXPECT_TRUE(notebook.starts_with("apptainer run --bind '/srv/work/u-alice%27s:/home/jovyan/work' docker://"))
      << notebook;
  // The image's own arguments must survive the insertion; the port is 30000 plus the ID, so 12
  // gives 30012.
  EXPECT_TRUE(notebook.ends_with(" --port=30012")) << notebook;

  const std::string editor = WithWorkBind(JobText(domain::OpenVSCode(), 1), {"/w/u-bob", "/home/workspace"});
  EXPECT_TRUE(editor.starts_with("apptainer exec --bind '/w/u-bob:/home/workspace' docker://")) << editor;

  // A quote in a path cannot end the shell word early.
  EXPECT_EQ(WithWorkBind("apptainer run docker://x", {"/w/it's", "/t"}), "apptainer run --bind '/w/it'\\''s:/t' docker://x");
  // Text that is no apptainer command comes back unchanged.
  EXPECT_EQ(WithWorkBind("echo hello", mount), "echo hello");
}

// Submissions are recorded; every job is listed as running.
class RecordingScheduler final : public Scheduler {
 public:
  std::vector<JobRequest> submitted;
  Result<std::string> Submit(const JobRequest& job) override {
    submitted.push_back(job);
    return {"Submitted batch job 7\n", {}};
  }
  Result<std::string> List() override {
    std::string listing;
    // The fields are number, state, user, node and comment. The user must equal `portal_account`
    // and the comment must be the submitted one, or the launch would not find its job.
    for (const auto& job : submitted) listing += "7,RUNNING,portal,n1," + job.comment + "\n";
    return {listing, {}};
  }
  void Cancel(const std::string&, const std::string&) override {}
  Result<std::string> Nodes() override { return {"NodeName=n1 NodeAddr=10.1.1.1\n", {}}; }
};

domain::Environment Enqueued(std::int64_t id, std::string user) {
  domain::Environment env;
  env.ID = id;
  env.User = std::move(user);
  env.Flavor = "jupyter/scipy";
  env.Status = "enqueued";
  env.Allocation = "tiny";
  return env;
}

TEST(SlurmWorkBind, EachJobBindsItsUsersFolderAndOneThatCannotBePreparedIsNotSubmitted) {
  tessivar::testing::TempDir dir;
  auto folders = work::Folders::Open(dir.file("work"), std::nullopt);
  ASSERT_FALSE(folders.err) << folders.err.text();
  // Mallory's folder is a link out of the root: refused, and her job never submitted.
  std::filesystem::create_directory_symlink(dir.path(), folders.value->Root() + "/" + work::FolderName("mallory"));

  auto owned = std::make_unique<RecordingScheduler>();
  // Ownership moves into `slurm` below, so this pointer is good only while `slurm` lives.
  RecordingScheduler* scheduler = owned.get();
  fakes::FakeRepository repo;
  SlurmSettings settings;
  settings.portal_account = "portal";
  // The wait function returns at once, so no pause costs real time.
  Slurm slurm(std::move(owned), [](std::chrono::milliseconds) {}, nullptr, std::move(settings), &repo);
  // Only a plain pointer is passed: `folders` is declared before `slurm` and so outlives it.
  slurm.UseWorkFolders(folders.value.get());
  fakes::ListQueue queue;
  for (const auto& env : {Enqueued(3, "alice"), Enqueued(4, "mallory")}) {
    repo.Create(env);
    queue.items.push_back(env);
  }
  // `Drained`, thrown once the queue is empty, is what ends `Poll`.
  EXPECT_THROW(slurm.Poll(queue, repo), fakes::Drained);

  ASSERT_EQ(scheduler->submitted.size(), 1u);
  EXPECT_EQ(scheduler->submitted[0].text,
            WithWorkBind(JobText(domain::JupyterSciPy(), 3), {folders.value->Root() + "/u-alice", "/home/jovyan/work"}));
  // The test never made this folder, so the launch did.
  EXPECT_TRUE(std::filesystem::is_directory(folders.value->Root() + "/u-alice"));
  EXPECT_EQ(repo.Get(3).value.Status.Text(), "running");
  EXPECT_EQ(repo.Get(4).value.Status.Text(), "killed");
}

}  // namespace
}  // namespace tessivar::manager::slurm
