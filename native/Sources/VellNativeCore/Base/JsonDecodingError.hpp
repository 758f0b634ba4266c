#pragma once

#include "Base/VellError.hpp"

#include <string>

namespace vell {

// A JSON text or value that does not have the expected shape. The message starts with the key
// path of the offending value ("devices[2].name: expected a string").
class JsonDecodingError : public VellError {
  public:
    JsonDecodingError(std::string path, std::string problem)
        : VellError(path.empty() ? problem : path + ": " + problem), path_(std::move(path)),
          problem_(std::move(problem)) {}

    const std::string& path() const noexcept { return path_; }
    const std::string& problem() const noexcept { return problem_; }

  private:
    std::string path_;
    std::string problem_;
};

} // namespace vell
