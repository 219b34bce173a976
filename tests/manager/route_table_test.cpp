/*
 * Checks that the route table gives an error for an unknown id and the latest target for one
 * registered twice, and that a target URL is split into host and port or refused.
 */
#include "manager/route_table.hpp"

#include <gtest/gtest.h>

namespace tessivar::manager {
namespace {

TEST(RouteTable, ReRegistrationReplacesAndEntriesStay) {
  RouteTable table;
  EXPECT_TRUE(table.Route(7).err);
  table.registerRoute(7, createReverseProxy("http://127.0.0.1:32768").value);
  table.registerRoute(7, createReverseProxy("http://127.0.0.1:32769").value);
  auto route = table.Route(7);
  ASSERT_FALSE(route.err);
  EXPECT_EQ(route.value.URL(), "http://127.0.0.1:32769");
}

TEST(CreateReverseProxy, TakesSchemeHostAndPort) {
  auto p = createReverseProxy("http://localhost:30012");
  ASSERT_FALSE(p.err);
  EXPECT_EQ(p.value.host, "localhost");
  EXPECT_EQ(p.value.port, "30012");
  EXPECT_TRUE(createReverseProxy("not a url").err);
  // A port alone is not enough: the host must not be empty.
  EXPECT_TRUE(createReverseProxy("http://:80").err);
}

}  // namespace
}  // namespace tessivar::manager
