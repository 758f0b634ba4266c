#pragma once

namespace vell {

// What the recognition worker runs every speech model on (Parakeet, Whisper, voice activity):
// our own CPU runtime for compiled model programs, with matrix products through OpenBLAS. The
// health panel shows this name as the engine.
inline constexpr const char* speechRuntimeName = "Quendle CPU runtime (OpenBLAS)";

} // namespace vell
