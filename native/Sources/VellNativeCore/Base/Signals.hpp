#pragma once

namespace vell {

// Ignores SIGPIPE for the whole process, so a write to a pipe whose reader has gone fails with
// EPIPE instead of ending the process. Linux has no per-descriptor switch for this, so every
// executable calls this first thing in main(). Children get SIGPIPE back to default before exec.
void ignoreSigpipe() noexcept;

} // namespace vell
