#pragma once

#include "Base/VellError.hpp"

#include <string>

namespace vell {

// A transfer that failed in the network or TLS layer (no connection, certificate refused,
// time-out, connection cut short). Callers show their own sentence; `code` is libcurl's.
class DownloadTransportError : public VellError {
  public:
    DownloadTransportError(int code, const std::string& detail)
        : VellError("The model download failed: " + detail), code_(code) {}
    int code() const noexcept { return code_; }
    bool isTimeout() const noexcept;

  private:
    int code_;
};

} // namespace vell
