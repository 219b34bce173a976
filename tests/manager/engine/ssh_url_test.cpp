/*
 * Checks how the daemon's address is turned into settings: ssh URLs into the argument list for the
 * ssh program, and environment variables into client options. Parsing comes first and yields a
 * target or an error; only a valid target is turned into arguments. The tests are tables, so a new
 * case is one more row.
 */
#include "manager/engine/ssh_url.hpp"

#include <gtest/gtest.h>

#include "manager/engine/options.hpp"

namespace tessivar::manager::engine {
namespace {

// The separator shows where one argument ends: "-o ConnectTimeout=30" is a single argument with a
// space in it, not two.
std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : "|") + a;
  return out;
}

TEST(SSHURL, ArgumentsFollowTheURL) {
  struct Case {
    const char* url;
    const char* args;
  };
  const Case cases[] = {
      {"ssh://root@example.org", "ssh|-o ConnectTimeout=30|-T|-l|root|--|example.org|docker|system|dial-stdio"},
      {"ssh://me@10.0.0.5:2222/run/user/1000/docker.sock",
       "ssh|-o ConnectTimeout=30|-T|-l|me|-p|2222|--|10.0.0.5|docker|--host|unix:///run/user/1000/docker.sock|"
       "system|dial-stdio"},
      {"ssh://host.example", "ssh|-o ConnectTimeout=30|-T|--|host.example|docker|system|dial-stdio"},
      {"ssh://u@[::1]:22/", "ssh|-o ConnectTimeout=30|-T|-l|u|-p|22|--|::1|docker|system|dial-stdio"},
      // An option-looking user stays the value of -l.
      {"ssh://-oProxyCommand=x@h", "ssh|-o ConnectTimeout=30|-T|-l|-oProxyCommand=x|--|h|docker|system|dial-stdio"},
  };
  for (const auto& c : cases) {
    auto target = ParseSSHURL(c.url);
    ASSERT_FALSE(target.err) << c.url << ": " << target.err.text();
    EXPECT_EQ(Join(SSHArguments(target.value)), c.args) << c.url;
  }
}

TEST(SSHURL, RefusesWhatItCannotCarrySafely) {
  // Besides other schemes and missing hosts, this covers a password, a query, a fragment, an empty
  // user, port 0, and paths with shell characters or percent escapes.
  const char* bad[] = {"tcp://h:2375",      "ssh://u:secret@h", "ssh://h?x=1",         "ssh://h#frag",
                       "ssh://",            "ssh://@h",         "ssh://h/sock;rm -rf", "ssh://h/a%20b",
                       "ssh://h:0",         "not a url"};
  for (const char* url : bad) {
    auto target = ParseSSHURL(url);
    ASSERT_TRUE(target.err) << url;
    EXPECT_TRUE(target.err.text().starts_with("ssh host connection is not valid: ")) << target.err.text();
  }
}

TEST(Options, FromEnvironmentLikeDockerClients) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string host, version;
    bool tls;
    std::string cert_path;
  };
  // A variable set to the empty string counts as unset. A leading "v" is removed from the version.
  // A certificate path alone turns TLS on, and TLS without such a path falls back to .docker under
  // HOME.
  const Case cases[] = {
      {{}, "unix:///var/run/docker.sock", "1.49", false, ""},
      {{{"DOCKER_HOST", "tcp://127.0.0.1:2376"}, {"DOCKER_API_VERSION", "1.41"}}, "tcp://127.0.0.1:2376", "1.41",
       false, ""},
      {{{"DOCKER_API_VERSION", "v1.43"}, {"DOCKER_CERT_PATH", "/certs"}}, "unix:///var/run/docker.sock", "1.43",
       true, "/certs"},
      {{{"DOCKER_TLS_VERIFY", "1"}, {"HOME", "/home/op"}}, "unix:///var/run/docker.sock", "1.49", true,
       "/home/op/.docker"},
      {{{"DOCKER_HOST", ""}, {"DOCKER_TLS_VERIFY", ""}}, "unix:///var/run/docker.sock", "1.49", false, ""},
  };
  for (const auto& c : cases) {
    // Returns null for an unset variable, as getenv does; the other pointers point into the case's
    // own map, which outlives the call.
    auto options = OptionsFromEnvironment([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(options.host, c.host);
    EXPECT_EQ(options.api_version, c.version);
    EXPECT_EQ(options.tls, c.tls);
    EXPECT_EQ(options.cert_path, c.cert_path);
  }
}

}  // namespace
}  // namespace tessivar::manager::engine
