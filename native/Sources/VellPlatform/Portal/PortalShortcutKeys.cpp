#include "VellPlatform/Portal/PortalShortcutKeys.hpp"

#include "VellPlatform/Portal/DesktopPortal.hpp"

#include <gio/gio.h>

#include <array>
#include <set>
#include <utility>

namespace vell {

namespace {

constexpr const char* shortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* sessionToken = "com_vell_app";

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

// The process's one GlobalShortcuts session with every portal shortcut in it.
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
        Entry& entry = entries_[id];
        entry.listener = listener;
        // Bound already: the desktop's answer still holds. A refused one is asked for again.
        if (entry.description == description && entry.trigger == trigger &&
            (!answered_.contains(id) || bound_.contains(id)))
            return;
        entry.description = description;
        entry.trigger = trigger;
        scheduleBuild();
    }

    void detach(const std::string& id) {
        const auto found = entries_.find(id);
        if (found != entries_.end()) found->second.listener = nullptr;
    }

  private:
    struct Entry {
        std::string description;
        std::string trigger;
        PortalShortcutKeys* listener = nullptr;
    };

    explicit GlobalShortcutsSession(GMainContext* context)
        : context_(context ? context : g_main_context_default()), portal_(DesktopPortal::open()) {}

    void subscribe() {
        for (const char* member : {"Activated", "Deactivated"}) {
            g_main_context_push_thread_default(context_);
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
            g_main_context_pop_thread_default(context_);
        }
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

    // Changes made in one turn of the loop (the shortcut and the cancel shortcut at start) make
    // one session.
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

    GVariant* shortcutList() const {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
        for (const auto& [id, entry] : entries_) {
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
        closeSession();
        down_.clear();
        const std::string token = portal_->newToken();
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        // Always the same: Plasma 5.27 keeps the shortcuts (and the user's changes to them) under it.
        g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(sessionToken));
        // Not in the portal's documentation: Plasma 5.27 takes the shortcuts only from here.
        g_variant_builder_add(&options, "{sv}", "shortcuts", shortcutList());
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
            finish(false, nullptr);
            return;
        }
        handle_ = handle;
        const std::string token = portal_->newToken();
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        std::weak_ptr<GlobalShortcutsSession> weak = weak_from_this();
        portal_->request(shortcutsInterface, "BindShortcuts",
                         g_variant_new("(o@a(sa{sv})sa{sv})", handle, shortcutList(), "", &options), token,
                         context_, [weak](std::uint32_t response, GVariant* results) {
                             if (auto self = weak.lock()) self->finish(response == 0, results);
                         });
    }

    void finish(bool accepted, GVariant* results) {
        building_ = false;
        bound_.clear();
        answered_.clear();
        GVariant* list = nullptr;
        if (accepted && results && g_variant_lookup(results, "shortcuts", "@a(sa{sv})", &list)) {
            GVariantIter iterator;
            g_variant_iter_init(&iterator, list);
            const gchar* id = nullptr;
            while (g_variant_iter_next(&iterator, "(&s@a{sv})", &id, nullptr)) bound_.insert(id);
            g_variant_unref(list);
        } else if (accepted) {
            for (const auto& [id, entry] : entries_) bound_.insert(id);
        }
        if (!accepted) closeSession();
        for (const auto& [id, entry] : entries_) answered_.insert(id);
        if (rebuild_) {
            rebuild_ = false;
            scheduleBuild();
            return;
        }
        // A listener may grab anew from here, which changes `entries_`.
        std::vector<std::pair<PortalShortcutKeys*, bool>> reports;
        for (const auto& [id, entry] : entries_)
            if (entry.listener) reports.emplace_back(entry.listener, bound_.contains(id));
        for (const auto& [listener, bound] : reports) listener->boundChanged(bound);
    }

    GMainContext* context_;
    std::shared_ptr<DesktopPortal> portal_;
    std::vector<guint> subscriptions_;
    std::map<std::string, Entry> entries_;
    std::set<std::string> bound_;
    std::set<std::string> answered_;
    std::set<std::string> down_;
    std::string handle_;
    GSource* idle_ = nullptr;
    bool building_ = false;
    bool rebuild_ = false;
    bool reportsReleases_ = false;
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
    grab_ = Grab{nextId_++, keyCode, flags, std::move(onPress), true};
    const GrabId id = grab_->id;
    session_->set(id_, description_, *preferred, this);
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

void PortalShortcutKeys::boundChanged(bool bound) {
    if (!grab_ || grab_->held == bound) return;
    grab_->held = bound;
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
