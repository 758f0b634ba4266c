#include "Workspace/DefaultApplication.hpp"

#include <gio/gio.h>

namespace vell::DefaultApplication {

bool open(const std::string& url) {
    GError* error = nullptr;
    const bool launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
    if (error) g_error_free(error);
    return launched;
}

} // namespace vell::DefaultApplication
