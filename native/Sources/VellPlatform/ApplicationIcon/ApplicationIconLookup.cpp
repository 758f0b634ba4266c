#include "ApplicationIcon/ApplicationIconLookup.hpp"

#include "X11Display/X11Connection.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace vell {

namespace {

struct PixbufRelease {
    void operator()(GdkPixbuf* pixbuf) const noexcept { g_object_unref(pixbuf); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufRelease>;

struct RunningWindow {
    Window window = None;
    std::string instance;  // WM_CLASS res_name
    std::string className; // WM_CLASS res_class
};

// Icons larger than this in a _NET_WM_ICON are ignored: no window needs them and they cost memory.
constexpr unsigned long maximumWindowIconSide = 1024;

// Swallows the errors of windows that vanish while we read them.
int ignoreErrors(Display*, XErrorEvent*) {
    return 0;
}

class ErrorTrap {
  public:
    explicit ErrorTrap(Display* display) : display_(display) {
        XSync(display_, False);
        previous_ = XSetErrorHandler(ignoreErrors);
    }
    ~ErrorTrap() {
        XSync(display_, False);
        XSetErrorHandler(previous_);
    }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

  private:
    Display* display_;
    int (*previous_)(Display*, XErrorEvent*) = nullptr;
};

// 64 × 64, 8-bit RGBA: the picture fitted inside, centred, its aspect kept, the rest transparent.
Pixbuf normalized(GdkPixbuf* source) {
    constexpr int side = ApplicationIconLookup::pixelSize;
    const int width = gdk_pixbuf_get_width(source);
    const int height = gdk_pixbuf_get_height(source);
    if (width <= 0 || height <= 0) return nullptr;
    Pixbuf canvas(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, side, side));
    if (!canvas) return nullptr;
    gdk_pixbuf_fill(canvas.get(), 0);
    const double scale = std::min(static_cast<double>(side) / width, static_cast<double>(side) / height);
    const int drawnWidth = std::clamp(static_cast<int>(width * scale + 0.5), 1, side);
    const int drawnHeight = std::clamp(static_cast<int>(height * scale + 0.5), 1, side);
    const int x = (side - drawnWidth) / 2;
    const int y = (side - drawnHeight) / 2;
    gdk_pixbuf_composite(source, canvas.get(), x, y, drawnWidth, drawnHeight, x, y, scale, scale,
                         GDK_INTERP_BILINEAR, 255);
    return canvas;
}

std::optional<std::vector<std::uint8_t>> encodePNG(GdkPixbuf* source) {
    const Pixbuf canvas = normalized(source);
    if (!canvas) return std::nullopt;
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(canvas.get(), &buffer, &size, "png", &error, nullptr)) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(buffer),
                                    reinterpret_cast<const std::uint8_t*>(buffer) + size);
    g_free(buffer);
    return bytes;
}

std::string basenameWithoutDesktop(const char* id) {
    std::string_view name = id != nullptr ? id : "";
    constexpr std::string_view suffix = ".desktop";
    if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix)
        name.remove_suffix(suffix.size());
    return std::string(name);
}

} // namespace

struct ApplicationIconLookup::Impl {
    bool listed = false;
    Display* display = nullptr;
    Atom windowIcon = None;
    std::vector<RunningWindow> windows;
    GList* entries = nullptr;      // GAppInfo, owned
    GtkIconTheme* theme = nullptr; // borrowed

    ~Impl() {
        if (entries != nullptr) g_list_free_full(entries, g_object_unref);
        X11Connection::close(display);
    }

    void listOnce() {
        if (listed) return;
        listed = true;
        entries = g_app_info_get_all();
        theme = iconTheme();
        display = X11Connection::open();
        if (display != nullptr) listWindows();
        // A server that went away or stalled has no windows to draw from; the entries still serve.
        if (display != nullptr && X11Connection::lost(display)) windows.clear();
    }

    // The display's theme follows the user's settings; without a GTK display, one default theme
    // kept for the process so that later lookups find it warm.
    static GtkIconTheme* iconTheme() {
        if (gdk_display_get_default() != nullptr && gdk_screen_get_default() != nullptr)
            return gtk_icon_theme_get_default();
        static GtkIconTheme* const standalone = gtk_icon_theme_new();
        return standalone;
    }

    // The window manager's client list when it keeps one, else the root's children that carry a
    // class (each one level down too, for frames of a reparenting manager without a list).
    void listWindows() {
        const X11Deadline deadline(display);
        ErrorTrap trap(display);
        windowIcon = XInternAtom(display, "_NET_WM_ICON", False);
        const Window root = DefaultRootWindow(display);
        std::vector<Window> candidates;
        const Atom clientList = XInternAtom(display, "_NET_CLIENT_LIST", False);
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, root, clientList, 0, 65536, False, XA_WINDOW, &type, &format, &count,
                               &after, &data) == Success &&
            type == XA_WINDOW && format == 32) {
            const auto* list = reinterpret_cast<const unsigned long*>(data);
            candidates.assign(list, list + count);
        }
        if (data != nullptr) XFree(data);
        if (candidates.empty()) {
            Window rootReturn = None, parent = None;
            Window* children = nullptr;
            unsigned int childCount = 0;
            if (XQueryTree(display, root, &rootReturn, &parent, &children, &childCount) != 0) {
                for (unsigned int i = 0; i < childCount; ++i) {
                    candidates.push_back(children[i]);
                    Window* grandchildren = nullptr;
                    unsigned int grandchildCount = 0;
                    if (XQueryTree(display, children[i], &rootReturn, &parent, &grandchildren,
                                   &grandchildCount) != 0) {
                        candidates.insert(candidates.end(), grandchildren, grandchildren + grandchildCount);
                        if (grandchildren != nullptr) XFree(grandchildren);
                    }
                }
                if (children != nullptr) XFree(children);
            }
        }
        for (const Window window : candidates) {
            XClassHint hint{nullptr, nullptr};
            if (XGetClassHint(display, window, &hint) == 0) continue;
            RunningWindow running;
            running.window = window;
            if (hint.res_name != nullptr) running.instance = hint.res_name;
            if (hint.res_class != nullptr) running.className = hint.res_class;
            if (hint.res_name != nullptr) XFree(hint.res_name);
            if (hint.res_class != nullptr) XFree(hint.res_class);
            if (!running.className.empty()) windows.push_back(std::move(running));
        }
    }

    GDesktopAppInfo* entryOfWindow(const RunningWindow& running) const {
        for (GList* item = entries; item != nullptr; item = item->next) {
            if (!G_IS_DESKTOP_APP_INFO(item->data)) continue;
            auto* entry = G_DESKTOP_APP_INFO(item->data);
            const char* wmClass = g_desktop_app_info_get_startup_wm_class(entry);
            if (wmClass != nullptr && running.className == wmClass) return entry;
        }
        for (GList* item = entries; item != nullptr; item = item->next) {
            if (!G_IS_DESKTOP_APP_INFO(item->data)) continue;
            const std::string id = basenameWithoutDesktop(g_app_info_get_id(G_APP_INFO(item->data)));
            if (id.empty()) continue;
            for (const std::string& name : {running.className, running.instance})
                if (!name.empty() && g_ascii_strcasecmp(id.c_str(), name.c_str()) == 0)
                    return G_DESKTOP_APP_INFO(item->data);
        }
        return nullptr;
    }

    Pixbuf drawEntryIcon(GAppInfo* entry) const {
        GIcon* icon = g_app_info_get_icon(entry); // borrowed
        if (icon == nullptr || theme == nullptr) return nullptr;
        GtkIconInfo* found =
            gtk_icon_theme_lookup_by_gicon(theme, icon, pixelSize, GTK_ICON_LOOKUP_FORCE_SIZE);
        if (found == nullptr) return nullptr;
        GError* error = nullptr;
        Pixbuf pixbuf(gtk_icon_info_load_icon(found, &error));
        g_clear_error(&error);
        g_object_unref(found);
        return pixbuf;
    }

    // The window's _NET_WM_ICON: the smallest picture at least 64 px on each side, else the
    // largest; ARGB words, not premultiplied.
    Pixbuf windowIconOf(Window window) const {
        if (display == nullptr || X11Connection::lost(display)) return nullptr;
        const X11Deadline deadline(display);
        ErrorTrap trap(display);
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        constexpr long maximumWords = 4 * 1024 * 1024;
        if (XGetWindowProperty(display, window, windowIcon, 0, maximumWords, False, XA_CARDINAL, &type,
                               &format, &count, &after, &data) != Success)
            return nullptr;
        Pixbuf result;
        if (type == XA_CARDINAL && format == 32) {
            const auto* words = reinterpret_cast<const unsigned long*>(data);
            std::optional<std::size_t> best;
            unsigned long bestWidth = 0, bestHeight = 0;
            for (std::size_t at = 0; at + 2 <= count;) {
                const unsigned long width = words[at] & 0xffffffffUL, height = words[at + 1] & 0xffffffffUL;
                if (width == 0 || height == 0 || width > maximumWindowIconSide ||
                    height > maximumWindowIconSide || width * height > count - at - 2)
                    break;
                const bool large = std::min(width, height) >= static_cast<unsigned long>(pixelSize);
                const bool bestLarge =
                    std::min(bestWidth, bestHeight) >= static_cast<unsigned long>(pixelSize);
                const bool better = !best ||
                                    (large && (!bestLarge || width * height < bestWidth * bestHeight)) ||
                                    (!large && !bestLarge && width * height > bestWidth * bestHeight);
                if (better) {
                    best = at;
                    bestWidth = width;
                    bestHeight = height;
                }
                at += 2 + width * height;
            }
            if (best) {
                result.reset(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(bestWidth),
                                            static_cast<int>(bestHeight)));
                if (result) {
                    guchar* pixels = gdk_pixbuf_get_pixels(result.get());
                    const int stride = gdk_pixbuf_get_rowstride(result.get());
                    const unsigned long* argb = words + *best + 2;
                    for (unsigned long row = 0; row < bestHeight; ++row) {
                        guchar* out = pixels + row * static_cast<unsigned long>(stride);
                        for (unsigned long column = 0; column < bestWidth; ++column) {
                            const unsigned long pixel = argb[row * bestWidth + column];
                            out[column * 4 + 0] = static_cast<guchar>(pixel >> 16);
                            out[column * 4 + 1] = static_cast<guchar>(pixel >> 8);
                            out[column * 4 + 2] = static_cast<guchar>(pixel);
                            out[column * 4 + 3] = static_cast<guchar>(pixel >> 24);
                        }
                    }
                }
            }
        }
        if (data != nullptr) XFree(data);
        return result;
    }

    Pixbuf draw(const std::string& name) {
        listOnce();
        const auto running = std::find_if(windows.begin(), windows.end(), [&](const RunningWindow& window) {
            return window.className == name;
        });
        if (running != windows.end()) {
            if (GDesktopAppInfo* entry = entryOfWindow(*running))
                if (Pixbuf pixbuf = drawEntryIcon(G_APP_INFO(entry))) return pixbuf;
            if (Pixbuf pixbuf = windowIconOf(running->window)) return pixbuf;
        }
        for (GList* item = entries; item != nullptr; item = item->next) {
            auto* entry = G_APP_INFO(item->data);
            const char* entryName = g_app_info_get_name(entry);
            if (entryName == nullptr || name != entryName) continue;
            if (Pixbuf pixbuf = drawEntryIcon(entry)) return pixbuf;
        }
        return nullptr;
    }
};

ApplicationIconLookup::ApplicationIconLookup() : impl_(std::make_unique<Impl>()) {}
ApplicationIconLookup::~ApplicationIconLookup() = default;

std::optional<std::vector<std::uint8_t>> ApplicationIconLookup::pngIcon(const std::string& name) {
    if (name.empty()) return std::nullopt;
    const Pixbuf pixbuf = impl_->draw(name);
    if (!pixbuf) return std::nullopt;
    return encodePNG(pixbuf.get());
}

} // namespace vell
