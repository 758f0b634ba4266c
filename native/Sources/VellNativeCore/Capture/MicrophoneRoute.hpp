#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vell {

// The application's view of one input device when choosing what to record from.
struct MicrophoneRoute {
    MicrophoneRoute(std::uint32_t id, std::string name, bool isDefault, bool isVirtual, bool isBuiltIn,
                    std::optional<std::string> uid, bool isBluetooth, bool isAvailable)
        : uid(std::move(uid)), id(id), name(std::move(name)), isDefault(isDefault), isVirtual(isVirtual),
          isBuiltIn(isBuiltIn), isBluetooth(isBluetooth), isAvailable(isAvailable) {}

    std::optional<std::string> uid;
    std::uint32_t id;
    std::string name;
    bool isDefault;
    bool isVirtual;
    bool isBuiltIn;
    bool isBluetooth;
    bool isAvailable;

    friend bool operator==(const MicrophoneRoute&, const MicrophoneRoute&) = default;

    // The one rule every part of the system uses to pick the microphone. Among available,
    // non-virtual, non-excluded routes: the preferred UID (a given UID that matches nothing skips
    // the name), else the one route whose name equals the trimmed preferred name ignoring case,
    // else the default, else the first non-built-in, else the first.
    static std::optional<MicrophoneRoute> select(const std::vector<MicrophoneRoute>& from,
                                                 const std::optional<std::string>& preferredName,
                                                 const std::optional<std::string>& preferredUID,
                                                 const std::set<std::uint32_t>& excluding);
};

} // namespace vell
