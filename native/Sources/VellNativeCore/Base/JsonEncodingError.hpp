#pragma once

#include "Base/VellError.hpp"

#include <string>

namespace vell {

// A value that JSON cannot represent (a NaN or an infinity); the message names its key path.
class JsonEncodingError : public VellError {
  public:
    JsonEncodingError(std::string path, std::string problem)
        : VellError(path.empty() ? problem : path + ": " + problem), path_(std::move(path)) {}

    const std::string& path() const noexcept { return path_; }

  private:
    std::string path_;
};

} // namespace vell
