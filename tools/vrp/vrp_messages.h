// The vrp tool's exit statuses and its one form of message, shared by all
// of its commands: every message goes to standard error as "vrp: ...".
#pragma once

#include <string>

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // a bad package or a failed step
constexpr int kExitUsage = 2;

// "vrp: <what>: <message>"; returns kExitFailed.
int failure(const std::string& what, const std::string& message);
// failure() with errno's text as the message.
int systemFailure(const std::string& what);
