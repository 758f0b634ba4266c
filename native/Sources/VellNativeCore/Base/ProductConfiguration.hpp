#pragma once

#include <string_view>

// Build setting: a packager may set the support address when configuring, e.g.
// -DVELL_SUPPORT_EMAIL_ADDRESS=\"help@example.org\". It must be plain ASCII.
#ifndef VELL_SUPPORT_EMAIL_ADDRESS
#define VELL_SUPPORT_EMAIL_ADDRESS "support@quendle.app"
#endif

namespace vell {

// Fixed facts about the product that several parts of the application need, kept in one place.
struct ProductConfiguration {
    // The one address support e-mail links may go to and that error texts point users to.
    static constexpr std::string_view supportEmailAddress = VELL_SUPPORT_EMAIL_ADDRESS;
};

} // namespace vell
