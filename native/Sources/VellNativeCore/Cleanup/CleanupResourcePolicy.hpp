#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Whether this machine has memory enough to run a cleanup model.
namespace vell::CleanupResourcePolicy {

// Minimum physical memory in MiB (2^20 bytes) per model identifier.
inline constexpr std::int64_t lightCleanupMinimumMemoryMB = 12000;
// Known to the policy although no catalog entry uses it yet.
inline constexpr std::int64_t smartCleanupMinimumMemoryMB = 16000;

// "light-cleanup" from 12000 MiB, "smart-cleanup" from 16000 MiB, any other identifier never.
// Identifiers compare exactly, letter case included.
bool isAllowed(std::string_view modelID, std::int64_t physicalMemoryMB);

// The sentence shown when isAllowed refuses the model.
std::string unavailableMessage(std::string_view modelID);

// This machine's physical memory in MiB as the kernel reports it (sysconf), 0 when unknown.
//
// Linux reports the memory it manages, not the memory installed: firmware reservations, the
// kernel image, memory taken by an integrated GPU and a crash kernel are left out, typically
// 100 to 600 MiB. A nominal 12 GiB machine (12,288 MiB installed) therefore reports roughly
// 11,700 to 12,200 MiB and may fall just below the 12,000 MiB rule and be refused, depending on
// its firmware and graphics; 16 GiB machines always pass and 8 GiB machines are always refused.
std::int64_t physicalMemoryMB() noexcept;

} // namespace vell::CleanupResourcePolicy
