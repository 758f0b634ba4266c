// Whole generated encoder programs against a float64 numpy computation of the same blocks from
// the same stored weight values: what each operation's own case cannot show (layouts handed from
// one operation to the next, reshapes around attention, the convolution module's transposes).
#include "Base/ChildProcess.hpp"
#include "Base/Clock.hpp"
#include "CoreMLModel.hpp"
#include "CoreMLTestSupport.hpp"
#include "SyntheticEncoder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <random>

namespace vell {
namespace {

nlohmann::json tensorJson(const std::string& dtype, const std::vector<int64_t>& shape,
                          const nlohmann::json& data) {
    return {{"dtype", dtype}, {"shape", shape}, {"data", data}};
}

TEST(MLEncoderProgram, GeneratedBlocksAgreeWithNumpy) {
    struct Case {
        std::string name;
        test::EncoderDesign design;
    };
    test::EncoderDesign conformer; // two conformer blocks over int8 matrices with per-row scales
    conformer.blocks = 2;
    conformer.width = 16;
    conformer.feedForward = 40;
    conformer.heads = 2;
    conformer.kernel = 9;
    conformer.frames = 13;
    conformer.keepValues = true;
    test::EncoderDesign transformer = conformer; // one transformer block over fp16 matrices
    transformer.blocks = 1;
    transformer.conformer = false;
    transformer.quantized = false;
    transformer.heads = 4;
    for (const Case& c : {Case{"conformer", conformer}, Case{"transformer", transformer}}) {
        SCOPED_TRACE(c.name);
        test::TemporaryFolder folder;
        const test::SyntheticEncoder encoder = test::makeSyntheticEncoder(c.design, folder.path(), 3);
        const int64_t frames = c.design.frames, width = c.design.width;

        std::mt19937 random(9);
        std::uniform_real_distribution<float> uniform(-2, 2);
        std::vector<float> x(static_cast<size_t>(frames * width));
        for (float& v : x)
            v = uniform(random);
        // The last three frames are padding: no query attends to them.
        std::vector<int32_t> mask(static_cast<size_t>(frames * frames));
        for (size_t e = 0; e < mask.size(); ++e)
            mask[e] = static_cast<int64_t>(e % static_cast<size_t>(frames)) < frames - 3 ? 1 : 0;

        nlohmann::json inputs = nlohmann::json::object();
        inputs["x"] = tensorJson("fp32", {1, frames, width}, x);
        nlohmann::json maskData = nlohmann::json::array();
        for (int32_t v : mask)
            maskData.push_back(v != 0);
        inputs["m"] = tensorJson("bool", {frames, frames}, maskData);
        for (const auto& [name, weight] : encoder.weights)
            inputs[name] = tensorJson("fp32", weight.shape, weight.values);
        const nlohmann::json request =
            nlohmann::json::array({{{"expr", "encoder(globals(), " + std::to_string(c.design.blocks) + ", " +
                                                 std::to_string(c.design.heads) + ", " +
                                                 (c.design.conformer ? "True" : "False") + ")"},
                                    {"inputs", inputs}}});
        test::writeFile(folder.path() / "cases.json", request.dump());
        ChildProcess python(ChildProcess::Options{"/usr/bin/python3",
                                                  {std::string(VELL_TEST_SOURCE_DIR) + "/numpy_reference.py",
                                                   (folder.path() / "cases.json").string(),
                                                   (folder.path() / "expected.json").string()}});
        const auto ended = python.waitForExit(uptimeNow() + 120);
        ASSERT_TRUE(ended.has_value());
        ASSERT_EQ(*ended, (ChildProcess::Termination{ChildProcess::Termination::Reason::exit, 0}));
        std::ifstream in(folder.path() / "expected.json");
        const nlohmann::json expected = nlohmann::json::parse(in).at(0).at(0);
        ASSERT_EQ(expected["shape"].get<std::vector<int64_t>>(), (std::vector<int64_t>{1, frames, width}));

        const auto model = CoreMLModel::fromProgram(encoder.program, folder.path());
        const MLTensor y = model
                               ->predict({{"x", test::floats({1, frames, width}, x)},
                                          {"m", test::ints({frames, frames}, mask, MLDataType::boolean)}})
                               .at("y");
        ASSERT_EQ(y.shape, (std::vector<int64_t>{1, frames, width}));
        for (size_t e = 0; e < y.floats.size(); ++e) {
            const double want = expected["data"][e].get<double>();
            EXPECT_NEAR(y.floats[e], want, 1e-4 * std::max(1.0, std::fabs(want))) << e;
        }
    }
}

} // namespace
} // namespace vell
