#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace vell::test {

// scripts/test gives every process of its run the run's id in VELL_TEST_RUN_ID, and finds what the
// tests left running by it at the end. An environment a test builds from nothing carries it on
// with this; outside such a run there is nothing to carry.
inline std::vector<std::string> withTestRunMark(std::vector<std::string> environment) {
    if (const char* id = std::getenv("VELL_TEST_RUN_ID"))
        environment.push_back(std::string("VELL_TEST_RUN_ID=") + id);
    return environment;
}

} // namespace vell::test
