#pragma once

#include <optional>
#include <string_view>

#include <sys/types.h>

namespace vell {

// Field `number` of a /proc/<pid>/stat line, as proc(5) counts them, from the state (3) on. The
// command name before them, in parentheses, may itself hold spaces and parentheses: the fields
// follow the last ')'. None when the line is not one.
std::optional<unsigned long long> procStatField(std::string_view statLine, int number);

// When `pid` started, in seconds of CLOCK_BOOTTIME (the clock /proc's start times count on, to
// the kernel's clock tick); none when it has ended.
std::optional<double> processStartTime(pid_t pid);

// The parent of `pid`; none when it has ended.
std::optional<pid_t> parentProcess(pid_t pid);

} // namespace vell
