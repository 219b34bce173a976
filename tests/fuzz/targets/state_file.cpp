// The state file reader: any bytes on disk give either a list or an error, and a list that was
// read is written back in a form that reads as the same list (a restart never loses a record).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "domain/environment.hpp"

using namespace tessivar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = domain::NewEnvironments(text);
  if (first.err) return 0;
  const std::string written = domain::ToJSON(first.value);
  auto second = domain::NewEnvironments(written);
  FUZZ_CHECK(!second.err);
  FUZZ_CHECK(second.value.size() == first.value.size());
  FUZZ_CHECK(domain::ToJSON(second.value) == written);
  return 0;
}
