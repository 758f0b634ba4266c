// scripts/test-benchmarks on a real Google Benchmark program: it passes one that measured, and fails
// one that reported an error or measured nothing (a filter that matches no benchmark exits 0).

#include "VellNative/NativeTestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace vell {
namespace {

namespace fs = std::filesystem;

struct CheckCase {
    const char* name;      // the program's name in the tree: the check picks its filter by name
    bool toldToFail;       // the sample's second benchmark reports an error
    int status;            // the check's exit status
    const char* verdict;   // what its line says of the program
};

TEST(BenchmarkCheck, PassesOnlyAProgramThatMeasuredWithoutError) {
    const std::vector<CheckCase> cases = {
        {"SampleBenchmark", false, 0, " ok"},
        {"SampleBenchmark", true, 1, " reported an error"},
        // This name's filter keeps only the smaller sizes of the Whisper benchmarks: none here.
        {"WhisperRuntimeBenchmark", false, 1, " measured nothing"},
    };
    for (const CheckCase& check : cases) {
        SCOPED_TRACE(std::string(check.name) + (check.toldToFail ? ", told to fail" : ""));
        test::TemporaryFolder tree;
        fs::create_directories(tree.path() / "benchmarks");
        fs::copy_file(VELL_SAMPLE_BENCHMARK, tree.path() / "benchmarks" / check.name);
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry)
            environment.emplace_back(*entry);
        if (check.toldToFail) environment.emplace_back("VELL_SAMPLE_FAIL=1");
        const test::ProgramResult result =
            test::runProgram("/bin/bash",
                             {"-c", "\"$@\"; echo \"status $?\"", "bash",
                              std::string(VELL_REPOSITORY_DIR) + "/scripts/test-benchmarks", tree.path().string()},
                             environment);
        EXPECT_NE(result.output.find("status " + std::to_string(check.status)), std::string::npos) << result.output;
        const std::string line = std::string("test-benchmarks: ") + check.name;
        const std::size_t at = result.output.rfind(line);
        ASSERT_NE(at, std::string::npos) << result.output;
        const std::string verdict = result.output.substr(at, result.output.find('\n', at) - at);
        EXPECT_TRUE(verdict.ends_with(check.verdict)) << verdict;
    }
}

} // namespace
} // namespace vell
