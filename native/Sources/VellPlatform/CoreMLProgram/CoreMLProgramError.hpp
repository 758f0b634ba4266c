#pragma once

#include "Base/VellError.hpp"

#include <string>

namespace vell {

enum class CoreMLProgramErrorCase {
    // model.mil is not a program this reader understands (syntax, types, refused constructs)
    invalidProgram,
    // weight.bin, metadata.json or a constant is damaged or does not match the program
    invalidWeights,
    // the program uses operations this runtime does not implement (all of them are named)
    unsupportedOperation,
    // a run was given the wrong inputs, or an operation met values it cannot compute
    invalidRun,
};

// One failure of loading or running a compiled program. what() names the file, line or operation.
class CoreMLProgramError : public CaseError<CoreMLProgramError, CoreMLProgramErrorCase> {
  public:
    using CaseError::CaseError;
};

} // namespace vell
