#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "domain/environment.hpp"
#include "secrets/environment_secrets.hpp"
#include "secrets/instance.hpp"
#include "secrets/key_file.hpp"
#include "testing/temp_dir.hpp"

namespace tessivar::secrets {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(KeyFile, IsMadePrivateAtFirstStartAndReadBackAfterwards) {
  testing::TempDir dir;
  const std::string path = KeyPathFor(dir.file("tessivar.db.json"));
  EXPECT_EQ(path, dir.file("tessivar.db.json.key"));
  const mode_t old = ::umask(0);  // a careless umask must not make the key readable
  auto made = LoadOrCreateKey(path);
  ::umask(old);
  ASSERT_FALSE(made.err) << made.err.text();
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(std::filesystem::file_size(path), 32u);
  EXPECT_NE(made.value.bytes, Key{}.bytes);

  auto again = LoadOrCreateKey(path);
  ASSERT_FALSE(again.err) << again.err.text();
  EXPECT_EQ(again.value.bytes, made.value.bytes);
  // Nothing but the key is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  // Another state file gets another key.
  auto other = LoadOrCreateKey(KeyPathFor(dir.file("other.json")));
  ASSERT_FALSE(other.err);
  EXPECT_NE(other.value.bytes, made.value.bytes);
}

TEST(KeyFile, RefusesKeysOthersMayReadOrThatAreDamaged) {
  testing::TempDir dir;
  const std::string path = dir.file("portal.key");
  const std::string whole(32, 'k');
  struct Case {
    const char* what;
    std::string content;
    mode_t mode;
    const char* message;
  };
  const Case cases[] = {
      {"group-readable", whole, 0640, "the group or others may access it"},
      {"world-readable", whole, 0604, "the group or others may access it"},
      {"short", std::string(31, 'k'), 0600, "does not hold exactly 32 bytes"},
      {"long", std::string(33, 'k'), 0600, "does not hold exactly 32 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.Write("portal.key", c.content);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    auto key = LoadOrCreateKey(path);
    ASSERT_TRUE(key.err);
    EXPECT_THAT(key.err.text(), HasSubstr(path));
    EXPECT_THAT(key.err.text(), HasSubstr(c.message));
    // The refused file is left as it was for the operator to look at.
    EXPECT_EQ(dir.Read("portal.key"), c.content);
  }

  std::filesystem::remove(path);
  dir.Write("real.key", whole);
  ::chmod(dir.file("real.key").c_str(), 0600);
  std::filesystem::create_symlink(dir.file("real.key"), path);
  auto linked = LoadOrCreateKey(path);
  ASSERT_TRUE(linked.err);
  EXPECT_THAT(linked.err.text(), HasSubstr("symbolic link"));

  auto unreachable = LoadOrCreateKey(dir.file("missing/dir/portal.key"));
  ASSERT_TRUE(unreachable.err);
  EXPECT_THAT(unreachable.err.text(), HasSubstr("cannot create it"));
}

domain::Environment Record() {
  domain::Environment env;
  env.ID = 12;
  env.User = "anonymous";
  env.Flavor = "jupyter/scipy";
  env.Status = "running";
  env.Allocation = "tiny";
  env.Expiry = Timestamp{1760000000, 123456789, Timestamp::Zone::UTC, 0};
  return env;
}

Key KeyOf(unsigned char fill) {
  Key key;
  key.bytes.fill(fill);
  return key;
}

TEST(EnvironmentSecrets, StayTheSameForOneEnvironmentAndDifferBetweenThem) {
  const EnvironmentSecrets secrets(KeyOf(1));
  const domain::Environment env = Record();
  const std::string secret = secrets.Secret(env);
  EXPECT_THAT(secret, MatchesRegex("[0-9a-f]{64}"));

  // The status changes over the environment's life; the secret does not. Neither does it change
  // when the record comes back from the state file (another zone for the same instant included),
  // or when a new portal process derives it under the same key.
  domain::Environment later = env;
  later.Status = "deleting";
  later.Expiry.zone = Timestamp::Zone::Fixed;
  later.Expiry.fixed_offset = 3600;
  EXPECT_EQ(secrets.Secret(later), secret);
  auto stored = domain::NewEnvironments(domain::ToJSON(domain::Environments{env}));
  ASSERT_FALSE(stored.err);
  ASSERT_EQ(stored.value.size(), 1u);
  EXPECT_EQ(EnvironmentSecrets(KeyOf(1)).Secret(stored.value[0]), secret);
  // "Keep running" moves the expiry; the server keeps the secret it started with, so must we.
  domain::Environment extended = env;
  extended.OriginalExpiry = env.Expiry;
  extended.Expiry = env.Expiry.Add(std::chrono::hours(2));
  EXPECT_EQ(secrets.Secret(extended), secret);
  auto extended_stored = domain::NewEnvironments(domain::ToJSON(domain::Environments{extended}));
  ASSERT_FALSE(extended_stored.err);
  EXPECT_EQ(EnvironmentSecrets(KeyOf(1)).Secret(extended_stored.value[0]), secret);
  // Nothing of it is in the state file's form.
  EXPECT_THAT(domain::ToJSON(domain::Environments{env}), ::testing::Not(HasSubstr(secret)));

  struct Change {
    const char* what;
    void (*apply)(domain::Environment&);
  };
  const Change changes[] = {
      {"id", [](domain::Environment& e) { e.ID = 13; }},
      {"user", [](domain::Environment& e) { e.User = "anonymous2"; }},
      {"flavor", [](domain::Environment& e) { e.Flavor = "jupyter/r"; }},
      {"allocation", [](domain::Environment& e) { e.Allocation = "small"; }},
      {"expiry", [](domain::Environment& e) { e.Expiry.nanos += 1; }},
      // Field boundaries count: moving a character from one field to the next is another record.
      {"boundary", [](domain::Environment& e) { e.User = "anonymousj"; e.Flavor = "upyter/scipy"; }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    domain::Environment other = env;
    c.apply(other);
    EXPECT_NE(secrets.Secret(other), secret);
  }
  EXPECT_NE(EnvironmentSecrets(KeyOf(2)).Secret(env), secret);
}

TEST(EnvironmentSecrets, GiveTheVariableAndTheRelaysAuthorization) {
  const EnvironmentSecrets secrets(KeyOf(7));
  const domain::Environment env = Record();
  EXPECT_EQ(secrets.Variable(env), "JUPYTER_TOKEN=" + secrets.Secret(env));
  auto authorization = secrets.Authorization(env);
  ASSERT_TRUE(authorization);
  EXPECT_EQ(*authorization, "token " + secrets.Secret(env));
  // Made once per environment: later requests share it.
  EXPECT_EQ(secrets.Authorization(env).get(), authorization.get());
  domain::Environment other = env;
  other.ID = 99;
  EXPECT_NE(*secrets.Authorization(other), *authorization);
}

TEST(Instance, IsDerivedFromTheStateFilesAbsolutePath) {
  testing::TempDir dir;
  const std::string a = DefaultInstance(dir.file("tessivar.db.json"));
  EXPECT_THAT(a, MatchesRegex("[0-9a-f]{12}"));
  EXPECT_EQ(DefaultInstance(dir.prefix() + "./tessivar.db.json"), a);
  EXPECT_NE(DefaultInstance(dir.file("other.db.json")), a);
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_EQ(DefaultInstance("tessivar.db.json"), a);
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace tessivar::secrets
