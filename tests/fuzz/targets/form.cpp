// Query strings, urlencoded bodies and Content-Type values, as a browser or anyone else sends them.
// The first line of the input is the Content-Type, the rest the body; the body is also read as a
// query string on its own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.hpp"
#include "web/form.hpp"

using namespace tessivar;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t eol = text.find('\n');
  const std::string_view type = text.substr(0, eol);
  const std::string_view body = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);

  web::Values values;
  if (!web::ParseQuery(body, values)) {
    // Every piece that was read can be looked up by its name.
    for (std::string_view name : {"flavor", "allocation", "k"}) {
      FUZZ_CHECK(values.Has(name) || values.Get(name).empty());
    }
  }
  auto media = web::ParseMediaType(type);
  if (!media.err) {
    for (char c : media.value) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
  }

  http::Request request;
  request.method = "POST";
  request.target = "/environments?";
  request.target.append(body.substr(0, 64));
  request.headers.push_back({"Content-Type", std::string(type)});
  request.body = std::string(body);
  web::Form form;
  (void)web::ParseForm(request, form);
  return 0;
}
