#pragma once

#include "Base/VellError.hpp"

#include <filesystem>
#include <string>

namespace vell {

// A program the desktop session starts when the user logs in: a desktop entry in
// "$XDG_CONFIG_HOME/autostart" whose Exec line runs one executable without arguments. Sessions
// start it through GLib or through systemd's autostart generator: the entry is written so that
// both run the same program.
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
    // `executable`. A path that not every launcher takes as written (see `namesAsWritten`) is
    // started through `launcher()`, a symbolic link to it written first. Throws FileError when
    // the folders or files cannot be written, EILSEQ for a path that is not UTF-8 (desktop
    // entries are UTF-8 text), or EINVAL when the launcher's own path is not plain either.
    void install(const std::filesystem::path& executable) const;

    // Removes the entry and its launcher; missing ones are fine. Throws FileError when one
    // cannot be removed.
    void remove() const;

    // "<identifier>/launch-at-login" beside the autostart folder (so in "$XDG_CONFIG_HOME").
    std::filesystem::path launcher() const;

    // True when GLib, systemd's autostart generator and systemd's unit parser all run `path`
    // exactly as written in an Exec value: letters, digits, characters beyond ASCII and
    // " /._-+,:@~". Others are lost on the way: the generator keeps '\', '$' and '`' escaped in
    // the unit, systemd refuses quotes and control characters in a program's name, and GLib looks
    // the program up before it turns "%%" back into "%".
    static bool namesAsWritten(const std::string& path);

    // The Exec value that runs exactly `program`: the path in double quotes with '"', '`', '$'
    // and '\' escaped by a backslash and '%' doubled, so no character of a folder name can add
    // an argument or a field code.
    static std::string execValue(const std::string& program);

  private:
    void removeLauncher() const;

    std::string identifier_;
    std::string name_;
    std::filesystem::path folder_;
};

} // namespace vell
