#include "VellPlatform/Portal/PortalShortcutKeys.hpp"

#include "VellPlatform/Portal/DesktopPortal.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <set>
#include <utility>

namespace vell {

namespace {

constexpr const char* shortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
// The name Plasma 5.27's System Settings lists our shortcuts under (Shortcuts, Quendle).
constexpr const char* sessionToken = "Quendle";

// Grammar key codes and the keysym name each stands for.
constexpr std::array<std::pair<std::uint16_t, const char*>, 52> keysymNames{{
    {0, "a"},          {11, "b"},          {8, "c"},         {2, "d"},          {14, "e"},
    {3, "f"},          {5, "g"},           {4, "h"},         {34, "i"},         {38, "j"},
    {40, "k"},         {37, "l"},          {46, "m"},        {45, "n"},         {31, "o"},
    {35, "p"},         {12, "q"},          {15, "r"},        {1, "s"},          {17, "t"},
    {32, "u"},         {9, "v"},           {13, "w"},        {7, "x"},          {16, "y"},
    {6, "z"},          {29, "0"},          {18, "1"},        {19, "2"},         {20, "3"},
    {21, "4"},         {23, "5"},          {22, "6"},        {26, "7"},         {28, "8"},
    {25, "9"},         {49, "space"},      {43, "comma"},    {47, "period"},    {44, "slash"},
    {41, "semicolon"}, {39, "apostrophe"}, {27, "minus"},    {24, "equal"},     {33, "bracketleft"},
    {30, "bracketright"}, {42, "backslash"}, {126, "Up"},    {125, "Down"},     {123, "Left"},
    {124, "Right"},    {53, "Escape"},
}};

} // namespace

// The process's one GlobalShortcuts session with every portal shortcut in it. It is made once:
// Plasma 5.27 answers every BindShortcuts by opening System Settings, which takes the focus, and
// takes the shortcuts only from CreateSession. So the session is asked what the desktop has
// already (ListShortcuts), and BindShortcuts goes only for a shortcut it lacks or one whose
// preferred keys the user changed. A shortcut counts as bound only while the desktop reports a
// key for it (Plasma binds one whose keys another shortcut holds with none).
class GlobalShortcutsSession : public std::enable_shared_from_this<GlobalShortcutsSession> {
  public:
    static std::shared_ptr<GlobalShortcutsSession> shared(GMainContext* context) {
        static std::weak_ptr<GlobalShortcutsSession> current;
        if (auto existing = current.lock()) return existing;
        auto session = std::shared_ptr<GlobalShortcutsSession>(new GlobalShortcutsSession(context));
        if (!session->portal_) return nullptr;
        session->subscribe();
        current = session;
        return session;
    }

    ~GlobalShortcutsSession() {
        if (idle_) {
            g_source_destroy(idle_);
            g_source_unref(idle_);
        }
        if (portal_) {
            for (const guint subscription : subscriptions_)
                g_dbus_connection_signal_unsubscribe(portal_->connection(), subscription);
            closeSession();
        }
    }
    GlobalShortcutsSession(const GlobalShortcutsSession&) = delete;
    GlobalShortcutsSession& operator=(const GlobalShortcutsSession&) = delete;

    // The shortcut `id` with this preferred trigger; `listener` gets its presses and its fate.
    void set(const std::string& id, const std::string& description, const std::string& trigger,
             PortalShortcutKeys* listener) {
        const bool known = entries_.contains(id);
        Entry& entry = entries_[id];
        entry.listener = listener;
        const bool same = known && entry.description == description && entry.trigger == trigger;
        // The desktop's answer still holds; a session that could not be made is made again.
        if (same && !entry.refused && !sessionFailed_) return;
        // Other keys than asked for before (the user chose them here), or a refused binding: the
        // desktop is asked.
        if ((known && !same) || entry.refused) entry.ask = true;
        entry.refused = false;
        sessionFailed_ = false;
        entry.description = description;
        entry.trigger = trigger;
        scheduleBuild();
    }

    void detach(const std::string& id) {
        const auto found = entries_.find(id);
        if (found != entries_.end()) found->second.listener = nullptr;
    }

    // The desktop's answer for `id`: whether it has a key, none before the answer.
    std::optional<bool> bound(const std::string& id) const {
        const auto found = entries_.find(id);
        if (found == entries_.end() || !found->second.answered) return std::nullopt;
        return !found->second.keys.empty();
    }

    // The keys the desktop holds for `id`, as it words them; empty where it holds none.
    std::string keys(const std::string& id) const {
        const auto found = entries_.find(id);
        return found == entries_.end() ? std::string() : found->second.keys;
    }

  private:
    struct Entry {
        std::string description;
        std::string trigger;
        PortalShortcutKeys* listener = nullptr;
        bool listed = false;   // the session has it
        bool ask = false;      // to be bound through BindShortcuts
        bool answered = false; // the desktop said whether it has a key
        bool refused = false;  // BindShortcuts was refused
        std::string keys;      // trigger_description: the key the desktop holds for it
    };

    explicit GlobalShortcutsSession(GMainContext* context)
        : context_(context ? context : g_main_context_default()), portal_(DesktopPortal::open()) {}

    void subscribe() {
        g_main_context_push_thread_default(context_);
        for (const char* member : {"Activated", "Deactivated"}) {
            subscriptions_.push_back(g_dbus_connection_signal_subscribe(
                portal_->connection(), DesktopPortal::busName, shortcutsInterface, member,
                DesktopPortal::objectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                    GVariant* parameters, gpointer data) {
                    auto* self = static_cast<GlobalShortcutsSession*>(data);
                    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
                    const gchar* session = nullptr;
                    const gchar* id = nullptr;
                    g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
                    if (self->handle_ != session) return;
                    self->signal(id, std::string_view(member) == "Activated");
                },
                this, nullptr));
        }
        // The user gave a shortcut keys (or took them) in the desktop's settings.
        subscriptions_.push_back(g_dbus_connection_signal_subscribe(
            portal_->connection(), DesktopPortal::busName, shortcutsInterface, "ShortcutsChanged",
            DesktopPortal::objectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                gpointer data) {
                auto* self = static_cast<GlobalShortcutsSession*>(data);
                if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa(sa{sv}))"))) return;
                const gchar* session = nullptr;
                GVariant* list = nullptr;
                g_variant_get(parameters, "(&o@a(sa{sv}))", &session, &list);
                if (self->handle_ == session && !self->building_) {
                    self->take(list, false);
                    self->report();
                }
                g_variant_unref(list);
            },
            this, nullptr));
        g_main_context_pop_thread_default(context_);
    }

    void signal(const std::string& id, bool activated) {
        if (!activated) {
            // A desktop that reports releases lets a second press before the release be known
            // for the key's auto-repeat; one that never does has every press delivered.
            reportsReleases_ = true;
            down_.erase(id);
            return;
        }
        if (reportsReleases_ && !down_.insert(id).second) return;
        const auto found = entries_.find(id);
        if (found != entries_.end() && found->second.listener) found->second.listener->activated();
    }

    // Changes made in one turn of the loop (the shortcut and the cancel shortcut at start) go to
    // the desktop together.
    void scheduleBuild() {
        if (idle_) return;
        idle_ = g_idle_source_new();
        g_source_set_callback(
            idle_,
            +[](gpointer data) -> gboolean {
                auto* self = static_cast<GlobalShortcutsSession*>(data);
                g_source_unref(self->idle_);
                self->idle_ = nullptr;
                self->build();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(idle_, context_);
    }

    // Every shortcut, or only those to be bound.
    GVariant* shortcutList(bool askedOnly) const {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
        for (const auto& [id, entry] : entries_) {
            if (askedOnly && !entry.ask) continue;
            GVariantBuilder properties;
            g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string(entry.description.c_str()));
            g_variant_builder_add(&properties, "{sv}", "preferred_trigger", g_variant_new_string(entry.trigger.c_str()));
            g_variant_builder_add(&list, "(s@a{sv})", id.c_str(), g_variant_builder_end(&properties));
        }
        return g_variant_builder_end(&list);
    }

    void closeSession() {
        if (handle_.empty()) return;
        portal_->callAndForget(handle_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr);
        handle_.clear();
    }

    void build() {
        if (building_) {
            rebuild_ = true;
            return;
        }
        building_ = true;
        if (!handle_.empty()) {
            bind();
            return;
        }
        down_.clear();
        const std::string token = portal_->newToken();
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        // Always the same: Plasma 5.27 keeps the shortcuts (and the user's changes to them) under
        // it, and its System Settings lists them under this name.
        g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(sessionToken));
        // Not in the portal's documentation: Plasma 5.27 takes the shortcuts only from here, and
        // binds them without a window.
        g_variant_builder_add(&options, "{sv}", "shortcuts", shortcutList(false));
        std::weak_ptr<GlobalShortcutsSession> weak = weak_from_this();
        portal_->request(shortcutsInterface, "CreateSession", g_variant_new("(a{sv})", &options), token, context_,
                         [weak](std::uint32_t response, GVariant* results) {
                             if (auto self = weak.lock()) self->created(response, results);
                         });
    }

    void created(std::uint32_t response, GVariant* results) {
        const gchar* handle = nullptr;
        if (response != 0 || !results ||
            !(g_variant_lookup(results, "session_handle", "&s", &handle) ||
              g_variant_lookup(results, "session_handle", "&o", &handle))) {
            sessionFailed_ = true;
            finish(false);
            return;
        }
        handle_ = handle;
        const std::string token = portal_->newToken();
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        std::weak_ptr<GlobalShortcutsSession> weak = weak_from_this();
        portal_->request(shortcutsInterface, "ListShortcuts", g_variant_new("(oa{sv})", handle, &options), token,
                         context_, [weak](std::uint32_t response, GVariant* results) {
                             if (auto self = weak.lock()) self->listed(response, results);
                         });
    }

    // What the desktop holds from this run's CreateSession or an earlier run's binding. Any
    // shortcut it lacks is bound.
    void listed(std::uint32_t response, GVariant* results) {
        GVariant* list = nullptr;
        if (response == 0 && results && g_variant_lookup(results, "shortcuts", "@a(sa{sv})", &list)) {
            take(list, true);
            g_variant_unref(list);
        }
        bind();
    }

    void bind() {
        for (auto& [id, entry] : entries_)
            if (!entry.listed && !entry.answered) entry.ask = true;
        if (std::none_of(entries_.begin(), entries_.end(), [](const auto& item) { return item.second.ask; })) {
            finish(true);
            return;
        }
        const std::string token = portal_->newToken();
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        std::set<std::string> asked;
        for (auto& [id, entry] : entries_)
            if (entry.ask) asked.insert(id);
        std::weak_ptr<GlobalShortcutsSession> weak = weak_from_this();
        portal_->request(shortcutsInterface, "BindShortcuts",
                         g_variant_new("(o@a(sa{sv})sa{sv})", handle_.c_str(), shortcutList(true), "", &options),
                         token, context_, [weak, asked](std::uint32_t response, GVariant* results) {
                             if (auto self = weak.lock()) self->bound(asked, response, results);
                         });
        for (auto& [id, entry] : entries_) entry.ask = false;
    }

    void bound(const std::set<std::string>& asked, std::uint32_t response, GVariant* results) {
        GVariant* list = nullptr;
        if (response == 0 && results && g_variant_lookup(results, "shortcuts", "@a(sa{sv})", &list)) {
            take(list, false);
            g_variant_unref(list);
        }
        for (const std::string& id : asked) {
            const auto found = entries_.find(id);
            if (found == entries_.end()) continue;
            found->second.answered = true;
            if (response != 0) {
                // Asked again at the next grab of the shortcut.
                found->second.refused = true;
                found->second.keys.clear();
            }
        }
        finish(true);
    }

    // A list of shortcuts from the desktop, each with the keys it holds for it; `complete`: a
    // shortcut missing from it is not the session's.
    void take(GVariant* list, bool complete) {
        if (complete)
            for (auto& [id, entry] : entries_) entry.listed = false;
        GVariantIter iterator;
        g_variant_iter_init(&iterator, list);
        const gchar* id = nullptr;
        GVariant* properties = nullptr;
        while (g_variant_iter_next(&iterator, "(&s@a{sv})", &id, &properties)) {
            const auto found = entries_.find(id);
            if (found != entries_.end()) {
                const gchar* keys = nullptr;
                Entry& entry = found->second;
                entry.listed = true;
                entry.answered = true;
                entry.keys = g_variant_lookup(properties, "trigger_description", "&s", &keys) ? keys : "";
            }
            g_variant_unref(properties);
        }
    }

    void finish(bool open) {
        if (!open) {
            closeSession();
            for (auto& [id, entry] : entries_) {
                entry.answered = true;
                entry.keys.clear();
            }
            done();
            return;
        }
        checkKeys();
    }

    // Plasma 5.27's backend reports the keys it asked kglobalaccel for, not the ones it got: a
    // shortcut whose keys another holds (KRunner's Alt+Space) is listed with them at the first
    // start. Where kglobalaccel runs, its word on each listed key holds.
    void checkKeys() {
        struct Check {
            std::weak_ptr<GlobalShortcutsSession> session;
            std::string id;
        };
        const std::string component = (portal_->registered() ? DesktopPortal::applicationId : "") +
                                      std::string(sessionToken);
        g_main_context_push_thread_default(context_);
        for (const auto& [id, entry] : entries_) {
            if (entry.keys.empty()) continue;
            ++checking_;
            const gchar* action[] = {component.c_str(), id.c_str(), component.c_str(), entry.description.c_str(),
                                     nullptr};
            g_dbus_connection_call(
                portal_->connection(), "org.kde.kglobalaccel", "/kglobalaccel", "org.kde.KGlobalAccel", "shortcut",
                g_variant_new("(^as)", action), G_VARIANT_TYPE("(ai)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000,
                nullptr,
                +[](GObject* source, GAsyncResult* result, gpointer data) {
                    const std::unique_ptr<Check> check(static_cast<Check*>(data));
                    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                    bool none = false;
                    if (reply) {
                        GVariantIter* keys = nullptr;
                        g_variant_get(reply, "(ai)", &keys);
                        gint32 key = 0;
                        none = true;
                        while (g_variant_iter_next(keys, "i", &key))
                            if (key != 0) none = false;
                        g_variant_iter_free(keys);
                        g_variant_unref(reply);
                    }
                    const auto self = check->session.lock();
                    if (!self) return;
                    // No kglobalaccel (another desktop), or one that does not answer: the portal's
                    // word holds.
                    if (none)
                        if (const auto found = self->entries_.find(check->id); found != self->entries_.end())
                            found->second.keys.clear();
                    if (--self->checking_ == 0) self->done();
                },
                new Check{weak_from_this(), id});
        }
        g_main_context_pop_thread_default(context_);
        if (checking_ == 0) done();
    }

    void done() {
        building_ = false;
        if (rebuild_) {
            rebuild_ = false;
            scheduleBuild();
            return;
        }
        report();
    }

    void report() {
        // A listener may grab anew from here, which changes `entries_`.
        std::vector<std::pair<PortalShortcutKeys*, std::string>> reports;
        for (const auto& [id, entry] : entries_)
            if (entry.listener && entry.answered) reports.emplace_back(entry.listener, entry.keys);
        for (const auto& [listener, keys] : reports) listener->boundChanged(keys);
    }

    GMainContext* context_;
    std::shared_ptr<DesktopPortal> portal_;
    std::vector<guint> subscriptions_;
    std::map<std::string, Entry> entries_;
    std::set<std::string> down_;
    std::string handle_;
    GSource* idle_ = nullptr;
    bool building_ = false;
    bool rebuild_ = false;
    bool reportsReleases_ = false;
    int checking_ = 0;           // keys still being asked of kglobalaccel
    bool sessionFailed_ = false; // CreateSession was refused or failed
};

PortalShortcutKeys::PortalShortcutKeys(std::string id, std::string description, GMainContext* context)
    : id_(std::move(id)), description_(std::move(description)), session_(GlobalShortcutsSession::shared(context)) {}

PortalShortcutKeys::~PortalShortcutKeys() {
    if (session_) session_->detach(id_);
}

bool PortalShortcutKeys::isOpen() const noexcept {
    return session_ != nullptr;
}

std::optional<ShortcutKeys::GrabId> PortalShortcutKeys::grab(std::uint16_t keyCode, std::uint64_t flags,
                                                             PressHandler onPress) {
    const std::optional<std::string> preferred = trigger(keyCode, flags);
    if (!session_ || !preferred) return std::nullopt;
    grab_ = Grab{nextId_++, keyCode, flags, std::move(onPress), true, {}};
    const GrabId id = grab_->id;
    session_->set(id_, description_, *preferred, this);
    // Where the desktop has answered already (and is not asked again), its answer holds from here.
    if (const std::optional<bool> bound = session_->bound(id_)) {
        grab_->held = *bound;
        grab_->keys = session_->keys(id_);
    }
    return id;
}

void PortalShortcutKeys::ungrab(GrabId id) noexcept {
    if (!grab_ || grab_->id != id) return;
    grab_.reset();
}

bool PortalShortcutKeys::isHeld(GrabId id) const noexcept {
    return grab_ && grab_->id == id && grab_->held;
}

void PortalShortcutKeys::setOnGrabChanged(GrabChangeHandler handler) {
    onGrabChanged_ = std::move(handler);
}

std::string PortalShortcutKeys::desktopKeys(GrabId id) const {
    return grab_ && grab_->id == id ? grab_->keys : std::string();
}

void PortalShortcutKeys::boundChanged(const std::string& keys) {
    if (!grab_) return;
    const bool bound = !keys.empty();
    if (grab_->held == bound && grab_->keys == keys) return;
    grab_->held = bound;
    grab_->keys = keys;
    const GrabId id = grab_->id;
    if (const GrabChangeHandler handler = onGrabChanged_) handler(id, bound);
}

void PortalShortcutKeys::activated() {
    if (!grab_ || !grab_->held) return;
    const PressHandler handler = grab_->onPress; // the handler may ungrab
    if (handler) handler(grab_->keyCode, grab_->flags);
}

std::optional<std::string> PortalShortcutKeys::trigger(std::uint16_t keyCode, std::uint64_t flags) {
    const char* name = nullptr;
    for (const auto& [code, keysym] : keysymNames)
        if (code == keyCode) name = keysym;
    if (!name) return std::nullopt;
    std::string text;
    if (flags & KeyEventFlag::control) text += "CTRL+";
    if (flags & KeyEventFlag::option) text += "ALT+";
    if (flags & KeyEventFlag::shift) text += "SHIFT+";
    if (flags & KeyEventFlag::command) text += "LOGO+";
    return text + name;
}

} // namespace vell
