#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tessivar::manager::slurm {

// A local account that jobs run under.
struct Account {
  std::string name;
  std::string home;  // the job's working directory, where its output file lands
};

// Signed-in user -> account name, from the file of -slurm-user-map.
using UserMap = std::map<std::string, std::string, std::less<>>;

// The file's text: one "USER ACCOUNT" a line (separated by blanks or tabs); empty lines and lines
// starting with "#" are passed over. A line with another number of words, or an account name
// that is not a plain account name, is an error naming its line.
Result<UserMap> ParseUserMap(std::string_view text);

// A name that can only be an account name for sudo and getpwnam: letters, digits, ".", "_" and
// "-", not starting with "-" (an option) and at most 32 characters.
bool IsAccountName(std::string_view name);

// The account name for a signed-in user: the map's entry, else the part of the name before "@".
std::string AccountName(std::string_view user, const UserMap& map);

// Which local account a signed-in user's jobs run under.
class Accounts {
 public:
  virtual ~Accounts() = default;
  // Nothing when the user has no account here, or only root's or the portal's own.
  virtual std::optional<Account> For(std::string_view user) = 0;
};

// Accounts of this host (getpwnam), named through `map`.
std::unique_ptr<Accounts> NewSystemAccounts(UserMap map);

// The name of the account the portal runs as.
std::string PortalAccountName();

}  // namespace tessivar::manager::slurm
