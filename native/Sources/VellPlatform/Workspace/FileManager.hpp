#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vell::FileManager {

// Shows one file selected in the desktop's file manager (org.freedesktop.FileManager1 ShowItems on
// the session bus, or on `busAddress` when given). When no file manager answers there, opens the
// folder holding the file with its default application instead. False when neither worked.
// Main thread: the bus call is synchronous, bounded by a short timeout.
bool showItem(const std::filesystem::path& file, const std::optional<std::string>& busAddress = std::nullopt);

} // namespace vell::FileManager
