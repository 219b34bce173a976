// What the Docker back end tells a launch's user: the daemon's own refusal, a container that
// stopped before serving (its exit code and last lines, or out of memory). On a scripted daemon;
// tests/integration/docker checks a missing image against the real one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "manager/docker/docker.hpp"
#include "manager/docker/launch_failure.hpp"
#include "testing/fake_repository.hpp"
#include "testing/list_queue.hpp"

namespace tessivar::manager::docker {
namespace {

using testing::HasSubstr;

// Keeps each report whole and in order. The environment it concerns is not kept, so a test can
// check phases, causes and details but not which environment they were for; each launch here
// therefore has its own recorder.
class Recorder final : public ProgressSink {
 public:
  std::vector<Progress> reports;
  void Report(const domain::Environment&, Progress p) override { reports.push_back(std::move(p)); }
  std::vector<std::string> Phases() const {
    std::vector<std::string> out;
    for (const auto& p : reports) out.emplace_back(PhaseName(p.phase));
    return out;
  }
};

class ScriptedDaemon final : public engine::ContainerAPI {
 public:
  Error create_err, start_err;
  // What the next inspection reports: status, whether it runs, whether it was killed for lack of
  // memory, and the exit code. The default is a healthy container; tests replace it before or
  // after the launch to choose when the stop is noticed.
  engine::ContainerState state{"running", true, false, 0, ""};
  std::string logs;
  Result<std::vector<engine::ContainerSummary>> ListContainers() override { return {{}, {}}; }
  Result<std::string> CreateContainer(const engine::ContainerConfig&) override {
    return {create_err ? "" : "c0ffee", create_err};
  }
  Error StartContainer(std::string_view) override { return start_err; }
  Result<engine::ContainerInspect> InspectContainer(std::string_view id) override {
    engine::ContainerInspect out;
    out.ID = std::string(id);
    out.Ports = {{"8888/tcp", {{"127.0.0.1", "49153"}}}};
    out.State = state;
    return {out, {}};
  }
  Error KillContainer(std::string_view, std::string_view) override { return {}; }
  Result<engine::SystemInfo> Info() override { return {{}, {}}; }
  // The requested number of lines is ignored and the whole text returned, so a test with a long
  // log also shows that the manager cuts it itself.
  Result<std::string> Logs(std::string_view, int) override { return {logs, {}}; }
};

// One launch of environment 5 with its own daemon, store and recorder. The constructor connects
// the recorder before anything runs, so the first phase is caught too; `daemon` points into the
// manager, which owns it.
struct Launch {
  ScriptedDaemon* daemon;
  std::unique_ptr<Docker> docker;
  Recorder recorder;
  fakes::FakeRepository repo;
  domain::Environment env{5, "anonymous", "jupyter/scipy", "enqueued", {}, "tiny"};

  Launch() {
    auto owned = std::make_unique<ScriptedDaemon>();
    daemon = owned.get();
    docker = std::make_unique<Docker>("127.0.0.1", true, std::move(owned));
    docker->ReportProgressTo(recorder);
    repo.Create(env);
  }
  // Through the poll loop, which is where a launch reaches the manager.
  void Run() {
    fakes::ListQueue queue;
    queue.items.push_back(env);
    EXPECT_THROW(docker->Poll(queue, repo), fakes::Drained);
  }
};

// "starting" and the stored "running" go together: the store records that the container is up,
// while the phase waits for the server inside it to answer. No "ready" report is expected from the
// launch itself.
TEST(DockerProgress, AStartedContainerIsStartingUntilItsServerAnswers) {
  Launch l;
  l.Run();
  EXPECT_EQ(l.recorder.Phases(), (std::vector<std::string>{"submitted", "starting"}));
  EXPECT_EQ(l.repo.Get(5).value.Status.Text(), "running");
}

TEST(DockerProgress, RefusalsCarryTheDaemonsOwnWords) {
  struct Case {
    const char* name;
    Error create_err, start_err;
    Cause cause;
    std::string detail;
  };
  // A daemon answer loses its "error response from daemon (status 500): " prefix and keeps the
  // rest. The "daemon away" text has no such prefix, so it is passed on whole.
  const Case cases[] = {
      {"image missing", Error("error response from daemon (status 404): No such image: jupyter/nothere:latest"), {},
       Cause::ImageMissing, ""},  // names the flavor's image, below
      {"other create refusal", Error("error response from daemon (status 500): disk full"), {}, Cause::BackEnd,
       "The Docker daemon refused to create the container: disk full"},
      {"daemon away", Error("problem talking to the Docker daemon at unix:///x, refused"), {}, Cause::BackEnd,
       "The Docker daemon refused to create the container: problem talking to the Docker daemon at unix:///x, refused"},
      {"start refused", {}, Error("error response from daemon (status 500): port is already allocated"),
       Cause::BackEnd, "The Docker daemon could not start the container: port is already allocated"},
  };
  for (const auto& c : cases) {
    Launch l;
    l.daemon->create_err = c.create_err;
    l.daemon->start_err = c.start_err;
    l.Run();
    // A refused start must go straight from "submitted" to "failed". A "starting" report in
    // between would tell the user that the container had come up.
    ASSERT_EQ(l.recorder.Phases(), (std::vector<std::string>{"submitted", "failed"})) << c.name;
    EXPECT_EQ(l.recorder.reports.back().cause, c.cause) << c.name;
    const auto flavor = domain::LookupFlavor("jupyter/scipy");
    std::string want = c.detail;
    // The message names the image from the flavor, then quotes the daemon, whose own text here
    // mentions a different image. That shows which part comes from where.
    if (c.cause == Cause::ImageMissing) want = "The image " + flavor->Image + " is not available: No such image: jupyter/nothere:latest";
    EXPECT_EQ(l.recorder.reports.back().detail, want) << c.name;
  }
}

TEST(DockerProgress, AContainerThatStopsBeforeServingFailsWithItsExitOrOutOfMemory) {
  // Stopped at once: seen by the inspection right after start, no route and no "running".
  Launch at_once;
  at_once.daemon->state = {"exited", false, false, 2, ""};
  at_once.daemon->logs = "line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nTraceback: boom\n";
  at_once.Run();
  ASSERT_EQ(at_once.recorder.Phases(), (std::vector<std::string>{"submitted", "failed"}));
  const Progress& exited = at_once.recorder.reports.back();
  EXPECT_EQ(exited.cause, Cause::ExitedBeforeServing);
  EXPECT_EQ(exited.detail,
            "The environment exited with code 2 before its server answered.\nLast lines of its output:\n"
            "line 3\nline 4\nline 5\nline 6\nTraceback: boom");
  EXPECT_EQ(at_once.repo.Get(5).value.Status.Text(), "creating");
  EXPECT_TRUE(at_once.docker->Route(5).err);

  // Stopped later, while its server was starting: the readiness watch's check finds it.
  Launch later;
  later.Run();
  // Changed only after Run, so the inspection during the launch still saw a running container and
  // reported "starting". Of the two signs here, the out-of-memory flag decides the cause, not exit
  // code 137.
  later.daemon->state = {"exited", false, true, 137, ""};
  later.docker->CheckStarting(later.env);
  ASSERT_EQ(later.recorder.Phases(), (std::vector<std::string>{"submitted", "starting", "failed"}));
  EXPECT_EQ(later.recorder.reports.back().cause, Cause::OutOfMemory);
  EXPECT_THAT(later.recorder.reports.back().detail, HasSubstr("ran out of memory"));

  // Still running: nothing to report; and an environment this manager never launched is left alone.
  Launch fine;
  fine.Run();
  fine.docker->CheckStarting(fine.env);
  domain::Environment stranger = fine.env;
  // The manager has no launch under ID 99, so the check must return without a report, even though
  // the daemon would answer an inspection for any ID.
  stranger.ID = 99;
  fine.docker->CheckStarting(stranger);
  EXPECT_EQ(fine.recorder.Phases(), (std::vector<std::string>{"submitted", "starting"}));
}

TEST(DockerProgress, LogsAreDemultiplexedAndCutToTheirLastLines) {
  // Each frame is an 8-byte header and its text. The first byte is the stream, 1 for output and 2
  // for errors, and the last four are the length, high byte first: 6 for "hello" and 4 for "err",
  // newlines included. The explicit 8 is needed because the header contains zero bytes, which
  // would otherwise end the string.
  const std::string framed = std::string("\x01\0\0\0\0\0\0\x06", 8) + "hello\n" + std::string("\x02\0\0\0\0\0\0\x04", 8) + "err\n";
  EXPECT_EQ(engine::DemultiplexLogs(framed), "hello\nerr\n");
  // Output from a container with a terminal has no frame headers, so text that does not start with
  // one must come through unchanged.
  EXPECT_EQ(engine::DemultiplexLogs("plain tty output\n"), "plain tty output\n");
  // The closing newline ends line c and does not start an empty fourth line; counting it would
  // give only "c" and an empty line.
  EXPECT_EQ(LastLines("a\nb\nc\n", 2), "b\nc");
  EXPECT_EQ(LastLines("only", 5), "only");
  EXPECT_EQ(LastLines("", 5), "");
}

}  // namespace
}  // namespace tessivar::manager::docker
