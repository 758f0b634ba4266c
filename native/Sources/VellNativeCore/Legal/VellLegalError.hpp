#pragma once

#include "Base/VellError.hpp"

namespace vell {

enum class VellLegalErrorCase { unavailable, invalidDocument, recordUnavailable };

// Failures of the legal store, each with the sentence the user sees.
class VellLegalError : public CaseError<VellLegalError, VellLegalErrorCase> {
  public:
    explicit VellLegalError(VellLegalErrorCase errorCase);

    static VellLegalError unavailable() { return VellLegalError(VellLegalErrorCase::unavailable); }
    static VellLegalError invalidDocument() { return VellLegalError(VellLegalErrorCase::invalidDocument); }
    static VellLegalError recordUnavailable() {
        return VellLegalError(VellLegalErrorCase::recordUnavailable);
    }

    static std::string message(VellLegalErrorCase errorCase);
};

} // namespace vell
