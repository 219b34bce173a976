/*
 * Puts a quoted --bind option directly after the apptainer sub-command that opens a job's command
 * line, ahead of whatever followed it.
 */
#include "manager/slurm/work_bind.hpp"

namespace tessivar::manager::slurm {
namespace {

std::string ShellQuoted(std::string_view word) {
  std::string quoted = "'";
  // A quote inside the word closes the string, adds an escaped quote and reopens it: it's becomes
  // 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

}  // namespace

std::string WithWorkBind(std::string_view job_text, const WorkMount& mount) {
  for (std::string_view command : {"apptainer run ", "apptainer exec "}) {
    if (!job_text.starts_with(command)) continue;
    return std::string(command) + "--bind " + ShellQuoted(mount.source + ":" + mount.target) + " " +
           std::string(job_text.substr(command.size()));
  }
  return std::string(job_text);
}

}  // namespace tessivar::manager::slurm
