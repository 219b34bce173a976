#pragma once

#include <string_view>

#include "http/application.hpp"

namespace tessivar::web {

// The message cookie: one notice, shown once by the start page, which empties it.
inline constexpr std::string_view MessageCookie = "msg";

inline constexpr std::string_view NoticeParseError =
    "There was an error parsing the request to launch the environment. Please feel free to contact "
    "our support.";
inline constexpr std::string_view NoticeLocked = "The service is currently locked.";
inline constexpr std::string_view NoticeUnexpected =
    "Sorry, there was an unexpected error in the request to launch the environment. Please feel "
    "free to contact our support.";
inline constexpr std::string_view NoticePerUserLimit =
    "You've reached your maximum number of running environments.";
inline constexpr std::string_view NoticeCapacity =
    "We've reached our maximum capacity of running environments. Please try again later.";
inline constexpr std::string_view NoticeFatal =
    "The server encountered a fatal error launching the environment. Please contact our support.";
inline constexpr std::string_view NoticeAlreadyDeleted = "Environment already marked for deletion.";
// The state file cannot take changes: nothing was started or removed.
inline constexpr std::string_view NoticeStateUnwritable =
    "New environments cannot be launched right now because the service cannot save its state. "
    "Please try again later.";
inline constexpr std::string_view NoticeLaunchNotSaved =
    "The environment could not be saved, so it was not launched. Please try again later.";
inline constexpr std::string_view NoticeDeleteNotSaved =
    "The deletion could not be saved, so the environment keeps running. Please try again later.";
inline constexpr std::string_view NoticeNotRunning = "The environment isn't running.";
// Environments run under each user's own account, and this user has none here.
inline constexpr std::string_view NoticeNoAccount =
    "There is no account for you on the cluster, so no environment can be launched for you. Please contact "
    "our support.";
inline constexpr std::string_view NoticeKeptRunning = "The environment keeps running.";
inline constexpr std::string_view NoticeLongestLifetime =
    "The environment has reached its longest lifetime and cannot be kept running longer.";
inline constexpr std::string_view NoticeExtendNotSaved =
    "The new expiry could not be saved, so the environment keeps its old one. Please try again later.";

// The request field the start page's own "is it up yet" check sends through the relay, so that
// the check is not taken for use of the environment.
inline constexpr std::string_view ProbeHeader = "X-Portal-Probe";

// Adds the Set-Cookie field that leaves `notice` for the next start page; `path` "/" or none.
void SetNotice(http::Response& response, std::string_view notice, std::string_view path = {});
// Adds the Set-Cookie field that removes the notice once it has been shown.
void ClearNotice(http::Response& response);

}  // namespace tessivar::web
