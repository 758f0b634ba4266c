// The menu-bar item over a private session bus, seen the way a panel sees it: through a
// status-notifier watcher (a double: no panel runs here) and the item's D-Bus properties.

#include "VellNative/Application/Application/StatusNotifierTestSupport.hpp"
#include "VellNative/DesktopLeakSuppressions.hpp"
#include "VellNative/Page/WebShell/WebShellTestSupport.hpp"

#include "Application/NativeBrand.hpp"
#include "Application/NativeMenuBarItem.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <set>

namespace vell {
namespace {

namespace fs = std::filesystem;
using test::FakeStatusNotifierWatcher;
using test::pumpUntil;
using test::TemporaryFolder;

void writeImage(const fs::path& file, int size) {
    fs::create_directories(file.parent_path());
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
    gdk_pixbuf_fill(pixbuf, 0x336699ff);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
}

class MenuBarItemOnPrivateBus : public ::testing::Test {
  protected:
    MenuBarItemOnPrivateBus() {
        test::ensureGtk();
        bus_.emplace();
    }
    std::string address() const { return bus_->address(); }

    TemporaryFolder folder;

  private:
    std::optional<test::PrivateSessionBus> bus_;
};

// Every phase: the same mark, only the accessible description changes. The mark is the icon
// theme folder's symbolic icon, with the tray's pixmaps beside it.
TEST_F(MenuBarItemOnPrivateBus, RegistersAndDescribesEachPhase) {
    test::writeFile(folder / "icons/hicolor/scalable/apps" /
                        (std::string(NativeBrand::trayIconName) + ".svg"),
                    "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'/>");
    writeImage(folder / "brand" / NativeBrand::trayPixmapName(22), 22);
    writeImage(folder / "brand" / NativeBrand::trayPixmapName(32), 32);
    FakeStatusNotifierWatcher watcher(address());
    NativeMenuBarItem item({folder / "brand"});
    ASSERT_TRUE(pumpUntil([&] { return !watcher.items.empty(); })) << "the item never registered";
    const auto registered = watcher.items.front();
    EXPECT_EQ(watcher.itemProperty(registered, "Id"), "com.vell.app");
    EXPECT_EQ(watcher.itemProperty(registered, "IconThemePath"), (folder / "icons").string());
    std::vector<int> sizes;
    for (const auto& pixmap : watcher.itemPixmaps(registered))
        sizes.push_back(pixmap.width);
    EXPECT_EQ(sizes, (std::vector<int>{22, 32}));

    const std::pair<DictationPhase, const char*> cases[] = {
        {DictationPhase::listening, "Quendle is listening\u2026"},
        {DictationPhase::transcribing, "Quendle is turning your voice into words\u2026"},
        {DictationPhase::idle, "Quendle is ready"},
    };
    EXPECT_EQ(watcher.itemProperty(registered, "IconAccessibleDesc"), "Quendle is ready");
    for (const auto& [phase, text] : cases) {
        item.setPhase(phase);
        const std::string label = text;
        EXPECT_TRUE(pumpUntil([&] {
            return watcher.itemProperty(registered, "IconAccessibleDesc") == label;
        })) << label;
        EXPECT_EQ(watcher.itemProperty(registered, "IconName"), NativeBrand::trayIconName);
    }
}

// A panel started after the application still gets the item. Its menu is the GtkMenu given last:
// labels as dbusmenu writes them (an underscore doubled), a disabled entry that a click leaves
// alone, and the entries of a replaced menu answered as unknown.
TEST_F(MenuBarItemOnPrivateBus, ALaterWatcherGetsTheItemWithTheLastMenu) {
    NativeMenuBarItem item({folder / "no-brand"});
    test::pumpFor(std::chrono::milliseconds(200)); // the item is on the bus with no watcher yet
    FakeStatusNotifierWatcher watcher(address());
    ASSERT_TRUE(pumpUntil([&] { return !watcher.items.empty(); })) << "the item never registered";
    const auto registered = watcher.items.front();

    int activated = 0;
    const auto entry = [&](const char* label, bool enabled) {
        GtkWidget* widget = gtk_menu_item_new_with_label(label);
        gtk_widget_set_sensitive(widget, enabled);
        g_signal_connect(widget, "activate",
                         G_CALLBACK(+[](GtkMenuItem*, gpointer count) { ++*static_cast<int*>(count); }),
                         &activated);
        gtk_widget_show(widget);
        return widget;
    };
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry("Save_As", true));
    GtkWidget* separator = gtk_separator_menu_item_new();
    gtk_widget_show(separator);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), separator);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry("Off", false));
    item.setMenu(menu);

    std::vector<FakeStatusNotifierWatcher::MenuEntry> layout;
    ASSERT_TRUE(pumpUntil([&] {
        layout = watcher.menuLayout(registered).value_or(layout);
        return layout.size() == 3;
    }));
    EXPECT_EQ(layout[0].label, "Save__As");
    EXPECT_TRUE(layout[0].enabled);
    EXPECT_EQ(layout[1].type, "separator");
    EXPECT_EQ(layout[2].label, "Off");
    EXPECT_FALSE(layout[2].enabled);

    EXPECT_TRUE(watcher.clickMenuEntry(registered, layout[2].id));
    EXPECT_TRUE(watcher.clickMenuEntry(registered, layout[0].id));
    EXPECT_TRUE(pumpUntil([&] { return activated == 1; }));
    test::pumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(activated, 1) << "the disabled entry ran";

    item.setMenu(gtk_menu_new());
    EXPECT_FALSE(watcher.clickMenuEntry(registered, layout[0].id))
        << "an entry of the replaced menu answered";
    EXPECT_EQ(activated, 1);
}

// Without the tray's images (a copy missing its share folder) the item still shows: the template
// mark's image, and no name a host would look for in vain.
TEST_F(MenuBarItemOnPrivateBus, WithoutTheTrayImagesTheItemHasTheTemplateMarkAndNoName) {
    writeImage(folder / "brand" / NativeBrand::menuBarMarkName, 18);
    FakeStatusNotifierWatcher watcher(address());
    NativeMenuBarItem item({folder / "brand"});
    ASSERT_TRUE(pumpUntil([&] { return !watcher.items.empty(); })) << "the item never registered";
    const auto registered = watcher.items.front();
    EXPECT_EQ(watcher.itemProperty(registered, "IconName"), "");
    EXPECT_EQ(watcher.itemProperty(registered, "IconThemePath"), "");
    const auto pixmaps = watcher.itemPixmaps(registered);
    ASSERT_EQ(pixmaps.size(), 1u);
    EXPECT_EQ(pixmaps[0].width, 18);
}

// The status icon takes the drawn pixmap that fits the tray's size; a tray smaller than every
// pixmap gets the smallest, which it scales down.
TEST(NativeBrand, TheTrayPixmapIsTheLargestThatFits) {
    std::vector<NativeBrand::Image> pixmaps;
    for (const int size : {16, 22, 32, 64}) {
        GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
        pixmaps.emplace_back(pixbuf, g_object_unref);
    }
    const std::pair<int, int> cases[] = {{12, 16}, {16, 16}, {21, 16}, {22, 22},
                                         {26, 22}, {48, 32}, {200, 64}};
    for (const auto& [traySize, expected] : cases)
        EXPECT_EQ(gdk_pixbuf_get_width(NativeBrand::trayPixmapFor(pixmaps, traySize).get()), expected)
            << "tray size " << traySize;
    std::reverse(pixmaps.begin(), pixmaps.end());
    EXPECT_EQ(gdk_pixbuf_get_width(NativeBrand::trayPixmapFor(pixmaps, 26).get()), 22) << "order matters";
}

TEST(NativeBrand, MarkIsEighteenSquareFromTheFirstFolderThatLoads) {
    TemporaryFolder folder;
    // A damaged file in the first folder is passed over.
    test::writeFile(folder / "share" / NativeBrand::menuBarMarkName, "not an image");
    writeImage(folder / "source" / NativeBrand::menuBarMarkName, 64);
    const auto mark = NativeBrand::menuBarMark({folder / "share", folder / "source"});
    EXPECT_EQ(mark.file, folder / "source" / NativeBrand::menuBarMarkName);
    EXPECT_EQ(gdk_pixbuf_get_width(mark.image.get()), 18);
    EXPECT_EQ(gdk_pixbuf_get_height(mark.image.get()), 18);

    const auto missing = NativeBrand::menuBarMark({folder / "nowhere"});
    EXPECT_FALSE(missing.file);
    ASSERT_TRUE(missing.image);
    EXPECT_EQ(gdk_pixbuf_get_width(missing.image.get()), 18);
}

// A state image is read once; a missing one is an empty 48 × 48 image, cached like the others.
TEST(NativeBrand, StateIconsAreReadOnceAndMissingOnesCachedEmpty) {
    TemporaryFolder folder;
    const fs::path listening =
        folder / "brand/vell-states" / NativeBrand::stateIconName(DictationPhase::listening);
    writeImage(listening, 32);
    NativeBrand::StateIcons icons({folder / "brand"});
    const auto first = icons.icon(DictationPhase::listening);
    EXPECT_EQ(gdk_pixbuf_get_width(first.get()), 32); // size left as loaded
    fs::remove(listening);
    EXPECT_EQ(icons.icon(DictationPhase::listening).get(), first.get());

    const auto idle = icons.icon(DictationPhase::idle);
    EXPECT_EQ(gdk_pixbuf_get_width(idle.get()), 48);
    writeImage(folder / "brand/vell-states" / NativeBrand::stateIconName(DictationPhase::idle), 32);
    EXPECT_EQ(icons.icon(DictationPhase::idle).get(), idle.get());
}

// The images the build draws: a mark that is not blank and a distinct, opaque tile per phase.
TEST(NativeBrand, TheApplicationFolderCarriesTheDrawnImages) {
    const fs::path brand = fs::path(VELL_APP_DIR) / "share/brand";
    const auto mark = NativeBrand::menuBarMark({brand});
    ASSERT_EQ(mark.file, brand / NativeBrand::menuBarMarkName);
    const auto pixel = [](GdkPixbuf* image, int x, int y) {
        const guchar* p = gdk_pixbuf_get_pixels(image) + y * gdk_pixbuf_get_rowstride(image) +
                          x * gdk_pixbuf_get_n_channels(image);
        return std::vector<int>(p, p + gdk_pixbuf_get_n_channels(image));
    };
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(mark.image.get()));
    int opaque = 0;
    for (int y = 0; y < 18; ++y)
        for (int x = 0; x < 18; ++x)
            opaque += pixel(mark.image.get(), x, y)[3] > 128;
    EXPECT_GT(opaque, 18) << "the mark is blank";
    EXPECT_LT(opaque, 18 * 18 / 2) << "the mark is a filled square";

    // The tray's mark: a symbolic icon that GTK finds in the icon theme folder the item names (and
    // draws in the panel's text colour), and pixmaps in every size with light and dark ink, which
    // read on dark and light panels alike.
    test::ensureGtk();
    const NativeBrand::TrayIcon tray = NativeBrand::trayIcon({brand});
    ASSERT_EQ(tray.themeFolder, fs::path(VELL_APP_DIR) / "share/icons");
    GtkIconTheme* theme = gtk_icon_theme_new();
    gtk_icon_theme_append_search_path(theme, tray.themeFolder->c_str());
    GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, tray.name.c_str(), 22, GtkIconLookupFlags(0));
    ASSERT_NE(info, nullptr) << tray.name << " is not in " << *tray.themeFolder;
    EXPECT_TRUE(gtk_icon_info_is_symbolic(info));
    GdkRGBA white = {1, 1, 1, 1};
    GdkPixbuf* drawn = gtk_icon_info_load_symbolic(info, &white, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(drawn, nullptr) << "the symbolic icon does not load";
    EXPECT_EQ(gdk_pixbuf_get_width(drawn), 22);
    int recoloured = 0;
    for (int y = 0; y < 22; ++y)
        for (int x = 0; x < 22; ++x) {
            const auto p = pixel(drawn, x, y);
            recoloured += p[3] > 200 && p[0] > 240 && p[1] > 240 && p[2] > 240;
        }
    EXPECT_GT(recoloured, 22) << "the panel's colour does not fill the mark";
    g_object_unref(drawn);
    g_object_unref(info);
    g_object_unref(theme);

    std::vector<int> sizes;
    for (const NativeBrand::Image& pixmap : tray.pixmaps) {
        const int size = gdk_pixbuf_get_width(pixmap.get());
        sizes.push_back(size);
        test::StatusNotifierReader::Pixmap argb{size, size, {}};
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const auto p = pixel(pixmap.get(), x, y);
                argb.argb.insert(argb.argb.end(), {std::uint8_t(p[3]), std::uint8_t(p[0]), std::uint8_t(p[1]),
                                                   std::uint8_t(p[2])});
            }
        const test::Ink ink = test::inkOf(argb);
        EXPECT_GT(ink.light, size) << size << " pixels: too little light ink for a dark panel";
        EXPECT_GT(ink.dark, size) << size << " pixels: too little dark ink for a light panel";
    }
    EXPECT_EQ(sizes, std::vector<int>(std::begin(NativeBrand::trayPixmapSizes),
                                      std::end(NativeBrand::trayPixmapSizes)));

    NativeBrand::StateIcons icons({brand});
    std::set<std::vector<int>> corners;
    for (const DictationPhase phase :
         {DictationPhase::idle, DictationPhase::listening, DictationPhase::transcribing}) {
        const auto image = icons.icon(phase);
        EXPECT_EQ(gdk_pixbuf_get_width(image.get()), 96) << NativeBrand::stateIconName(phase);
        // Just inside the rounded corner: the phase's colour, opaque.
        const auto colour = pixel(image.get(), 20, 10);
        EXPECT_EQ(colour[3], 255);
        corners.insert(colour);
    }
    EXPECT_EQ(corners.size(), 3u) << "two phases share a colour";
}

} // namespace
} // namespace vell
