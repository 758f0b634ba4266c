#include "NativeParityError.hpp"

namespace vell {

NativeParityError NativeParityError::unsupportedCommand(const std::string& what) {
    return {NativeParityErrorCase::unsupportedCommand,
            "Quendle does not support " + what + " in this build."};
}

NativeParityError NativeParityError::requestFailed(const std::string& sentence) {
    return {NativeParityErrorCase::requestFailed, sentence};
}

NativeParityError NativeParityError::invalidArguments() {
    return {NativeParityErrorCase::invalidArguments, "Quendle received an invalid request."};
}

} // namespace vell
