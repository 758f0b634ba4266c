/*
 * Gives a failed page command an exception that carries a case for code to test and a finished
 * sentence for the page. Each static function pairs one case with its text.
 */
#pragma once

#include "Base/VellError.hpp"

#include <string>

namespace vell {

enum class NativeParityErrorCase { unsupportedCommand, requestFailed, invalidArguments };

// The error of the page's commands and requests; what() is the sentence the page shows.
class NativeParityError : public CaseError<NativeParityError, NativeParityErrorCase> {
  public:
    static constexpr const char* invalidArgumentsText = "Quendle received an invalid request.";

    // `what` lands in mid-sentence, so pass a phrase without a closing full stop.
    static NativeParityError unsupportedCommand(const std::string& what) {
        return NativeParityError(NativeParityErrorCase::unsupportedCommand,
                                 "Quendle does not support " + what + " in this build.");
    }
    // The text is used unchanged, so it must already be a whole sentence.
    static NativeParityError requestFailed(const std::string& text) {
        return NativeParityError(NativeParityErrorCase::requestFailed, text);
    }
    static NativeParityError invalidArguments() {
        return NativeParityError(NativeParityErrorCase::invalidArguments, invalidArgumentsText);
    }

  private:
    using CaseError::CaseError;
};

} // namespace vell
