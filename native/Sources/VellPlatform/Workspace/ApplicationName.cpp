#include "Workspace/ApplicationName.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace vell {

std::optional<std::string> applicationNameOfAppId(const std::optional<std::string>& appId) {
    if (!appId || appId->empty()) return std::nullopt;
    std::string lower = *appId;
    for (char& c : lower)
        c = g_ascii_tolower(c);
    for (const std::string& name : {*appId, lower}) {
        if (name.find('/') != std::string::npos) break;
        GDesktopAppInfo* entry = g_desktop_app_info_new((name + ".desktop").c_str());
        if (entry == nullptr) continue;
        const char* shown = g_app_info_get_name(G_APP_INFO(entry));
        std::optional<std::string> result;
        if (shown != nullptr && shown[0] != '\0') result = shown;
        g_object_unref(entry);
        if (result) return result;
    }
    return appId;
}

} // namespace vell
