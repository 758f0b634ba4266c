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
