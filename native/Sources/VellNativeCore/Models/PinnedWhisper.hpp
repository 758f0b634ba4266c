#pragma once

#include "Models/PinnedModelFile.hpp"

#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

namespace vell {

// The Core ML conversions of Whisper small and large-v3 turbo with their tokenizer and
// configuration files. Every entry carries its own download address.
namespace PinnedWhisper {

// Profile identifier ("whisper-small", "whisper-large-v3-turbo") to its 20 files.
const std::map<std::string, std::vector<PinnedModelFile>>& packs();

// The pack of `profileID`, compared exactly; any other identifier throws
// PinnedModelError::invalidResponse.
const std::vector<PinnedModelFile>& files(const std::string& profileID);

// files(profileID), then every file verified in order inside `root`.
void verify(const std::string& profileID, const std::filesystem::path& root, std::stop_token token = {});

} // namespace PinnedWhisper

} // namespace vell
