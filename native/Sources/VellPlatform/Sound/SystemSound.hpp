#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace vell {

// A short named sound of the application's own (share/sounds), played through the desktop's
// sound server. A main-thread object; playing never blocks.
class SystemSound {
  public:
    // The sound called `name` (exact, case-sensitive): the file "<name>.wav" in `folder`; none
    // when there is no such file. The default folder is the application folder's share/sounds.
    static std::shared_ptr<SystemSound> named(std::string_view name);
    static std::shared_ptr<SystemSound> named(std::string_view name, const std::filesystem::path& folder);

    virtual ~SystemSound() = default;

    // Linear volume, 0 to 1 (the default 1 plays the file as it is); it applies from the next
    // play().
    virtual void setVolume(double volume) = 0;
    // Starts playing; a sound already playing starts again from the beginning.
    virtual void play() = 0;
    // Stops it if it is playing.
    virtual void stop() = 0;
};

} // namespace vell
