/*
 * Runs a piece of JavaScript inside one particular KWin process and unloads it when the object is
 * destroyed. trust() has to succeed before run(), because it stores the unique bus name to which
 * the scripting calls are addressed. run() writes the text to a temporary file, has KWin load and
 * start it, then deletes the file. A filled name_ means a script is loaded, and the destructor
 * goes by it.
 */
#include "FocusedWindow/KWinScript.hpp"

#include <gio/gio.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace vell {

namespace {

constexpr char kBus[] = "org.freedesktop.DBus";
constexpr char kFile[] = "script.js";

} // namespace

// Takes its own references to the bus and the cancellable, so the caller may drop its own first;
// the cancellable may be null.
KWinScript::KWinScript(GDBusConnection* bus, GCancellable* cancellable)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      cancellable_(cancellable ? G_CANCELLABLE(g_object_ref(cancellable)) : nullptr) {}

KWinScript::~KWinScript() {
    if (!name_.empty() && !kwin_.empty()) {
        // Not cancellable: the script must not outlive its user in KWin.
        GCancellable* fresh = g_cancellable_new();
        // KWinFocus has already cancelled the shared cancellable by the time it destroys the
        // script, so a call using that one would fail at once.
        GVariant* reply = call(kwin_.c_str(), "/Scripting", "org.kde.kwin.Scripting", "unloadScript",
                               g_variant_new("(s)", name_.c_str()), "(b)", fresh);
        if (reply != nullptr) g_variant_unref(reply);
        g_object_unref(fresh);
    }
    removeFile();
    if (cancellable_ != nullptr) g_object_unref(cancellable_);
    g_object_unref(bus_);
}

// Blocks for up to callMilliseconds. Null stands for an error, a timeout or a reply of another
// type; any other reply belongs to the caller. The no-auto-start flag keeps a mere question from
// launching a service.
GVariant* KWinScript::call(const char* destination, const char* path, const char* interface, const char* method,
                           GVariant* parameters, const char* replyType, GCancellable* cancellable) {
    return g_dbus_connection_call_sync(bus_, destination, path, interface, method, parameters,
                                       G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NO_AUTO_START, callMilliseconds,
                                       cancellable, nullptr);
}

bool KWinScript::trust(pid_t compositor) {
    // Cleared first, so a failed check leaves no name from an earlier success.
    kwin_.clear();
    if (compositor <= 0) return false;
    GVariant* reply = call(kBus, "/org/freedesktop/DBus", kBus, "GetNameOwner", g_variant_new("(s)", "org.kde.KWin"),
                           "(s)", cancellable_);
    if (reply == nullptr) return false;
    const gchar* unique = nullptr;
    g_variant_get(reply, "(&s)", &unique);
    // Copied before the unref, because `unique` points into the reply.
    const std::string owner = unique;
    g_variant_unref(reply);
    // Asked by the unique name: a later owner of org.kde.KWin is never the one given the script.
    reply = call(kBus, "/org/freedesktop/DBus", kBus, "GetConnectionUnixProcessID", g_variant_new("(s)", owner.c_str()),
                 "(u)", cancellable_);
    if (reply == nullptr) return false;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    if (pid == 0 || static_cast<pid_t>(pid) != compositor) return false;
    kwin_ = owner;
    return true;
}

bool KWinScript::write(const std::string& text) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') return false;
    std::string folder = std::string(runtime) + "/vell-kwin-script-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) return false; // 0700
    // Remembered as soon as the folder exists, so removeFile() can clean up even if a later step
    // fails. mkdtemp() has replaced the X's in place.
    folder_ = folder;
    const std::string file = folder_ + "/" + kFile;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        done += static_cast<std::size_t>(written);
    }
    // close() comes first so that it runs even after a partial write, which the length comparison
    // then reports.
    return ::close(fd) == 0 && done == text.size();
}

// The file goes before the folder because rmdir() takes only empty ones. Clearing folder_ makes a
// second call do nothing.
void KWinScript::removeFile() {
    if (folder_.empty()) return;
    ::unlink((folder_ + "/" + kFile).c_str());
    ::rmdir(folder_.c_str());
    folder_.clear();
}

bool KWinScript::run(const std::string& name, const std::string& text) {
    // One object loads at most one script: once name_ is set, a further run is refused before
    // anything is written.
    if (kwin_.empty() || !name_.empty() || !write(text)) {
        removeFile();
        return false;
    }
    const std::string file = folder_ + "/" + kFile;
    GVariant* reply = call(kwin_.c_str(), "/Scripting", "org.kde.kwin.Scripting", "loadScript",
                           g_variant_new("(ss)", file.c_str(), name.c_str()), "(i)", cancellable_);
    gint32 id = -1;
    if (reply != nullptr) {
        g_variant_get(reply, "(i)", &id);
        g_variant_unref(reply);
    }
    // A failed call leaves id at -1, so it is handled like a negative id in a reply.
    if (id < 0) {
        removeFile();
        return false;
    }
    // Set before the script is started, so the destructor unloads it even if no run call succeeds.
    name_ = name;
    // Plasma 6 serves a loaded script at /Scripting/Script<id>, 5.27 at /<id>.
    bool ran = false;
    // For id 3 this tries /Scripting/Script3 and then /3, stopping at the first path that answers.
    for (const std::string& path : {"/Scripting/Script" + std::to_string(id), "/" + std::to_string(id)}) {
        reply = call(kwin_.c_str(), path.c_str(), "org.kde.kwin.Script", "run", nullptr, "()", cancellable_);
        if (reply == nullptr) continue;
        g_variant_unref(reply);
        ran = true;
        break;
    }
    // KWin answers the run once it has read the file; it never reads it again.
    removeFile();
    return ran;
}

} // namespace vell
