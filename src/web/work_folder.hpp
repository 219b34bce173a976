#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "service/metrics.hpp"

namespace tessivar::work {
class Folders;
}

namespace tessivar::web {

inline constexpr std::string_view NoticeWorkDeleted = "Your files were deleted.";
inline constexpr std::string_view NoticeWorkBusy =
    "Your files cannot be deleted while one of your environments is active. Delete your environments "
    "first.";
inline constexpr std::string_view NoticeWorkNotConfirmed =
    "Your files were not deleted: please tick the box to confirm.";
inline constexpr std::string_view NoticeWorkFailed =
    "Some of your files could not be deleted. Please try again or contact our support.";

// A size as people read it, in units of 1000: "0 B", "812 B", "4.1 kB", "12.3 MB", "1.2 GB".
std::string BytesText(std::uint64_t bytes);

// Adds the space the work folders take together, once it has been measured (nothing before).
void AppendWorkMetric(service::Metrics& metrics, work::Folders* folders);

}  // namespace tessivar::web
