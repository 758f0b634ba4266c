// Before Xlib, whose None and Bool macros break GoogleTest's headers.
#include "VellNative/Page/WebShell/WebShellTestSupport.hpp"

#include "ApplicationIcon/ApplicationIconLookup.hpp"
#include "Base/Base64.hpp"
#include "Page/NativeParityHistoryPayloads.hpp"

// Last: Xlib's macros clash with names in our headers.
#include "VellNative/Recording/Shortcut/PrivateXServer.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <cstdint>

namespace vell {
namespace {

using json = nlohmann::json;
using Payloads = NativeParityHistoryPayloads;
namespace fs = std::filesystem;

using Colour = std::array<guchar, 4>; // RGBA
// Each icon source below gets a colour of its own, so one pixel tells which source was used.
// `clear` is the transparent padding around a picture that is not square.
constexpr Colour red{255, 0, 0, 255}, green{0, 255, 0, 255}, yellow{255, 255, 0, 255},
    magenta{255, 0, 255, 255}, clear{0, 0, 0, 0};

// Packs the colour as the 0xRRGGBBAA value that `gdk_pixbuf_fill` takes: red becomes 0xff0000ff. A
// failed save ends this helper and marks a failure, but does not stop the caller.
void writePNG(const fs::path& path, int width, int height, Colour colour) {
    fs::create_directories(path.parent_path());
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    gdk_pixbuf_fill(pixbuf, (guint32(colour[0]) << 24) | (guint32(colour[1]) << 16) |
                                (guint32(colour[2]) << 8) | colour[3]);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
}

// Desktop entries and a hicolor theme in the private XDG data folder, written before GLib reads it.
class IconFixtureEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        const fs::path data = test::desktopFolder() / "data";
        // Theme icons are found through the directories listed here, so a picture in another size
        // folder would need its own section.
        test::writeFile(data / "icons/hicolor/index.theme",
                        "[Icon Theme]\nName=Hicolor\nDirectories=48x48/apps,"
                        "128x128/apps\n\n[48x48/apps]\nSize=48\nType=Fixed\n\n"
                        "[128x128/apps]\nSize=128\nType=Fixed\n");
        writePNG(data / "icons/hicolor/48x48/apps/fixture-notebook.png", 48, 48, red);
        // The two theme icons exist in one size each, 48 and 128, so neither can be served at 64
        // pixels without scaling: one has to grow and the other to shrink.
        writePNG(data / "icons/hicolor/128x128/apps/fixture-sketch.png", 128, 128, green);
        writePNG(data / "wide.png", 64, 32, magenta);
        // The file name without its suffix serves as the entry's id, which one of the cases below
        // matches against a window class.
        const auto entry = [&](const std::string& id, const std::string& body) {
            test::writeFile(data / "applications" / (id + ".desktop"),
                            "[Desktop Entry]\nType=Application\nExec=true\n" + body);
        };
        entry("fixture-notebook", "Name=Fixture Notebook\nIcon=fixture-notebook\n");
        // The window class differs from both the id and the name, so a hit on "FixtureSketch" can
        // come from `StartupWMClass` alone.
        entry("fixture-sketch", "Name=Sketch Pad\nStartupWMClass=FixtureSketch\nIcon=fixture-sketch\n");
        // An absolute path bypasses the theme. The picture is twice as wide as it is high, to show
        // how the proportions are kept.
        entry("fixture-wide", "Name=Fixture Wide\nIcon=" + (data / "wide.png").string() + "\n");
        entry("fixture-broken", "Name=Fixture Broken\nIcon=fixture-no-such-icon\n");
        test::ensureGtk();
    }
};
// Initialising this variable registers the environment before the tests run. GoogleTest takes
// ownership of the object and deletes it, so nothing here may free it.
const auto* const iconEnvironment = ::testing::AddGlobalTestEnvironment(new IconFixtureEnvironment);

// The pixel colours are filled in just for a 64 × 64 picture with four channels. Otherwise they
// stay all zero, which equals `clear`, so the size and channels have to be checked as well.
struct DecodedIcon {
    int width = 0, height = 0, channels = 0, bits = 0;
    bool alpha = false;
    int depthByte = 0, colourTypeByte = 0; // from the PNG header
    Colour centre{}, topLeft{};
};

// Gives no value when the prefix is missing, the Base64 is bad, the data is too short or the
// picture cannot be decoded.
std::optional<DecodedIcon> decodeDataURL(const std::string& url) {
    const std::string prefix = "data:image/png;base64,";
    if (url.rfind(prefix, 0) != 0) return std::nullopt;
    const auto bytes = Base64::decode(std::string_view(url).substr(prefix.size()));
    // The bytes at offsets 24 and 25 are read below, so at least 26 are needed. In a PNG they
    // follow the 8-byte signature, the 8-byte chunk head and the 4-byte width and height.
    if (!bytes || bytes->size() < 26) return std::nullopt;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    // A failed write has already closed the loader, so the close is skipped in that case.
    const bool written = gdk_pixbuf_loader_write(loader, bytes->data(), bytes->size(), nullptr) &&
                         gdk_pixbuf_loader_close(loader, nullptr);
    std::optional<DecodedIcon> decoded;
    // The loader owns this pixbuf. Everything needed is copied into `icon` before the loader is
    // released.
    if (GdkPixbuf* pixbuf = written ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
        DecodedIcon icon;
        icon.width = gdk_pixbuf_get_width(pixbuf);
        icon.height = gdk_pixbuf_get_height(pixbuf);
        icon.channels = gdk_pixbuf_get_n_channels(pixbuf);
        icon.bits = gdk_pixbuf_get_bits_per_sample(pixbuf);
        icon.alpha = gdk_pixbuf_get_has_alpha(pixbuf);
        // Taken from the file's own header because the loader unpacks pictures to 8-bit samples,
        // so the pixbuf cannot show how the PNG was stored.
        icon.depthByte = (*bytes)[24];
        icon.colourTypeByte = (*bytes)[25];
        const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
        const int stride = gdk_pixbuf_get_rowstride(pixbuf);
        if (icon.channels == 4 && icon.width == 64 && icon.height == 64) {
            // Rows may be padded, hence the stride instead of width times 4. With a stride of 256
            // the centre lies at 32 × 256 + 32 × 4 = 8320.
            const guchar* centre = pixels + 32 * stride + 32 * 4;
            icon.centre = {centre[0], centre[1], centre[2], centre[3]};
            icon.topLeft = {pixels[0], pixels[1], pixels[2], pixels[3]};
        }
        decoded = icon;
    }
    g_object_unref(loader);
    return decoded;
}

// The assertions leave this helper but not the calling test, so a loop over several cases goes on
// to the next one.
void expectIcon(const std::optional<std::string>& url, Colour centre, Colour topLeft) {
    ASSERT_TRUE(url.has_value());
    const std::optional<DecodedIcon> icon = decodeDataURL(*url);
    ASSERT_TRUE(icon.has_value()) << "not a PNG data URL";
    EXPECT_EQ(icon->width, 64);
    EXPECT_EQ(icon->height, 64);
    EXPECT_EQ(icon->channels, 4);
    EXPECT_EQ(icon->bits, 8);
    EXPECT_TRUE(icon->alpha);
    EXPECT_EQ(icon->depthByte, 8);
    EXPECT_EQ(icon->colourTypeByte, 6); // truecolour with alpha
    EXPECT_EQ(icon->centre, centre);
    EXPECT_EQ(icon->topLeft, topLeft);
}

// Top-level windows of a private display standing for running applications.
class ApplicationIconTest : public ::testing::Test {
  protected:
    ApplicationIconTest() {
        const char* previous = std::getenv("DISPLAY");
        // Copied before `setenv` runs, as that call may invalidate the pointer from `getenv`.
        previousDisplay_ = previous ? std::optional<std::string>(previous) : std::nullopt;
        ::setenv("DISPLAY", server_.name().c_str(), 1);
        display_ = XOpenDisplay(server_.name().c_str());
    }
    // Closes the connection while the private server still exists, since members are destroyed
    // after this body. The variable is then restored, or removed if it was not set before, so
    // later tests see the display they started with.
    ~ApplicationIconTest() override {
        if (display_ != nullptr) XCloseDisplay(display_);
        if (previousDisplay_)
            ::setenv("DISPLAY", previousDisplay_->c_str(), 1);
        else
            ::unsetenv("DISPLAY");
    }

    // Makes a top-level window that is never mapped; its class hint is what identifies the
    // application. Xlib copies both strings into the property, so the casts let nothing be
    // modified.
    Window window(const char* instance, const char* className) {
        const Window made = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 10, 10, 0, 0, 0);
        XClassHint hint{const_cast<char*>(instance), const_cast<char*>(className)};
        XSetClassHint(display_, made, &hint);
        // Waits until the server has handled the requests. Left in this connection's buffer, the
        // window could be invisible to a lookup over another connection.
        XSync(display_, False);
        return made;
    }

    // _NET_WM_ICON with a 16 × 16 blue and a 64 × 64 picture of `colour`.
    void setWindowIcon(Window target, Colour colour) {
        // The property is a run of pictures, each a width, a height and then its ARGB pixels. Xlib
        // expects format 32 data as an array of `unsigned long`, even where that type has 64 bits.
        std::vector<unsigned long> words = {16, 16};
        words.insert(words.end(), 16 * 16, 0xff0000ffUL);
        words.push_back(64);
        words.push_back(64);
        // The alpha moves from last to first place: yellow becomes 0xffffff00.
        const unsigned long argb = (static_cast<unsigned long>(colour[3]) << 24) |
                                   (static_cast<unsigned long>(colour[0]) << 16) |
                                   (static_cast<unsigned long>(colour[1]) << 8) | colour[2];
        words.insert(words.end(), 64 * 64, argb);
        // The length counts elements, not bytes: 2 + 256 + 2 + 4096 = 4356.
        XChangeProperty(display_, target, XInternAtom(display_, "_NET_WM_ICON", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(words.data()),
                        static_cast<int>(words.size()));
        XSync(display_, False);
    }

    // Has to be built before the constructor's body runs, which takes the display name from it.
    test::PrivateXServer server_;
    Display* display_ = nullptr;

  private:
    // No value means that the variable was unset, which is kept apart from an empty one.
    std::optional<std::string> previousDisplay_;
};

TEST_F(ApplicationIconTest, RunningApplicationsThenInstalledEntriesGiveSixtyFourPixelPNGs) {
    ASSERT_NE(display_, nullptr);
    // Running: the desktop entry that names the window's class, else the window's own icon.
    window("fixturesketch", "FixtureSketch");
    setWindowIcon(window("fixtureterm", "FixtureTerm"), yellow);
    // A running window whose class is an installed entry's id, in other case.
    window("notebook", "Fixture-Notebook");

    struct Case {
        const char* name;
        std::optional<std::pair<Colour, Colour>> icon; // centre, top left
    };
    // For the wide picture, 32 rows in a 64-pixel square leave 16 empty rows above and below. Row
    // 32 therefore shows magenta while the corner stays transparent.
    const std::vector<Case> cases = {
        {"FixtureSketch", std::pair{green, green}},  // 128 px theme icon drawn at 64
        {"FixtureTerm", std::pair{yellow, yellow}},  // the window's 64 px picture, not its 16 px one
        {"Fixture-Notebook", std::pair{red, red}},   // running; its entry found by id
        {"Fixture Notebook", std::pair{red, red}},   // not running; an installed entry's name
        {"Fixture Wide", std::pair{magenta, clear}}, // 64 × 32 kept in proportion, centred
        {"Sketch Pad", std::pair{green, green}},     // an installed entry's name
        {"fixture notebook", std::nullopt},          // names compare exactly
        {"Fixture Broken", std::nullopt},            // its icon is in no theme
        {"Nothing Like This", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> url = Payloads::historyApplicationIcon(c.name);
        if (!c.icon) {
            EXPECT_FALSE(url.has_value());
            continue;
        }
        expectIcon(url, c.icon->first, c.icon->second);
    }
}

TEST_F(ApplicationIconTest, AWindowGoneAfterListingGivesNoIconAndNoError) {
    ASSERT_NE(display_, nullptr);
    const Window gone = window("fixtureghost", "FixtureGhost");
    setWindowIcon(gone, yellow);
    // One lookup object serves all three calls, so the window list from the first call can outlive
    // the window itself.
    ApplicationIconLookup lookup;
    EXPECT_TRUE(lookup.pngIcon("Fixture Notebook").has_value()); // lists the windows, the ghost among them
    XDestroyWindow(display_, gone);
    // The window must be gone on the server before the next lookup, or that call could still read
    // its icon.
    XSync(display_, False);
    // Xlib's default handler ends the process on an error such as a bad window, so reaching the
    // last line also shows that the error was handled. The final call checks that the lookup still
    // works afterwards.
    EXPECT_FALSE(lookup.pngIcon("FixtureGhost").has_value());
    EXPECT_TRUE(lookup.pngIcon("Fixture Notebook").has_value());
}

TEST(HistoryIconsPayloadTest, NamesAreFilteredAndEachLookedUpOnce) {
    std::vector<std::string> asked;
    // Has icons for two names; the others are still recorded, so `asked` shows which names passed
    // the filter.
    const auto resolver = [&](const std::string& name) -> std::optional<std::string> {
        asked.push_back(name);
        return name == "Mail" || name == "Notes" ? std::optional<std::string>("data:image/png;base64,AA==")
                                                 : std::nullopt;
    };
    std::vector<std::string> names = {
        "Mail",  "Mail",    "../../etc/passwd", "", std::string(257, 'x'), std::string(256, 'y'),
        "Notes", "Terminal"};
    // 256 characters, however many bytes: "é" written as e and a combining accent is one.
    std::string accents;
    // Each round adds three bytes and two code points but one visible character, giving 768 bytes
    // that still count as 256 characters.
    for (int i = 0; i < 256; ++i)
        accents += "e\xcc\x81";
    names.push_back(accents);
    // Nine names are present by now, so the filler runs from "Editor 9" to "Editor 23" and brings
    // the list to exactly 24.
    while (names.size() < 24)
        names.push_back("Editor " + std::to_string(names.size()));
    names.push_back("Past the first 24");
    names.push_back("Notes");

    const json payload = Payloads::historyApplicationIcons(names, resolver);
    // Names without an icon are left out of the object instead of being mapped to null.
    EXPECT_EQ(
        payload,
        (json{{"icons", {{"Mail", "data:image/png;base64,AA=="}, {"Notes", "data:image/png;base64,AA=="}}}}));
    std::vector<std::string> expected = {"Mail", std::string(256, 'y'), "Notes", "Terminal", accents};
    // Four of the first nine names are dropped: the repeated "Mail", the path, the empty name and
    // the one of 257 characters. The start is worked out once as 5 + 4 = 9, so the growing list
    // does not shift it.
    for (std::size_t i = expected.size() + 4; i < 24; ++i)
        expected.push_back("Editor " + std::to_string(i));
    EXPECT_EQ(asked, expected);
}

TEST(HistoryIconsPayloadTest, RowsWithoutAStringApplicationAreLeftAlone) {
    int lookups = 0;
    const json rows = json::array({{{"application", "Mail"}},
                                   {{"application", 7}},
                                   {{"other", "x"}},
                                   "not a row",
                                   {{"application", "Mail"}}});
    // Answers with an icon for whatever it is asked, so a row left without one was skipped because
    // of its shape. The two "Mail" rows must share a single lookup.
    const json result = Payloads::historyRowsWithIcons(rows, [&](const std::string&) {
        ++lookups;
        return std::optional<std::string>("data:image/png;base64,AA==");
    });
    EXPECT_EQ(lookups, 1);
    // Rows keep their order and number, and even an element that is not an object comes back
    // unchanged.
    EXPECT_EQ(result,
              (json::array({{{"application", "Mail"}, {"application_icon", "data:image/png;base64,AA=="}},
                            {{"application", 7}},
                            {{"other", "x"}},
                            "not a row",
                            {{"application", "Mail"}, {"application_icon", "data:image/png;base64,AA=="}}})));
}

} // namespace
} // namespace vell
