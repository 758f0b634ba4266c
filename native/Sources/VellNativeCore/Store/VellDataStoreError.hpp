#pragma once

#include "Base/VellError.hpp"

namespace vell {

enum class VellDataStoreErrorCase { invalidStorageRoot };

// The data folder could not be made ready: it could not be created, its mode could not be set,
// or something in its place (a file, a link, a folder someone else owns) cannot be trusted.
class VellDataStoreError : public CaseError<VellDataStoreError, VellDataStoreErrorCase> {
  public:
    explicit VellDataStoreError(VellDataStoreErrorCase c = VellDataStoreErrorCase::invalidStorageRoot)
        : CaseError(c, "Quendle could not create its private data folder.") {}
};

} // namespace vell
