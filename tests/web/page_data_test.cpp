#include "web/page_data.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include <ctemplate/template_dictionary.h>

#include "domain/catalogue.hpp"
#include "web/templates.hpp"

namespace tessivar::web {
namespace {

Timestamp At(std::int64_t seconds, std::int32_t nanos = 0) {
  Timestamp t;
  t.seconds = seconds;
  t.nanos = nanos;
  return t;
}

TEST(PageData, TimeLeftIsSaidInWholeMinutesRoundedDown) {
  const Timestamp now = At(1'700'000'000, 500'000'000);
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    std::string want;
  } cases[] = {
      {-60, 0, ""},                 // passed: the sweep has not come by yet
      {0, 500'000'000, ""},         // exactly now
      {0, 600'000'000, "less than 1 min"},
      {60, 400'000'000, "less than 1 min"},  // 59.9 s
      {60, 500'000'000, "1 min"},
      {54 * 60 + 59, 500'000'000, "54 min"},
      {3600, 500'000'000, "1 h"},
      {3900, 500'000'000, "1 h 5 min"},
      {86400, 500'000'000, "1 d"},
      {86400 + 3 * 3600 + 600, 500'000'000, "1 d 3 h"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TimeLeft(At(now.seconds + c.seconds, c.nanos), now), c.want) << c.seconds << "s " << c.nanos << "ns";
  }
}

// The default start page, rendered with the catalogues and two environments, one of them past
// its expiry.
TEST(PageData, TheDefaultStartPageShowsTimeLeftAndTheAllocationsResources) {
  auto set = TemplateSet::Load(std::string(TESSIVAR_SOURCE_DIR) + "/deploy/templates/");
  ASSERT_FALSE(set.err) << set.err.text();
  const Timestamp now = At(1'709'619'746);  // 2024-03-05T06:22:26Z
  IndexPage page;
  page.User = "anonymous";
  page.Flavors = &domain::Flavors();
  page.Allocations = &domain::Allocations();
  page.Environments = {{3, "anonymous", "jupyter/scipy", "running", At(now.seconds + 54 * 60 + 30), "small"},
                       {4, "anonymous", "jupyter/r", "expunged", At(now.seconds - 5), "tiny"}};
  std::string out;
  Error err = set.value->Execute("skeleton.tmpl", [&](ctemplate::TemplateDictionary& d) { FillIndexPage(d, page, now); }, out);
  ASSERT_FALSE(err) << err.text();

  EXPECT_NE(out.find(R"(<time datetime="2024-03-05T07:16:56Z" title="2024-03-05 07:16:56 +0000 UTC">expires in 54 min</time>)"),
            std::string::npos) << out;
  EXPECT_NE(out.find(R"(title="2024-03-05 06:22:21 +0000 UTC">expiring now</time>)"), std::string::npos);
  // Each allocation's numbers beside its choice, and on its radio button for the script.
  EXPECT_NE(out.find("<span class=\"resources\">2 CPUs, 8 GB memory</span>"), std::string::npos);
  EXPECT_NE(out.find("<span class=\"resources\">1.5 CPUs, 2 GB memory</span>"), std::string::npos);
  EXPECT_NE(out.find(R"(value="small" data-cpus="2" data-memory="8")"), std::string::npos);
  // A running environment shows as starting, its link inert until the page's script finds it up;
  // others show their status and no link.
  EXPECT_NE(out.find(R"(<span class="status status-starting">starting</span>)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(<a class="open" href="/_/3/" target="_blank" rel="noopener" aria-disabled="true">Open</a>)"),
            std::string::npos);
  EXPECT_NE(out.find(R"(<span class="status status-expunged">expunged</span>)"), std::string::npos);
  EXPECT_EQ(out.find("/_/4/"), std::string::npos);
  EXPECT_EQ(out.find("status-running"), std::string::npos);
}

}  // namespace
}  // namespace tessivar::web
