#include "Legal/VellLegalError.hpp"

#include "Base/ProductConfiguration.hpp"

namespace vell {

VellLegalError::VellLegalError(VellLegalErrorCase errorCase) : CaseError(errorCase, message(errorCase)) {}

std::string VellLegalError::message(VellLegalErrorCase errorCase) {
    const std::string support(ProductConfiguration::supportEmailAddress);
    switch (errorCase) {
    case VellLegalErrorCase::unavailable:
        return "The approved legal documents are not available in this build. Contact " + support + ".";
    case VellLegalErrorCase::invalidDocument:
        return "A legal document could not be verified. Reinstall Quendle or contact " + support + ".";
    case VellLegalErrorCase::recordUnavailable:
        return "Quendle could not read or save your legal record. Your models and history have not been "
               "changed.";
    }
    return {};
}

} // namespace vell
