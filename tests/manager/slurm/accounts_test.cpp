// Who a job runs as and where it is reached: the user map, account names, node addresses and the
// allocation's sbatch options.
#include "manager/slurm/accounts.hpp"

#include <gtest/gtest.h>
#include <pwd.h>

#include "manager/slurm/allocation.hpp"
#include "manager/slurm/nodes.hpp"

namespace tessivar::manager::slurm {
namespace {

TEST(SlurmUserMap, ExplicitLinesOverrideTheNameBeforeTheAt) {
  // The input mixes a comment, a blank line, leading and separating tabs, repeated spaces and a
  // CRLF ending; only the two real entries count.
  auto map = ParseUserMap("# sign-in name, account\n\nalice@example.org   asmith\n\tbob@example.org\tbjones \r\n");
  ASSERT_FALSE(map.err) << map.err.text();
  EXPECT_EQ(map.value.size(), 2u);
  EXPECT_EQ(AccountName("alice@example.org", map.value), "asmith");
  EXPECT_EQ(AccountName("bob@example.org", map.value), "bjones");
  // Without a line in the map the part before the "@" is the account, and a name without "@" is
  // used whole.
  EXPECT_EQ(AccountName("carol@example.org", map.value), "carol");
  EXPECT_EQ(AccountName("dave", map.value), "dave");

  const std::pair<const char*, const char*> bad[] = {
      {"alice\n", "line 1: want \"USER ACCOUNT\" with a plain account name"},
      {"# ok\nalice a b\n", "line 2: want \"USER ACCOUNT\" with a plain account name"},
      {"alice -u\n", "line 1: want \"USER ACCOUNT\" with a plain account name"},
      {"alice #1\n", "line 1: want \"USER ACCOUNT\" with a plain account name"},
  };
  for (const auto& [text, error] : bad) {
    auto parsed = ParseUserMap(text);
    ASSERT_TRUE(parsed.err) << text;
    EXPECT_EQ(parsed.err.text(), error);
  }
}

TEST(SlurmUserMap, OnlyPlainNamesReachSudo) {
  for (const char* name : {"alice", "a.smith", "svc_01", "x-y", "A"}) EXPECT_TRUE(IsAccountName(name)) << name;
  // The last name has 33 characters, each of them allowed, so it is refused for its length alone.
  for (const char* name : {"", "-n", "#0", "a b", "a/b", "a:b", "root@x", "a\n", "abcdefghijklmnopqrstuvwxyz0123456"}) {
    EXPECT_FALSE(IsAccountName(name)) << name;
  }
}

TEST(SlurmAccounts, FindsLocalAccountsButNeverRootOrThePortalsOwn) {
  // One line leads to an ordinary account and one to root, so the refusal of root is tested
  // through the map as well as by name.
  auto accounts = NewSystemAccounts({{"someone@example.org", "nobody"}, {"admin@example.org", "root"}});
  auto nobody = accounts->For("someone@example.org");
  ASSERT_TRUE(nobody.has_value());
  EXPECT_EQ(nobody->name, "nobody");
  EXPECT_EQ(nobody->home, getpwnam("nobody")->pw_dir);
  EXPECT_TRUE(accounts->For("nobody@example.org").has_value());
  for (const char* user : {"admin@example.org", "root@example.org", "root", "no-such-account-here@example.org",
                           "-u@example.org", "@example.org"}) {
    EXPECT_FALSE(accounts->For(user).has_value()) << user;
  }
  EXPECT_FALSE(accounts->For(PortalAccountName() + "@example.org").has_value());
}

TEST(SlurmNodes, RoutesLeadToTheNodesAddressOrLocalhostForThisHost) {
  // An IPv6 address gets brackets so that a port can follow it in a URL. Loopback addresses and
  // this host's own names become "localhost", and a node missing from the listing keeps its name.
  const NodeAddresses nodes = ParseNodeAddresses(
      "NodeName=n1 Arch=x86_64 NodeAddr=10.0.0.1 NodeHostName=n1\n"
      "NodeName=n2 Arch=x86_64 NodeHostName=n2\n"  // no NodeAddr: its name
      "NodeName=n3 NodeAddr=127.0.0.1\n"
      "NodeName=n4 NodeAddr=fd00::4\n"
      "Arch=x86_64 NodeAddr=10.0.0.9\n"  // no name
      "\n");
  EXPECT_EQ(nodes.size(), 4u);
  const std::vector<std::string> here = {"login1.example.org", "login1"};
  const std::pair<const char*, const char*> table[] = {
      {"n1", "10.0.0.1"}, {"n2", "n2"}, {"n3", "localhost"}, {"n4", "[fd00::4]"},
      {"login1", "localhost"}, {"unknown", "unknown"},
  };
  for (const auto& [node, host] : table) EXPECT_EQ(RouteHost(node, nodes, here), host) << node;
}

TEST(SlurmAllocation, ProcessorsAndMemoryReachSbatchRoundedUp) {
  // sbatch's M is 1048576 bytes, so 2000000000 bytes, for example, are 1907.35M and need 1908M;
  // rounding down would grant less than was asked for.
  EXPECT_EQ(AllocationArguments(*domain::LookupAllocation("tiny")),
            (std::vector<std::string>{"--cpus-per-task=2", "--mem=1908M"}));
  EXPECT_EQ(AllocationArguments(*domain::LookupAllocation("small")),
            (std::vector<std::string>{"--cpus-per-task=2", "--mem=7630M"}));
  // Resources without limits add no options, which leaves the amounts to the cluster's defaults.
  EXPECT_TRUE(AllocationArguments(domain::Resources{}).empty());
}

}  // namespace
}  // namespace tessivar::manager::slurm
