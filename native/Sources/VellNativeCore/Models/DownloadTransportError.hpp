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
    // What happened, in words a person understands, as a sentence of its own beginning "What
    // happened:"; the fixed sentences of the installers say what to do, this one says why.
    std::string cause() const;
    static std::string cause(int code);

  private:
    int code_;
};

} // namespace vell
