#pragma once

#include "Base/VellError.hpp"

#include <string>

namespace vell {

enum class NativeParityErrorCase { unsupportedCommand, requestFailed, invalidArguments };

// Failures of the page's commands and requests; what() is the text the page's promise is
// rejected with.
class NativeParityError : public CaseError<NativeParityError, NativeParityErrorCase> {
  public:
    // "Quendle does not support <what> in this build."
    static NativeParityError unsupportedCommand(const std::string& what);
    // The sentence itself.
    static NativeParityError requestFailed(const std::string& sentence);
    // "Quendle received an invalid request."
    static NativeParityError invalidArguments();

  private:
    NativeParityError(NativeParityErrorCase errorCase, const std::string& message)
        : CaseError(errorCase, message) {}
};

} // namespace vell
