#include <gtest/gtest.h>

#include <string>

#include "secrets/tickets.hpp"

namespace tessivar::secrets {
namespace {

Key KeyOf(unsigned char fill) {
  Key k;
  k.bytes.fill(fill);
  return k;
}

constexpr std::int64_t kNow = 1'800'000'000;

TEST(Tickets, RedeemedOnceForItsEnvironmentAndUser) {
  Tickets tickets(KeyOf(7));
  const std::string t = tickets.Issue(12, "alice@example.org", "/_/12/tree?x=1", kNow);
  auto first = tickets.Redeem(t, 12, kNow + 5);
  ASSERT_FALSE(first.err) << first.err.text();
  EXPECT_EQ(first.value.id, 12);
  EXPECT_EQ(first.value.user, "alice@example.org");
  EXPECT_EQ(first.value.path, "/_/12/tree?x=1");
  // Every byte of a ticket is safe in a URL query without escaping.
  EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."),
            std::string::npos);

  auto again = tickets.Redeem(t, 12, kNow + 6);
  ASSERT_TRUE(again.err);
  EXPECT_EQ(again.err.text(), "ticket already used");
  // Two tickets for the same user and environment are two tickets.
  EXPECT_NE(tickets.Issue(12, "alice@example.org", "/_/12/", kNow), tickets.Issue(12, "alice@example.org", "/_/12/", kNow));
}

TEST(Tickets, RefusesExpiredForeignAndAlteredTickets) {
  Tickets tickets(KeyOf(7));
  Tickets other_portal(KeyOf(8));
  const std::string good = tickets.Issue(12, "alice", "/_/12/", kNow);
  // The same ticket for user "mallory", re-signed with nothing: only the user field changed.
  std::string other_user = good;
  other_user.replace(other_user.find(".YWxpY2U."), 9, ".bWFsbG9yeQ.");
  ASSERT_NE(other_user, good);
  std::string other_id = good;
  other_id.replace(0, 5, "v1.13");
  struct Case {
    const char* what;
    std::string ticket;
    std::int64_t id;
    std::int64_t now;
    const char* err;
  };
  const Case cases[] = {
      {"expired", good, 12, kNow + 31, "ticket expired"},
      {"for another environment", good, 13, kNow, "ticket is for another environment"},
      {"its environment altered", other_id, 13, kNow, "ticket signature does not verify"},
      {"its user altered", other_user, 12, kNow, "ticket signature does not verify"},
      {"another portal's", other_portal.Issue(12, "alice", "/_/12/", kNow), 12, kNow, "ticket signature does not verify"},
      {"cut short", good.substr(0, good.size() - 3), 12, kNow, "ticket signature does not verify"},
      {"no ticket", "", 12, kNow, "malformed ticket"},
      {"garbage", "v1.12.x", 12, kNow, "ticket signature does not verify"},
  };
  for (const Case& c : cases) {
    auto r = tickets.Redeem(c.ticket, c.id, c.now);
    ASSERT_TRUE(r.err) << c.what;
    EXPECT_EQ(r.err.text(), c.err) << c.what;
  }
  // None of the refusals used the good ticket up; at its last valid second it is still good.
  auto last = tickets.Redeem(good, 12, kNow + 30);
  EXPECT_FALSE(last.err) << last.err.text();
}

}  // namespace
}  // namespace tessivar::secrets
