#pragma once

#include "Session/DictationPhase.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GdkPixbuf GdkPixbuf;

// The brand images: the menu-bar mark and one state image per dictation phase. Looked up in the
// application folder's share/brand, then in the source tree's brand folder (builds that run
// outside a complete application folder). Main thread only.
namespace vell::NativeBrand {

using Image = std::shared_ptr<GdkPixbuf>;

constexpr const char* menuBarMarkName = "Vell_MenuBar_Template.png";
constexpr int menuBarMarkSize = 18;
constexpr int emptyStateIconSize = 48;

// share/brand of the running copy (when it can be told), then the source tree's brand folder.
std::vector<std::filesystem::path> defaultBrandFolders();

// The tray's mark. Panels differ in colour (dark ones are common) and hosts do not invert a black
// mark, so it comes twice: a symbolic icon in the application's own icon theme folder, which
// status-notifier hosts draw in their panel's text colour, and a light glyph with a dark edge in
// the sizes panels ask for, for hosts that show the pixels they are given (XEmbed trays, hosts
// that take only pixmaps).
constexpr const char* trayIconName = "com.vell.app-symbolic";
constexpr int trayPixmapSizes[] = {16, 22, 24, 32, 48, 64};
// "tray/Vell_Tray_22.png" and so on, below a brand folder.
std::string trayPixmapName(int size);

struct TrayIcon {
    std::string name;                                 // empty when no icon theme folder holds it
    std::optional<std::filesystem::path> themeFolder; // the folder whose hicolor theme holds `name`
    std::vector<Image> pixmaps;                       // ascending sizes; the template mark when none load
};
// The icon theme folder is the brand folder's sibling "icons". Read at each call.
TrayIcon trayIcon(const std::vector<std::filesystem::path>& folders = defaultBrandFolders());
// Of `pixmaps`, the largest no larger than `size`, else the smallest: trays scale larger ones down.
Image trayPixmapFor(const std::vector<Image>& pixmaps, int size);

// The state image's file name: "Vell_App_Icon_Idle.png" and so on.
std::string stateIconName(DictationPhase phase);

struct Mark {
    Image image;                               // always 18 × 18; transparent when no candidate loaded
    std::optional<std::filesystem::path> file; // the file it came from
};
// Not cached: read again at each call.
Mark menuBarMark(const std::vector<std::filesystem::path>& folders = defaultBrandFolders());

// State images, each read once per cache, a missing one cached as an empty 48 × 48 image.
class StateIcons {
  public:
    explicit StateIcons(std::vector<std::filesystem::path> folders) : folders_(std::move(folders)) {}
    Image icon(DictationPhase phase);

  private:
    std::vector<std::filesystem::path> folders_;
    std::map<std::string, Image, std::less<>> cache_;
};

// The process-wide cache over the default folders.
Image stateIcon(DictationPhase phase);

// The windows' icon in the sizes task bars and window switchers ask for: the idle state image,
// the mark on the brand's tile. Empty when the image is missing (the desktop's generic icon stays).
std::vector<Image> windowIcons(const std::vector<std::filesystem::path>& folders = defaultBrandFolders());
constexpr int windowIconSizes[] = {16, 24, 32, 48, 64, 96};

} // namespace vell::NativeBrand
