#include "NativeGrammarRuntimeError.hpp"

namespace vell {

const char* NativeGrammarRuntimeError::description(Case c) noexcept {
    switch (c) {
    case Case::modelLoad:
        return "Quendle could not load this writing model.";
    case Case::vocabulary:
        return "This writing model's vocabulary lists the same token twice, so Quendle cannot load it.";
    case Case::contextLoad:
        return "Quendle could not prepare this writing model.";
    case Case::template_:
        return "This writing model has no compatible chat format.";
    case Case::tokenization:
        return "Quendle could not prepare this dictated text.";
    case Case::promptTooLong:
        return "This dictated text is too long for writing cleanup.";
    case Case::decode:
        return "Quendle could not run writing cleanup.";
    }
    return "Quendle could not run writing cleanup.";
}

} // namespace vell
