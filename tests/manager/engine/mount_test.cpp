/*
 * Checks that a bind mount appears in the same form in the bodies for containers and for services,
 * and that the Mounts member is missing when no mount is set. Bodies are parsed before comparing,
 * so the order of members within an object does not matter here.
 */
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "manager/engine/container_api.hpp"
#include "manager/engine/service_api.hpp"

namespace tessivar::manager::engine {
namespace {

namespace json = boost::json;

TEST(BindMounts, GoIntoContainerAndServiceBodiesOnlyWhenGiven) {
  const BindMount work{"/srv/work/u-alice", "/home/jovyan/work"};
  const json::value expected = json::parse(
      R"([{"Type":"bind","Source":"/srv/work/u-alice","Target":"/home/jovyan/work","ReadOnly":false}])");

  ContainerConfig config;
  config.Image = "img";
  EXPECT_FALSE(json::parse(CreateContainerBody(config)).at("HostConfig").as_object().contains("Mounts"));
  config.Mounts = {work};
  EXPECT_EQ(json::parse(CreateContainerBody(config)).at("HostConfig").at("Mounts"), expected);

  ServiceSpec spec;
  spec.Image = "img";
  // Returns the object by value, since the parsed document is gone once the lambda ends.
  const auto container = [](const ServiceSpec& s) {
    return json::parse(CreateServiceBody(s)).at("TaskTemplate").at("ContainerSpec").as_object();
  };
  EXPECT_FALSE(container(spec).contains("Mounts"));
  spec.Mounts = {work};
  EXPECT_EQ(container(spec).at("Mounts"), expected);
}

}  // namespace
}  // namespace tessivar::manager::engine
