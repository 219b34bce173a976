/*
 * Loads template sets from small files in a temporary directory and checks what they render, or
 * which error comes back. WriteSet lays down a set that loads, and the failing cases then spoil or
 * remove one file of it, so the error can be pinned to that file. The deployment's own templates
 * are loaded as well, from the source tree.
 */
#include "web/templates.hpp"

#include <gtest/gtest.h>

#include <ctemplate/template_dictionary.h>

#include "auth/whitelist/whitelist.hpp"
#include "queue/fifo.hpp"
#include "testing/fake_manager.hpp"
#include "testing/fake_repository.hpp"
#include "testing/temp_dir.hpp"
#include "web/server.hpp"

namespace tessivar::web {
namespace {

// The skeleton pulls in index.tmpl, and both use User, which lets one test see a value cross the
// include. Should loading come to need another file, it has to be added here too.
void WriteSet(const testing::TempDir& dir) {
  dir.Write("templates/index.tmpl", "<p>{{User}}</p>");
  dir.Write("templates/metrics.tmpl", "{{#Metrics}}{{Name}} {{Value}}\n{{/Metrics}}");
  dir.Write("templates/metrics.html.tmpl", "<table></table>");
  dir.Write("templates/skeleton.tmpl", "<html>{{>index}}<a title=\"{{User}}\">x</a></html>");
}

TEST(Templates, AWholeSetLoadsAndIncludesShareThePageData) {
  testing::TempDir dir;
  WriteSet(dir);
  auto set = TemplateSet::Load(dir.prefix() + "templates/");
  ASSERT_FALSE(set.err) << set.err.text();
  std::string out;
  // User is set once, on the page's dictionary, and must reach the included file as well. Its
  // value starts with a quote and a bracket, which unescaped would close the title attribute and
  // the tag.
  Error err = set.value->Execute("skeleton.tmpl", [](ctemplate::TemplateDictionary& d) {
    d.SetValue("User", "\"><script>x</script>");
  }, out);
  EXPECT_FALSE(err);
  EXPECT_EQ(out,
            "<html><p>&quot;&gt;&lt;script&gt;x&lt;/script&gt;</p>"
            "<a title=\"&quot;&gt;&lt;script&gt;x&lt;/script&gt;\">x</a></html>");
  EXPECT_TRUE(set.value->Execute("nope.tmpl", [](ctemplate::TemplateDictionary&) {}, out));
}

TEST(Templates, ASetThatCannotLoadNamesTheFile) {
  struct Case {
    std::string file;     // written wrong, or left away when content is empty
    std::string content;
  } cases[] = {
      {"skeleton.tmpl", ""},
      {"metrics.tmpl", "{{#Metrics}}never closed"},
      {"index.tmpl", "{{BAD NAME}}"},
      // A template cannot switch the escaping off or to another context by stating its own pragma.
      {"metrics.html.tmpl", "{{%AUTOESCAPE context=\"JAVASCRIPT\"}}{{X}}"},
  };
  // Every case gets a new directory with the full set, so damage from one case can't cause the
  // error expected in the next.
  for (const auto& c : cases) {
    testing::TempDir dir;
    WriteSet(dir);
    if (c.content.empty()) {
      std::filesystem::remove(dir.path() / "templates" / c.file);
    } else {
      dir.Write("templates/" + c.file, c.content);
    }
    auto set = TemplateSet::Load(dir.prefix() + "templates/");
    ASSERT_TRUE(set.err) << c.file;
    EXPECT_NE(set.err.text().find(dir.prefix() + "templates/" + c.file), std::string::npos) << set.err.text();
  }
}

TEST(Templates, TheDefaultDeploymentDataLoads) {
  auto set = TemplateSet::Load(std::string(TESSIVAR_SOURCE_DIR) + "/deploy/templates/");
  EXPECT_FALSE(set.err) << set.err.text();
}

TEST(TemplatesDeathTest, NewServerEndsStartUpWithStatus2WhenTheSetDoesNotLoad) {
  testing::TempDir dir;
  WriteSet(dir);
  std::filesystem::remove(dir.path() / "templates/skeleton.tmpl");
  fakes::FakeRepository repo;
  fakes::FakeManager manager;
  auth::whitelist::Whitelist whitelist({"anonymous"});
  queue::FIFO<domain::Environment> requests(5);
  // EXPECT_EXIT runs the call in a child process, so the exit with status 2 doesn't end the test
  // run. The last argument is a pattern matched against the child's stderr.
  EXPECT_EXIT(NewServer({}, whitelist, repo, manager, requests, dir.prefix()), ::testing::ExitedWithCode(2),
              "templates/skeleton.tmpl");
}

}  // namespace
}  // namespace tessivar::web
