// Inputs bound once for many runs: the part of the program that reads only them is computed in
// bind() and its values serve every later run, which must then agree with a whole run.
#include "CoreMLModel.hpp"
#include "CoreMLProgramError.hpp"
#include "CoreMLTestSupport.hpp"

#include <gtest/gtest.h>

namespace vell {
namespace {

using test::floats;

const char* program = R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [3]> memory, tensor<fp32, [3]> step) {
            tensor<fp32, [3]> doubled = mul(x = memory, y = fp32(2.0))[name = string("doubled")];
            tensor<fp32, [3]> kept = relu(x = doubled)[name = string("kept")];
            tensor<fp32, [3]> mixed = add(x = kept, y = step)[name = string("mixed")];
            tensor<fp32, [3]> total = mul(x = mixed, y = doubled)[name = string("total")];
    } -> (total, kept);
}
)";

TEST(CoreMLBoundInputs, RunsWithBoundInputsAgreeWithWholeRuns) {
    test::TemporaryFolder folder;
    const auto model = CoreMLModel::fromProgram(program, folder.path());
    const MLTensor memory = floats({3}, {1, -2, 3});
    const auto bound = model->bind({{"memory", memory}});
    EXPECT_EQ(bound->names(), std::vector<std::string>{"memory"});
    for (const std::vector<float>& step : {std::vector<float>{0.5f, 1, -1}, std::vector<float>{2, 0, 4}}) {
        const auto whole = model->predict({{"memory", memory}, {"step", floats({3}, step)}});
        const auto part = model->predict({{"step", floats({3}, step)}}, *bound);
        for (const char* name : {"total", "kept"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(part.at(name).shape, whole.at(name).shape);
            EXPECT_EQ(part.at(name).floats, whole.at(name).floats);
        }
    }
}

TEST(CoreMLBoundInputs, ABoundInputIsNotGivenAgainAndTheOthersAreRequired) {
    test::TemporaryFolder folder;
    const auto model = CoreMLModel::fromProgram(program, folder.path());
    const auto other = CoreMLModel::fromProgram(program, folder.path());
    const auto bound = model->bind({{"memory", floats({3}, {1, 2, 3})}});
    const auto failure = [](auto action) {
        try {
            action();
        } catch (const CoreMLProgramError& error) {
            EXPECT_EQ(error.errorCase(), CoreMLProgramErrorCase::invalidRun);
            return std::string(error.what());
        }
        ADD_FAILURE() << "ran";
        return std::string();
    };
    EXPECT_NE(
        failure([&] {
            model->predict({{"memory", floats({3}, {1, 2, 3})}, {"step", floats({3}, {1, 1, 1})}}, *bound);
        }).find("already bound"),
        std::string::npos);
    EXPECT_NE(failure([&] { model->predict({}, *bound); }).find("'step' is missing"), std::string::npos);
    EXPECT_NE(failure([&] {
                  other->predict({{"step", floats({3}, {1, 1, 1})}}, *bound);
              }).find("another model"),
              std::string::npos);
    EXPECT_NE(failure([&] {
                  model->bind({{"memory", floats({2}, {1, 2})}});
              }).find("must be"),
              std::string::npos);
}

} // namespace
} // namespace vell
