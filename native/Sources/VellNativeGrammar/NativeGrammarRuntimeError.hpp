#pragma once

#include "Base/VellError.hpp"

namespace vell {

enum class NativeGrammarRuntimeErrorCase {
    modelLoad,
    vocabulary,
    contextLoad,
    template_,
    tokenization,
    promptTooLong,
    decode
};

// Failures inside the language-model runtime. They never leave it: prepare and correct turn each
// into an outcome, so the sentences are for logs and tests only.
class NativeGrammarRuntimeError : public CaseError<NativeGrammarRuntimeError, NativeGrammarRuntimeErrorCase> {
  public:
    using Case = NativeGrammarRuntimeErrorCase;
    explicit NativeGrammarRuntimeError(Case c) : CaseError(c, description(c)) {}

    static const char* description(Case c) noexcept;
};

} // namespace vell
