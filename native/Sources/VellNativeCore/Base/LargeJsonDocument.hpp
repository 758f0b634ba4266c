#pragma once

// For this library's own sources only: simdjson is not among the headers its users see.

#include "Base/JsonRead.hpp"

#include <simdjson.h>

#include <optional>
#include <string_view>

namespace vell {

// A large JSON text as simdjson's DOM, for readers that decode it straight into their own types
// instead of through nlohmann. The strings it answers live as long as this object.
class LargeJsonDocument {
  public:
    // The root value, or nothing where simdjson refuses the text: ill-formed JSON, containers
    // nested deeper than kMaxJsonDepth, and the little more it refuses that nlohmann takes
    // (integers past 64 bits, a byte-order mark). The caller then goes through parseJson, whose
    // outcome and message are nlohmann's. `padded`: the kJsonParsePadding bytes past the text may
    // be read.
    std::optional<simdjson::dom::element> parse(std::string_view text, bool padded);

  private:
    simdjson::dom::parser parser_;
    simdjson::dom::document document_;
};

} // namespace vell
