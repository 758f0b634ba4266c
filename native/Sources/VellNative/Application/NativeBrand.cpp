/*
 * Finds the application's pictures by trying a list of folders in order, where the first file that
 * decodes wins. Menu bar mark, state icons and tray pixmaps fall back to a drawable image when
 * files are missing, while window icons come back as an empty list. Images are shared handles that
 * own their pixbuf, so the cache and the callers can hold the same one.
 */
#include "Application/NativeBrand.hpp"

#include "Base/ApplicationFolder.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace vell::NativeBrand {

namespace fs = std::filesystem;

namespace {

// Takes over the caller's reference without adding one. The deleter also runs for a null pixbuf,
// hence its test.
Image adopt(GdkPixbuf* pixbuf) {
    return Image(pixbuf, [](GdkPixbuf* owned) {
        if (owned) g_object_unref(owned);
    });
}

Image emptyImage(int size) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
    // A new pixbuf holds undefined pixels; 0 clears colour and alpha, which makes it fully
    // transparent.
    gdk_pixbuf_fill(pixbuf, 0);
    return adopt(pixbuf);
}

std::optional<std::pair<Image, fs::path>> firstLoaded(const std::vector<fs::path>& folders,
                                                      const fs::path& name) {
    for (const fs::path& folder : folders) {
        const fs::path file = folder / name;
        // A file that exists but cannot be decoded counts as missing, and the next folder is
        // tried.
        if (GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), nullptr))
            return std::pair(adopt(pixbuf), file);
    }
    return std::nullopt;
}

} // namespace

std::vector<fs::path> defaultBrandFolders() {
    std::vector<fs::path> folders;
    try {
        folders.push_back(ApplicationFolder::shareDirectory() / "brand");
    } catch (...) {
        // The running executable cannot be told: only the source tree is left.
    }
    // Comes last, so installed pictures win over those of the source tree.
    folders.emplace_back(VELL_SOURCE_BRAND_DIR);
    return folders;
}

std::string stateIconName(DictationPhase phase) {
    switch (phase) {
    case DictationPhase::idle:
        return "Vell_App_Icon_Idle.png";
    case DictationPhase::listening:
        return "Vell_App_Icon_Listening.png";
    case DictationPhase::transcribing:
        return "Vell_App_Icon_Transcribing.png";
    }
    return {};
}

Mark menuBarMark(const std::vector<fs::path>& folders) {
    Mark mark;
    if (auto found = firstLoaded(folders, menuBarMarkName)) {
        // Names the file that was read, even when the image is a scaled copy of it.
        mark.file = found->second;
        GdkPixbuf* source = found->first.get();
        mark.image = gdk_pixbuf_get_width(source) == menuBarMarkSize &&
                             gdk_pixbuf_get_height(source) == menuBarMarkSize
                         ? found->first
                         : adopt(gdk_pixbuf_scale_simple(source, menuBarMarkSize, menuBarMarkSize,
                                                         GDK_INTERP_BILINEAR));
    } else {
        mark.image = emptyImage(menuBarMarkSize);
    }
    return mark;
}

std::string trayPixmapName(int size) {
    return "tray/Vell_Tray_" + std::to_string(size) + ".png";
}

// Offers the icon in two forms: a name with its theme folder, set only when the symbolic file
// exists, and pixmaps.
TrayIcon trayIcon(const std::vector<fs::path>& folders) {
    TrayIcon icon;
    const fs::path symbolic = fs::path("hicolor/scalable/apps") / (std::string(trayIconName) + ".svg");
    for (const fs::path& folder : folders) {
        // The theme lies beside the brand folder: "share/brand" leads to "share/icons".
        const fs::path theme = folder.parent_path() / "icons";
        std::error_code error;
        if (fs::is_regular_file(theme / symbolic, error)) {
            icon.name = trayIconName;
            icon.themeFolder = theme;
            break;
        }
    }
    for (const int size : trayPixmapSizes)
        if (auto found = firstLoaded(folders, trayPixmapName(size))) icon.pixmaps.push_back(found->first);
    // Sizes without a file were skipped above; this keeps the list from ever being empty.
    if (icon.pixmaps.empty()) icon.pixmaps.push_back(menuBarMark(folders).image);
    return icon;
}

// Picks the widest pixmap not wider than `size`, or the narrowest if all are wider. From widths
// 16, 24 and 48, size 32 gives 24 and size 12 gives 16. An empty list gives a null image.
Image trayPixmapFor(const std::vector<Image>& pixmaps, int size) {
    Image best;
    const auto width = [](const Image& image) { return gdk_pixbuf_get_width(image.get()); };
    for (const Image& pixmap : pixmaps) {
        const bool fits = width(pixmap) <= size;
        const bool bestFits = best && width(best) <= size;
        if (!best || (fits && (!bestFits || width(pixmap) > width(best))) ||
            (!fits && !bestFits && width(pixmap) < width(best)))
            best = pixmap;
    }
    return best;
}

Image StateIcons::icon(DictationPhase phase) {
    const std::string key(phase.rawValue());
    if (const auto hit = cache_.find(key); hit != cache_.end()) return hit->second;
    const std::vector<fs::path> stateFolders = [&] {
        std::vector<fs::path> found;
        for (const fs::path& folder : folders_)
            found.push_back(folder / "vell-states");
        return found;
    }();
    auto loaded = firstLoaded(stateFolders, stateIconName(phase));
    Image image = loaded ? loaded->first : emptyImage(emptyStateIconSize);
    cache_.emplace(key, image);
    return image;
}

Image stateIcon(DictationPhase phase) {
    // Built on first use and never deleted, so its pixbufs are not released while the process
    // exits.
    static StateIcons* icons = new StateIcons(defaultBrandFolders());
    return icons->icon(phase);
}

std::vector<Image> windowIcons(const std::vector<fs::path>& folders) {
    std::vector<fs::path> stateFolders;
    for (const fs::path& folder : folders)
        stateFolders.push_back(folder / "vell-states");
    const auto loaded = firstLoaded(stateFolders, stateIconName(DictationPhase::idle));
    if (!loaded) return {};
    GdkPixbuf* source = loaded->first.get();
    std::vector<Image> icons;
    // Every size is made from the one idle picture, which is shared unscaled where it already
    // fits.
    for (const int size : windowIconSizes)
        icons.push_back(gdk_pixbuf_get_width(source) == size && gdk_pixbuf_get_height(source) == size
                            ? loaded->first
                            : adopt(gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_HYPER)));
    return icons;
}

} // namespace vell::NativeBrand
