#include <gtest/gtest.h>

#include "domain/catalogue.hpp"
#include "manager/slurm/slurm.hpp"
#include "manager/slurm/work_bind.hpp"

namespace tessivar::manager::slurm {
namespace {

TEST(SlurmWorkBind, BindsTheFolderBeforeTheImageForRunAndExec) {
  const WorkMount mount{"/srv/work/u-alice%27s", "/home/jovyan/work"};
  const std::string notebook = WithWorkBind(JobText(domain::JupyterSciPy(), 12), mount);
  EXPECT_TRUE(notebook.starts_with("apptainer run --bind '/srv/work/u-alice%27s:/home/jovyan/work' docker://"))
      << notebook;
  EXPECT_TRUE(notebook.ends_with(" --port=30012")) << notebook;

  const std::string editor = WithWorkBind(JobText(domain::OpenVSCode(), 1), {"/w/u-bob", "/home/workspace"});
  EXPECT_TRUE(editor.starts_with("apptainer exec --bind '/w/u-bob:/home/workspace' docker://")) << editor;

  // A quote in a path cannot end the shell word early.
  EXPECT_EQ(WithWorkBind("apptainer run docker://x", {"/w/it's", "/t"}), "apptainer run --bind '/w/it'\\''s:/t' docker://x");
  EXPECT_EQ(WithWorkBind("echo hello", mount), "echo hello");
}

}  // namespace
}  // namespace tessivar::manager::slurm
