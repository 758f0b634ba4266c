#include "Models/DownloadTransportError.hpp"

#include <curl/curl.h>

namespace vell {

bool DownloadTransportError::isTimeout() const noexcept {
    return code_ == CURLE_OPERATION_TIMEDOUT;
}

} // namespace vell
