#pragma once

#include "Models/PinnedModelFile.hpp"

#include <filesystem>
#include <stop_token>
#include <string_view>
#include <vector>

namespace vell {

// The voice-activity detector shipped with the application (never downloaded), checked
// before the recognition worker loads it.
namespace PinnedSpeechDetector {

// The model folder inside the detector's root.
inline constexpr std::string_view modelName = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
inline constexpr std::string_view revision = "b419383c55c110e2c9271fa6ee0ea83d03c70d96";

// The 5 pinned files (1,063,425 bytes); none carries an address.
const std::vector<PinnedModelFile>& files();

// Verifies every file in order inside `root`; the first failure is thrown unchanged.
void verify(const std::filesystem::path& root, std::stop_token token = {});

} // namespace PinnedSpeechDetector

} // namespace vell
