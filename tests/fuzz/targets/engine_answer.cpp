// The Docker daemon's JSON answers (container list, creation, inspection, system information) as a
// broken, hostile or newer daemon may send them: each decoder gives a value or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "manager/engine/container_api.hpp"

using namespace tessivar::manager::engine;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  (void)ParseContainerList(json);
  (void)ParseCreated(json);
  (void)ParseContainerInspect(json);
  (void)ParseSystemInfo(json);
  return 0;
}
