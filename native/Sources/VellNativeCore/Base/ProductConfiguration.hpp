#pragma once

#include <string_view>

namespace vell {

// Fixed facts about the product that several parts of the application need, kept in one place.
struct ProductConfiguration {
    // The one address support e-mail links may go to and that error texts point users to.
    static constexpr std::string_view supportEmailAddress = "support@quendle.app";
};

} // namespace vell
