/*
 * Turns the command line into settings and passes them to app::Run, answering help, version and
 * refused input itself. The parse outcome is acted on first, then the version request, then the
 * capacity check. The log level is set last, just before Run, so start-up messages already obey
 * it. Help and version return 0, refused input 2.
 */
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string_view>
#include <vector>

#include "app/options.hpp"
#include "app/startup.hpp"
#include "domain/catalogue.hpp"
#include "process/build_stamps.hpp"
#include "process/flags.hpp"
#include "support/log.hpp"

int main(int argc, char** argv) {
  using namespace tessivar;
  process::TESSIVAR_UPTIME.store(static_cast<std::int64_t>(std::time(nullptr)));
  // The catalogues exist before the command line is read.
  domain::Allocations();
  domain::Flavors();

  std::vector<std::string_view> args(argv + 1, argv + argc);
  const std::string_view program = argc > 0 ? std::string_view(argv[0]) : "tessivar";
  app::ParsedCommandLine parsed = app::ParseCommandLine(args);
  switch (parsed.outcome) {
    case app::ParsedCommandLine::Outcome::Help:
      std::fputs(app::Usage(program).c_str(), stderr);
      return 0;
    case app::ParsedCommandLine::Outcome::Invalid:
      std::fprintf(stderr, "%s\n%s", parsed.error.c_str(), app::Usage(program).c_str());
      return 2;
    case app::ParsedCommandLine::Outcome::Run:
      break;
  }
  const app::Options& options = parsed.options;
  // Tested before the capacity check, so "-version -capacity=-1" still prints the version and
  // returns 0.
  if (options.version) {
    // The precision of %.*s must be an int and bounds the read, so the text needs no terminating
    // zero.
    std::printf("tessivar %.*s\nrev %.*s\nbuilt %.*s\n", static_cast<int>(process::TESSIVAR_VERSION.size()),
                process::TESSIVAR_VERSION.data(), static_cast<int>(process::TESSIVAR_REV.size()),
                process::TESSIVAR_REV.data(), static_cast<int>(process::TESSIVAR_BUILT.size()),
                process::TESSIVAR_BUILT.data());
    return 0;
  }
  // The queue's room is the capacity: a negative one cannot exist, so it is refused here.
  if (options.capacity < 0) {
    std::fprintf(stderr, "invalid value \"%lld\" for flag -capacity: must be 0 or more\n%s",
                 static_cast<long long>(options.capacity), app::Usage(program).c_str());
    return 2;
  }
  log::SetThreshold(options.verbose ? log::Level::Debug : log::Level::Info);
  return app::Run(options);
}
