/*
 * Sends a paste key combination through the desktop's RemoteDesktop portal, over one session
 * shared by the process. prepare() makes or reuses that session and sets off a chain of
 * asynchronous requests, CreateSession, SelectDevices and Start, each sent from the answer to the
 * one before. The session is ready only once Start grants a keyboard, and until then create()
 * returns nothing, so prepare() has to come first and its answers be waited for. A token kept in a
 * file carries the user's consent from one run to the next. A keystroke then posts its key events
 * one blocking call at a time, and a failed call makes the session unready until prepare() starts
 * it again.
 */
#include "VellPlatform/Portal/RemoteDesktopPaste.hpp"

#include "VellPlatform/Portal/DesktopPortal.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vell {

namespace {

constexpr const char* remoteDesktopInterface = "org.freedesktop.portal.RemoteDesktop";
// A bit in the portal's device mask: asked for in SelectDevices, and tested in the mask that Start
// answers with.
constexpr std::uint32_t keyboardDevice = 1;
constexpr std::uint32_t persistUntilRevoked = 2;
constexpr std::int32_t keysymControl = 0xffe3;
constexpr std::int32_t keysymShift = 0xffe1;
// Lower-case v in every combination: Shift is pressed as a key of its own, so the keysym stays the
// same.
constexpr std::int32_t keysymV = 0x0076;
constexpr std::int32_t keysymInsert = 0xff63;

// Modifiers first, the key, then the modifiers let go in reverse order.
std::vector<std::pair<std::int32_t, std::uint32_t>> keysymsOf(PasteKeystroke::Keys keys) {
    // Any value other than shiftInsert and controlV passes both tests and gets Control and Shift.
    // shiftInsert gives four events: 0xffe1 down, 0xff63 down, 0xff63 up, 0xffe1 up.
    std::vector<std::int32_t> modifiers;
    if (keys != PasteKeystroke::Keys::shiftInsert) modifiers.push_back(keysymControl);
    if (keys != PasteKeystroke::Keys::controlV) modifiers.push_back(keysymShift);
    const std::int32_t key = keys == PasteKeystroke::Keys::shiftInsert ? keysymInsert : keysymV;
    std::vector<std::pair<std::int32_t, std::uint32_t>> sequence;
    for (const std::int32_t modifier : modifiers)
        sequence.emplace_back(modifier, 1u);
    sequence.emplace_back(key, 1u);
    sequence.emplace_back(key, 0u);
    for (auto modifier = modifiers.rbegin(); modifier != modifiers.rend(); ++modifier)
        sequence.emplace_back(*modifier, 0u);
    return sequence;
}

// Reads only the first line, without its newline, as writeToken() wrote it. A missing, unreadable
// or empty file gives none, and created() then asks for devices without a token.
std::optional<std::string> readToken() {
    std::ifstream file(RemoteDesktopPaste::tokenFile());
    std::string token;
    if (!file || !std::getline(file, token) || token.empty()) return std::nullopt;
    return token;
}

// Replaces the token file: a private file renamed into place, so no reader sees half a token.
void writeToken(const std::string& token) {
    const std::filesystem::path file = RemoteDesktopPaste::tokenFile();
    // The error is not looked at here: if the directory could not be made, the open below fails
    // and nothing is stored.
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    ::chmod(file.parent_path().c_str(), 0700);
    const std::string temporary = file.string() + ".new";
    // O_TRUNC lets a temporary file left by an interrupted write be used again; O_NOFOLLOW makes
    // the open fail if that name is a symbolic link.
    const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (descriptor < 0) return;
    const std::string line = token + "\n";
    // A short write counts as a failure, so a cut-off token never replaces the stored one.
    const bool written = ::write(descriptor, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(descriptor);
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) ::unlink(temporary.c_str());
}

} // namespace

// Goes from idle to starting to ready, and back to idle on any failure. It must be owned by a
// shared_ptr: the answers reach it through weak_from_this(), which would be empty otherwise, and
// every answer would be dropped.
class RemoteDesktopSession : public std::enable_shared_from_this<RemoteDesktopSession> {
  public:
    // Returned by reference so that prepare() can put a new session in its place.
    static std::shared_ptr<RemoteDesktopSession>& current() {
        static std::shared_ptr<RemoteDesktopSession> session;
        return session;
    }

    explicit RemoteDesktopSession(GMainContext* context) : context_(context), portal_(DesktopPortal::open()) {}

    void start() {
        // Calling again while a start is under way or done changes nothing, so repeated prepare()
        // calls don't open a second session.
        if (!portal_ || starting_ || ready_) return;
        starting_ = true;
        // The same token goes into the options and to request(), since the portal names the
        // request object, which delivers the answer, after it. The session gets a token of its
        // own.
        const std::string token = portal_->newToken();
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(portal_->newToken().c_str()));
        // An answer may come after prepare() has replaced this session; the weak pointer lets the
        // session go and the late answer is ignored.
        std::weak_ptr<RemoteDesktopSession> weak = weak_from_this();
        portal_->request(remoteDesktopInterface, "CreateSession", g_variant_new("(a{sv})", &options), token, context_,
                         [weak](std::uint32_t response, GVariant* results) {
                             if (auto self = weak.lock()) self->created(response, results);
                         });
    }

    bool ready() const noexcept { return ready_; }
    // Whether its portal connection is the one the process would open now.
    bool isCurrent() const { return portal_ && portal_->isCurrent(); }

    bool post(PasteKeystroke::Keys keys) {
        if (!ready_) return false;
        for (const auto& [keysym, pressed] : keysymsOf(keys)) {
            // Built anew for each event, because g_variant_new consumes the builder.
            GVariantBuilder options;
            g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_sync(
                portal_->connection(), DesktopPortal::busName, DesktopPortal::objectPath, remoteDesktopInterface,
                "NotifyKeyboardKeysym", g_variant_new("(oa{sv}iu)", handle_.c_str(), &options, keysym, pressed),
                nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
            if (!reply) {
                g_clear_error(&error);
                // The session is gone (the user ended it): the next delivery starts another.
                ready_ = false;
                return false;
            }
            g_variant_unref(reply);
        }
        return true;
    }

  private:
    // Clearing both flags lets a later start() run the whole chain again.
    void failed() {
        starting_ = false;
        ready_ = false;
    }

    void created(std::uint32_t response, GVariant* results) {
        const gchar* handle = nullptr;
        if (response != 0 || !results ||
            !(g_variant_lookup(results, "session_handle", "&s", &handle) ||
              g_variant_lookup(results, "session_handle", "&o", &handle))) {
            failed();
            return;
        }
        // The looked-up handle points into results, so a copy is kept for the later calls.
        handle_ = handle;
        const std::string token = portal_->newToken();
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(keyboardDevice));
        g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(persistUntilRevoked));
        // With a token the desktop still accepts, the earlier consent can be restored without
        // asking the user again.
        if (const auto restore = readToken())
            g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(restore->c_str()));
        std::weak_ptr<RemoteDesktopSession> weak = weak_from_this();
        portal_->request(remoteDesktopInterface, "SelectDevices", g_variant_new("(oa{sv})", handle, &options), token,
                         context_, [weak](std::uint32_t response, GVariant*) {
                             if (auto self = weak.lock()) self->selected(response);
                         });
    }

    void selected(std::uint32_t response) {
        if (response != 0) {
            failed();
            return;
        }
        const std::string token = portal_->newToken();
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        std::weak_ptr<RemoteDesktopSession> weak = weak_from_this();
        portal_->request(remoteDesktopInterface, "Start", g_variant_new("(osa{sv})", handle_.c_str(), "", &options),
                         token, context_, [weak](std::uint32_t response, GVariant* results) {
                             if (auto self = weak.lock()) self->started(response, results);
                         });
    }

    void started(std::uint32_t response, GVariant* results) {
        starting_ = false;
        guint32 devices = 0;
        // The user may grant fewer devices than asked: a mask of 3 has the keyboard bit, a mask of
        // 2 has not and ends the start as failed.
        if (response != 0 || !results || !g_variant_lookup(results, "devices", "u", &devices) ||
            (devices & keyboardDevice) == 0) {
            failed();
            return;
        }
        // Each start hands out a new token; the one used is spent.
        const gchar* restore = nullptr;
        // With no new token, or an empty one, the file stays as it is.
        if (g_variant_lookup(results, "restore_token", "&s", &restore) && *restore) writeToken(restore);
        ready_ = true;
    }

    GMainContext* context_;
    std::shared_ptr<DesktopPortal> portal_;
    std::string handle_;
    bool starting_ = false;
    bool ready_ = false;
};

namespace {

class RemoteDesktopPasteKeystroke final : public PasteKeystroke {
  public:
    // The keystroke shares ownership, so it stays usable if prepare() replaces the current
    // session; it still posts to the one it was made with.
    RemoteDesktopPasteKeystroke(std::shared_ptr<RemoteDesktopSession> session, Keys keys)
        : session_(std::move(session)), keys_(keys) {}
    bool post() override { return session_->post(keys_); }

  private:
    std::shared_ptr<RemoteDesktopSession> session_;
    Keys keys_;
};

} // namespace

// A relative XDG_DATA_HOME is ignored in favour of HOME. With HOME=/home/user alone, the result is
// /home/user/.local/share/com.vell.app/remote-desktop-token.
std::filesystem::path RemoteDesktopPaste::tokenFile() {
    std::filesystem::path data;
    if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home == '/')
        data = home;
    else if (const char* user = std::getenv("HOME"); user && *user)
        data = std::filesystem::path(user) / ".local/share";
    else
        data = "/nonexistent";
    return data / "com.vell.app" / "remote-desktop-token";
}

// Returns without waiting for the portal's answers. The context is used only when a session is
// made here; an existing one keeps its own.
void RemoteDesktopPaste::prepare(GMainContext* context) {
    auto& session = RemoteDesktopSession::current();
    // A session on a bus that went away is of no use: the bus named now gets one of its own.
    if (!session || !session->isCurrent()) session = std::make_shared<RemoteDesktopSession>(context);
    session->start();
}

bool RemoteDesktopPaste::ready() {
    const auto& session = RemoteDesktopSession::current();
    return session && session->isCurrent() && session->ready();
}

std::unique_ptr<PasteKeystroke> RemoteDesktopPaste::create(PasteKeystroke::Keys keys, GMainContext*) {
    // The desktop's dialog comes only from the user's own request (prepare), never in the middle of
    // a delivery.
    if (!ready()) return nullptr;
    // The session can still end between this and post(), which then returns false.
    return std::make_unique<RemoteDesktopPasteKeystroke>(RemoteDesktopSession::current(), keys);
}

} // namespace vell
