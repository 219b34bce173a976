/*
 * Writes an environment as one line of text, its fields in a fixed order inside braces, and a list
 * as such texts inside brackets. Both ToText forms go through AppendText, which adds to the
 * caller's string and keeps what it already holds.
 */
#include <charconv>

#include "domain/environment.hpp"

namespace tessivar::domain {

void AppendText(std::string& out, const Environment& env) {
  // A 64-bit decimal takes at most 20 characters, sign included, so it fits.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, env.ID);
  (void)ec;
  out.push_back('{');
  out.append(digits, end);
  out.push_back(' ');
  out.append(env.User);
  out.push_back(' ');
  out.append(env.Flavor);
  out.push_back(' ');
  out.append(env.Status.Text());
  out.push_back(' ');
  tessivar::AppendText(out, env.Expiry);
  out.push_back(' ');
  out.append(env.Allocation);
  out.push_back('}');
}

std::string ToText(const Environment& env) {
  std::string out;
  AppendText(out, env);
  return out;
}

std::string ToText(const Environments& envs) {
  std::string out = "[";
  bool first = true;
  for (const Environment& env : envs) {
    if (!first) out.push_back(' ');
    first = false;
    AppendText(out, env);
  }
  out.push_back(']');
  return out;
}

}  // namespace tessivar::domain
