#pragma once

#include <optional>
#include <string>

namespace vell {

// The name the user knows an application by, from the app id its Wayland window gives: the name of
// the desktop entry named after the app id (as given, then in lower case), else the app id; none
// without one. Never a window's title, which names the user's document. Reads desktop entries
// through GIO: main thread.
std::optional<std::string> applicationNameOfAppId(const std::optional<std::string>& appId);

} // namespace vell
