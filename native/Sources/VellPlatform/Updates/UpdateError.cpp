#include "VellPlatform/Updates/UpdateError.hpp"

namespace vell {

namespace {

std::string sentence(UpdateErrorCase c, const std::string& detail) {
    std::string text;
    switch (c) {
    case UpdateErrorCase::feedUnavailable:
        text = "The update feed could not be downloaded";
        break;
    case UpdateErrorCase::feedNotTrusted:
        text = "The update feed is not signed by the expected key";
        break;
    case UpdateErrorCase::feedMalformed:
        text = "The update feed cannot be read";
        break;
    case UpdateErrorCase::archiveUnavailable:
        text = "The update could not be downloaded";
        break;
    case UpdateErrorCase::archiveNotTrusted:
        text = "The update is not signed by the expected key";
        break;
    case UpdateErrorCase::archiveUnsafe:
        text = "The update archive is damaged or unsafe";
        break;
    case UpdateErrorCase::folderNotWritable:
        text = "The update cannot be installed because you cannot write to the folder that holds the "
               "application";
        break;
    case UpdateErrorCase::installFailed:
        text = "The update could not be installed";
        break;
    case UpdateErrorCase::relaunchFailed:
        text = "The updated application could not be started";
        break;
    case UpdateErrorCase::relaunchTimedOut:
        text = "The application did not restart to finish the update";
        break;
    }
    return detail.empty() ? text + "." : text + ": " + detail + ".";
}

} // namespace

UpdateError::UpdateError(UpdateErrorCase c, const std::string& detail) : CaseError(c, sentence(c, detail)) {}

} // namespace vell
