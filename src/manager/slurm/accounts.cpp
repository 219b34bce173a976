/*
 * Decides which local account a signed-in user's jobs run under. ParseUserMap reads the
 * administrator's map, AccountName applies it or falls back to the user's own name, and
 * SystemAccounts checks the outcome against the system's account database. A refusal at any of
 * these checks shows as an empty optional.
 */
#include "manager/slurm/accounts.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace tessivar::manager::slurm {
namespace {

// Runs of separators yield no empty words. The views point into `line`, so its text must outlive
// them.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    at = line.find_first_not_of(" \t\r", at);
    if (at == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t\r", at), line.size());
    words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

class SystemAccounts final : public Accounts {
 public:
  explicit SystemAccounts(UserMap map) : map_(std::move(map)) {}

  std::optional<Account> For(std::string_view user) override {
    const std::string name = AccountName(user, map_);
    // Checked before the lookup, because a name taken from the user rather than the map has passed
    // no check yet.
    if (!IsAccountName(name)) return std::nullopt;
    struct passwd entry {};
    struct passwd* found = nullptr;
    // The strings in `entry` point into this buffer, so name and home are copied into the Account
    // before it goes.
    std::vector<char> buffer(16384);
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
      return std::nullopt;
    }
    // A job under root's or the portal's own account could read the portal's keys.
    if (found->pw_uid == 0 || found->pw_uid == geteuid()) return std::nullopt;
    return Account{name, found->pw_dir ? found->pw_dir : "/"};
  }

 private:
  UserMap map_;
};

}  // namespace

bool IsAccountName(std::string_view name) {
  if (name.empty() || name.size() > 32 || name.front() == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<UserMap> ParseUserMap(std::string_view text) {
  UserMap map;
  int number = 0;
  while (!text.empty()) {
    // Counted before blank and comment lines are skipped, so the error names the line an editor
    // shows.
    ++number;
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto words = Words(line);
    if (words.empty() || words.front().starts_with('#')) continue;
    if (words.size() != 2 || !IsAccountName(words[1])) {
      return {{}, Error("line " + std::to_string(number) + ": want \"USER ACCOUNT\" with a plain account name")};
    }
    // A later line for the same user replaces the earlier one.
    map.insert_or_assign(std::string(words[0]), std::string(words[1]));
  }
  return {std::move(map), {}};
}

std::string AccountName(std::string_view user, const UserMap& map) {
  // The map is searched with the full name, "@" part included. Without an entry "ann@lab" becomes
  // "ann", and a name without "@" stays whole.
  if (auto found = map.find(user); found != map.end()) return found->second;
  return std::string(user.substr(0, user.find('@')));
}

std::unique_ptr<Accounts> NewSystemAccounts(UserMap map) { return std::make_unique<SystemAccounts>(std::move(map)); }

std::string PortalAccountName() {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    // An account without a database entry goes by its numeric user ID.
    return std::to_string(geteuid());
  }
  return found->pw_name;
}

}  // namespace tessivar::manager::slurm
