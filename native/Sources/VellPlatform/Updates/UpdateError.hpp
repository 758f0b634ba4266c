#pragma once

#include "Base/VellError.hpp"

#include <string>

namespace vell {

enum class UpdateErrorCase {
    feedUnavailable,
    feedNotTrusted,
    feedMalformed,
    archiveUnavailable,
    archiveNotTrusted,
    archiveUnsafe,
    folderNotWritable,
    installFailed,
    relaunchFailed,
    relaunchTimedOut,
};

// A failed update cycle. Every case ends the cycle with nothing installed, except the relaunch
// cases, which come after the folders were exchanged.
class UpdateError : public CaseError<UpdateError, UpdateErrorCase> {
  public:
    UpdateError(UpdateErrorCase c, const std::string& detail);
};

} // namespace vell
