// identity: a converter leaves it where a graph output is also an intermediate value (the log-mel
// programs end in one). The value passes unchanged.
#include "MLOperation.hpp"

namespace vell {

void registerIdentityOperations(MLOpTable& table) {
    table["identity"] = [](MLOpContext& context) { return mlResults(context.tensor("x")); };
}

} // namespace vell
