#pragma once

#include <stdexcept>
#include <string>

namespace vell {

// Base of every failure the system throws. what() is the sentence a user may see.
class VellError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An error enumeration with a case and a user-facing sentence per case.
// Use: class ModelError : public CaseError<ModelError, ModelErrorCase> { ... };
template <typename Derived, typename Case>
class CaseError : public VellError {
public:
    CaseError(Case c, const std::string& message) : VellError(message), case_(c) {}
    Case errorCase() const noexcept { return case_; }
    friend bool operator==(const CaseError& a, const CaseError& b) noexcept { return a.case_ == b.case_; }

private:
    Case case_;
};

} // namespace vell
