#pragma once

#include "Base/VellError.hpp"

#include <filesystem>
#include <string>

namespace vell {

// A program the desktop session starts when the user logs in: a desktop entry in
// "$XDG_CONFIG_HOME/autostart" whose Exec line runs one executable without arguments.
class XdgAutostartEntry {
  public:
    // `identifier` names the entry file ("<identifier>.desktop"); `name` is what session
    // settings show for it.
    XdgAutostartEntry(std::string identifier, std::string name, std::filesystem::path autostartFolder);

    // "$XDG_CONFIG_HOME/autostart" (default "~/.config/autostart"), computed from the environment.
    static std::filesystem::path standardFolder();

    std::filesystem::path file() const;

    // True when the file is a desktop entry that the session will start: not marked
    // Hidden=true and not switched off with X-GNOME-Autostart-enabled=false. A missing or
    // unreadable file is not enabled.
    bool isEnabled() const;

    // Writes (atomically, replacing any entry of the same name) an entry that starts
    // `executable`. Throws FileError when the folder or file cannot be written, or EILSEQ for a
    // path that is not UTF-8 (desktop entries are UTF-8 text).
    void install(const std::filesystem::path& executable) const;

    // Removes the entry; a missing entry is fine. Throws FileError when it cannot be removed.
    void remove() const;

    // The Exec value that runs exactly `executable`: the path in double quotes with '"', '`',
    // '$' and '\' escaped by a backslash and '%' doubled, so no character of a folder name can
    // add an argument or a field code. A path that holds a '%' is handed to the shell, which runs
    // it (`/bin/sh -c 'exec "$0"' <path>`): launchers look for the program before they expand
    // "%%", so they would find none.
    static std::string execValue(const std::string& executable);

    static constexpr const char* shellLauncher = "/bin/sh";

  private:
    std::string identifier_;
    std::string name_;
    std::filesystem::path folder_;
};

} // namespace vell
