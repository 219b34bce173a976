/*
 * Checks the JSON exchanged with the container daemon, as plain text and without a connection. The
 * first test changes one configuration step by step and compares the request body built from it,
 * including the order of members. The second feeds sample answers to the parsers and checks both
 * the values read and the inputs that must give an error.
 */
#include "manager/engine/container_api.hpp"

#include <gtest/gtest.h>

namespace tessivar::manager::engine {
namespace {

TEST(ContainerJSON, CreateBodyCarriesExactlyTheConfiguration) {
  ContainerConfig config;
  config.Image = "quay.io/jupyter/scipy-notebook:2025-09-16";
  config.Cmd = {"start-notebook.py", "--NotebookApp.token=''", "--ServerApp.base_url=/_/12/"};
  config.Labels = {{"tessivar", "true"}, {"tessivar.id", "12"}};
  // An empty host port leaves the choice of a free port to Docker, so the empty string has to be
  // sent and not left out.
  config.PortBindings = {{"8888/tcp", {{"127.0.0.1", ""}}}};
  config.CpuPeriod = 100000;
  // A quota of 150000 per period of 100000 allows 1.5 processors.
  config.CpuQuota = 150000;
  config.Memory = 2000000000;
  // The comparison covers the whole text, so it also shows that the unset Env, Entrypoint and
  // Mounts leave no member behind.
  EXPECT_EQ(CreateContainerBody(config),
            R"({"Image":"quay.io/jupyter/scipy-notebook:2025-09-16",)"
            R"("Cmd":["start-notebook.py","--NotebookApp.token=''","--ServerApp.base_url=/_/12/"],)"
            R"("Labels":{"tessivar":"true","tessivar.id":"12"},)"
            R"("HostConfig":{"PortBindings":{"8888/tcp":[{"HostIp":"127.0.0.1","HostPort":""}]},)"
            R"("CpuPeriod":100000,"CpuQuota":150000,"Memory":2000000000},"NetworkingConfig":{}})");

  // An empty host address drops HostIp altogether, while the empty HostPort stays.
  config.PortBindings = {{"3000/tcp", {{"", ""}}}};
  EXPECT_NE(CreateContainerBody(config).find(R"("PortBindings":{"3000/tcp":[{"HostPort":""}]})"), std::string::npos);

  // The environment, when there is one, goes right after the command.
  config.Env = {"JUPYTER_TOKEN=ab12"};
  EXPECT_NE(CreateContainerBody(config).find(R"("Cmd":["start-notebook.py","--NotebookApp.token=''","--ServerApp.base_url=/_/12/"],"Env":["JUPYTER_TOKEN=ab12"],)"),
            std::string::npos);

  // An entry point of the flavor's own, when it has one, goes right before the command.
  config.Entrypoint = {"/bin/sh", "-c", "exec \"$@\"", "x"};
  EXPECT_NE(CreateContainerBody(config).find(R"("Entrypoint":["/bin/sh","-c","exec \"$@\"","x"],"Cmd":[)"),
            std::string::npos);
}

TEST(ContainerJSON, ParsesTheAnswersTheManagerReadsFrom) {
  // As the daemon sends them: labels and ports may be null or absent, unpublished ports lack a
  // public port.
  auto list = ParseContainerList(R"([
    {"Id":"aa","Labels":{"tessivar":"true","tessivar.id":"3"},
     "Ports":[{"PrivatePort":8888,"Type":"tcp"},{"IP":"127.0.0.1","PrivatePort":8888,"PublicPort":49153,"Type":"tcp"}]},
    {"Id":"bb","Labels":null,"Ports":null},
    {"Id":"cc"}])");
  ASSERT_FALSE(list.err) << list.err.text();
  ASSERT_EQ(list.value.size(), 3u);
  EXPECT_EQ(list.value[0].Labels.at("tessivar.id"), "3");
  ASSERT_EQ(list.value[0].Ports.size(), 2u);
  // A port without PublicPort reads as 0, which is how an unpublished port is told from a
  // published one.
  EXPECT_EQ(list.value[0].Ports[0].PublicPort, 0);
  EXPECT_EQ(list.value[0].Ports[1].PublicPort, 49153);
  EXPECT_TRUE(list.value[1].Labels.empty());

  auto inspect = ParseContainerInspect(R"({"Id":"aa","NetworkSettings":{"Ports":{
    "8888/tcp":[{"HostIp":"0.0.0.0","HostPort":"49153"},{"HostIp":"::","HostPort":"49153"}],
    "9999/tcp":null}}})");
  ASSERT_FALSE(inspect.err);
  ASSERT_EQ(inspect.value.Ports.at("8888/tcp").size(), 2u);
  EXPECT_EQ(inspect.value.Ports.at("8888/tcp")[0], (PortBinding{"0.0.0.0", "49153"}));
  // A null binding list keeps its key and becomes an empty list, so `at` does not throw for an
  // exposed but unpublished port.
  EXPECT_TRUE(inspect.value.Ports.at("9999/tcp").empty());

  auto info = ParseSystemInfo(R"({"NCPU":2,"MemTotal":25217441792,"ServerVersion":"20.10.24"})");
  ASSERT_FALSE(info.err);
  EXPECT_EQ(info.value.NCPU, 2);
  // The value is above 4294967296, so it would not survive a 32-bit field.
  EXPECT_EQ(info.value.MemTotal, 25217441792);

  EXPECT_EQ(ParseCreated(R"({"Id":"f00d","Warnings":[]})").value, "f00d");
  // An answer without an Id is an error even though it is valid JSON; so is an object where the
  // container list expects an array.
  EXPECT_TRUE(ParseCreated(R"({"Warnings":[]})").err);
  EXPECT_TRUE(ParseContainerList("{}").err);
  EXPECT_TRUE(ParseSystemInfo("<html>").err);
}

}  // namespace
}  // namespace tessivar::manager::engine
