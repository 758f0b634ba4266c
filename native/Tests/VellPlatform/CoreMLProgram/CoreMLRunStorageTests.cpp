// A run keeps the storage of the tensors it releases for its later results. Tensors here are
// above the size it keeps, so a result that reads stale storage, a buffer handed on while still
// read, or a caller's input taken as the run's own would change the values.
#include "CoreMLModel.hpp"
#include "CoreMLTestSupport.hpp"

#include <cmath>
#include <gtest/gtest.h>

namespace vell {
namespace {

constexpr int64_t rows = 600, columns = 500;

const char* storageProgram = R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [600, 500]> x) {
            tensor<fp32, [600, 500]> doubled = mul(x = x, y = fp32(2.0))[name = string("doubled")];
            tensor<fp32, [600, 500]> shifted = add(x = doubled, y = fp32(1.0))[name = string("shifted")];
            tensor<fp32, [500, 600]> turned = transpose(x = shifted, perm = tensor<int32, [2]>([1, 0]))[name = string("turned")];
            tensor<fp32, [500, 600]> squared = mul(x = turned, y = turned)[name = string("squared")];
            tensor<fp32, [500, 600]> lowered = sub(x = squared, y = fp32(3.0))[name = string("lowered")];
            tensor<fp32, [1, 500, 600]> flat = reshape(x = lowered, shape = tensor<int32, [3]>([1, 500, 600]))[name = string("flat")];
            tensor<fp32, [1, 600, 500]> back = transpose(x = flat, perm = tensor<int32, [3]>([0, 2, 1]))[name = string("back")];
            tensor<fp32, [1, 600, 500]> normed = layer_norm(x = back, axes = tensor<int32, [1]>([1]), epsilon = fp32(0.00001))[name = string("normed")];
            tensor<fp32, [1, 600, 500]> weights = softmax(x = normed, axis = int32(-1))[name = string("weights")];
    } -> (back, weights);
}
)";

TEST(CoreMLRunStorage, ReusedStorageGivesTheValuesOfFreshStorage) {
    test::TemporaryFolder folder;
    const auto model = CoreMLModel::fromProgram(storageProgram, folder.path());
    MLTensor x = MLTensor::zeros(MLDataType::float32, {rows, columns});
    for (size_t k = 0; k < x.floats.size(); ++k)
        x.floats[k] = static_cast<float>(static_cast<int>(k % 97) - 48) / 16.0f;
    const MLTensor original = x;

    // The same float steps as the program, then the normalization over rows and softmax in double.
    std::vector<float> back(x.floats.size());
    for (size_t k = 0; k < back.size(); ++k) {
        const float shifted = x.floats[k] * 2.0f + 1.0f;
        back[k] = shifted * shifted - 3.0f;
    }
    std::vector<double> weights(back.size());
    for (int64_t c = 0; c < columns; ++c) {
        double mean = 0, variance = 0;
        for (int64_t r = 0; r < rows; ++r)
            mean += back[r * columns + c];
        mean /= rows;
        for (int64_t r = 0; r < rows; ++r)
            variance += (back[r * columns + c] - mean) * (back[r * columns + c] - mean);
        variance /= rows;
        for (int64_t r = 0; r < rows; ++r)
            weights[r * columns + c] = (back[r * columns + c] - mean) / std::sqrt(variance + 1e-5);
    }
    for (int64_t r = 0; r < rows; ++r) {
        double largest = -INFINITY, sum = 0;
        for (int64_t c = 0; c < columns; ++c)
            largest = std::max(largest, weights[r * columns + c]);
        for (int64_t c = 0; c < columns; ++c)
            sum += weights[r * columns + c] = std::exp(weights[r * columns + c] - largest);
        for (int64_t c = 0; c < columns; ++c)
            weights[r * columns + c] /= sum;
    }

    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const std::map<std::string, MLTensor> inputs{{"x", x}};
        const auto outputs = model->predict(inputs);
        EXPECT_EQ(outputs.at("back").floats, back);
        const auto& got = outputs.at("weights").floats;
        ASSERT_EQ(got.size(), weights.size());
        double worst = 0;
        for (size_t k = 0; k < got.size(); ++k)
            worst = std::max(worst, std::fabs(got[k] - weights[k]) / weights[k]);
        EXPECT_LT(worst, 1e-4);
        // The run read the caller's input where it lies and never took its storage.
        EXPECT_EQ(inputs.at("x").floats, original.floats);
    }
}

} // namespace
} // namespace vell
