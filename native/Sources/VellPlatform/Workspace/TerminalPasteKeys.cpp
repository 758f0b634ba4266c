#include "Workspace/TerminalPasteKeys.hpp"

#include <gio/gdesktopappinfo.h>

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace vell {

namespace {

using Kind = TerminalPasteKeys::Kind;

// WM_CLASS instances and classes, Wayland app ids and desktop entry ids, in lower case.
constexpr std::array<std::pair<std::string_view, Kind>, 41> knownTerminals{{
    // xterm binds Shift+Insert to insert-selection(PRIMARY, CUT_BUFFER0) and nothing to
    // Control+Shift+V; rxvt-unicode pastes PRIMARY with Shift+Insert as well (its Control+Alt+V
    // pastes the clipboard, but only with its selection extension loaded).
    {"xterm", Kind::shiftInsert},
    {"uxterm", Kind::shiftInsert},
    {"urxvt", Kind::shiftInsert},
    {"rxvt-unicode", Kind::shiftInsert},
    // VTE terminals.
    {"gnome-terminal", Kind::controlShiftV},
    {"gnome-terminal-server", Kind::controlShiftV},
    {"org.gnome.terminal", Kind::controlShiftV},
    {"kgx", Kind::controlShiftV},
    {"org.gnome.console", Kind::controlShiftV},
    {"ptyxis", Kind::controlShiftV},
    {"org.gnome.ptyxis", Kind::controlShiftV},
    {"xfce4-terminal", Kind::controlShiftV},
    {"org.xfce.terminal", Kind::controlShiftV},
    {"tilix", Kind::controlShiftV},
    {"com.gexperts.tilix", Kind::controlShiftV},
    {"terminator", Kind::controlShiftV},
    {"mate-terminal", Kind::controlShiftV},
    {"lxterminal", Kind::controlShiftV},
    {"guake", Kind::controlShiftV},
    {"tilda", Kind::controlShiftV},
    {"sakura", Kind::controlShiftV},
    {"blackbox", Kind::controlShiftV},
    {"com.raggesilver.blackbox", Kind::controlShiftV},
    // Qt terminals.
    {"konsole", Kind::controlShiftV},
    {"org.kde.konsole", Kind::controlShiftV},
    {"yakuake", Kind::controlShiftV},
    {"org.kde.yakuake", Kind::controlShiftV},
    {"qterminal", Kind::controlShiftV},
    // Terminals of their own.
    {"kitty", Kind::controlShiftV},
    {"alacritty", Kind::controlShiftV},
    {"org.alacritty.alacritty", Kind::controlShiftV},
    {"foot", Kind::controlShiftV},
    {"footclient", Kind::controlShiftV},
    {"org.codeberg.dnkl.foot", Kind::controlShiftV},
    {"org.codeberg.dnkl.footclient", Kind::controlShiftV},
    {"wezterm", Kind::controlShiftV},
    {"org.wezfurlong.wezterm", Kind::controlShiftV},
    {"st", Kind::controlShiftV},
    {"st-256color", Kind::controlShiftV},
    // GUI editors (GTK and Lucid Emacs, pgtk Emacs's app id; gvim and its desktop entry). Emacs or
    // Vim in a terminal is the terminal's window, and pastes through it.
    {"emacs", Kind::yankShiftInsert},
    {"gvim", Kind::vimShiftInsert},
}};

std::string lowercased(std::string_view text) {
    std::string result(text);
    for (char& c : result)
        c = g_ascii_tolower(c);
    return result;
}

std::optional<Kind> known(std::string_view name) {
    const std::string lower = lowercased(name);
    for (const auto& [terminal, kind] : knownTerminals)
        if (terminal == lower) return kind;
    return std::nullopt;
}

std::string entryId(GAppInfo* entry) {
    std::string_view id = g_app_info_get_id(entry) != nullptr ? g_app_info_get_id(entry) : "";
    constexpr std::string_view suffix = ".desktop";
    if (id.size() > suffix.size() && id.substr(id.size() - suffix.size()) == suffix)
        id.remove_suffix(suffix.size());
    return std::string(id);
}

bool listsTerminalEmulator(GDesktopAppInfo* entry) {
    const char* categories = g_desktop_app_info_get_categories(entry);
    if (categories == nullptr) return false;
    gchar** each = g_strsplit(categories, ";", -1);
    bool found = false;
    for (gchar** category = each; *category != nullptr && !found; ++category)
        found = g_strcmp0(*category, "TerminalEmulator") == 0;
    g_strfreev(each);
    return found;
}

// The desktop entry of the window: StartupWMClass first, then the entry's id; a new reference or
// nullptr.
GDesktopAppInfo* entryOf(const std::vector<std::string>& names) {
    GList* entries = g_app_info_get_all();
    GDesktopAppInfo* found = nullptr;
    for (GList* item = entries; item != nullptr && found == nullptr; item = item->next) {
        if (!G_IS_DESKTOP_APP_INFO(item->data)) continue;
        const char* wmClass = g_desktop_app_info_get_startup_wm_class(G_DESKTOP_APP_INFO(item->data));
        for (const std::string& name : names)
            if (wmClass != nullptr && name == wmClass) found = G_DESKTOP_APP_INFO(item->data);
    }
    for (GList* item = entries; item != nullptr && found == nullptr; item = item->next) {
        if (!G_IS_DESKTOP_APP_INFO(item->data)) continue;
        const std::string id = entryId(G_APP_INFO(item->data));
        for (const std::string& name : names)
            if (!id.empty() && g_ascii_strcasecmp(id.c_str(), name.c_str()) == 0)
                found = G_DESKTOP_APP_INFO(item->data);
    }
    if (found != nullptr) g_object_ref(found);
    g_list_free_full(entries, g_object_unref);
    return found;
}

} // namespace

TerminalPasteKeys::Kind TerminalPasteKeys::of(const std::vector<std::string>& names) {
    for (const std::string& name : names)
        if (const auto kind = known(name)) return *kind;
    GDesktopAppInfo* entry = entryOf(names);
    if (entry == nullptr) return Kind::notTerminal;
    // A terminal known by its entry's id where the window names it otherwise.
    std::optional<Kind> kind = known(entryId(G_APP_INFO(entry)));
    if (!kind) kind = listsTerminalEmulator(entry) ? Kind::unknownTerminal : Kind::notTerminal;
    g_object_unref(entry);
    return *kind;
}

TerminalPasteKeys::Kind TerminalPasteKeys::of(const RunningApplication& application) {
    std::vector<std::string> names;
    for (const auto& name : {application.bundleIdentifier(), application.localizedName()})
        if (name && !name->empty()) names.push_back(*name);
    if (names.empty()) return Kind::notTerminal;
    return of(names);
}

} // namespace vell
