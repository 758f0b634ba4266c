#pragma once

#include <string>

namespace vell::DefaultApplication {

// Hands a URL to the desktop's default application for its scheme (GIO: the user's mimeapps.list
// and the installed .desktop entries), the URL as one argument. False when no application takes
// it or it cannot be started. Main thread: the launch is synchronous but short.
bool open(const std::string& url);

} // namespace vell::DefaultApplication
