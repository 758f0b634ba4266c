#pragma once

#include "Models/PinnedModelFile.hpp"

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vell {

// The Core ML conversion of Parakeet TDT 0.6B v2 ("Best Quality"), file by file at one
// published revision.
namespace PinnedParakeetV2 {

inline constexpr std::string_view revision = "ee09c569f73759e6d44c9bd16766f477b2b36d39";
inline constexpr std::int64_t totalBytes = 464'413'250;

// Hub address of the revision, without a trailing "/"; a file's address is this, "/" and
// its path.
const std::string& baseURL();

// The 22 pinned files in download order; none carries its own address.
const std::vector<PinnedModelFile>& files();

// Verifies every file in order inside `root`; the first failure is thrown unchanged.
void verify(const std::filesystem::path& root, std::stop_token token = {});

} // namespace PinnedParakeetV2

} // namespace vell
