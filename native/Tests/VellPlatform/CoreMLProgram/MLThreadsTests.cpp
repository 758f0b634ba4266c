#include "CoreMLModel.hpp"
#include "CoreMLTestSupport.hpp"
#include "MLThreads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <cstring>
#include <random>
#include <stdexcept>

namespace vell {
namespace {

// Every test of this folder runs its kernels on two threads of the pool (OpenBLAS runs inside
// them, on one). Tests that need another count set it and restore two.
class TwoKernelThreads : public ::testing::Environment {
  public:
    void SetUp() override { MLThreads::setCount(2); }
};
[[maybe_unused]] auto* const twoKernelThreads = ::testing::AddGlobalTestEnvironment(new TwoKernelThreads);

class KernelThreadCount {
  public:
    explicit KernelThreadCount(size_t count) { MLThreads::setCount(count); }
    ~KernelThreadCount() { MLThreads::setCount(2); }
};

TEST(MLThreads, SplitLoopsCoverEveryIndexOnce) {
    struct Case {
        size_t threads, total, grain;
    };
    for (const Case& c : {Case{2, 0, 1}, Case{2, 1, 1}, Case{2, 7, 1}, Case{2, 1000, 16}, Case{2, 5, 100},
                          Case{1, 50, 1}, Case{3, 1001, 1}, Case{3, 40, 4}}) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.total) + " by " +
                     std::to_string(c.grain));
        KernelThreadCount threads(c.threads);
        EXPECT_EQ(MLThreads::count(), c.threads);
        std::vector<std::atomic<int>> seen(c.total);
        std::atomic<int> ranges{0};
        std::mutex idsMutex;
        std::set<std::thread::id> ids;
        MLThreads::parallelFor(c.total, c.grain, [&](size_t begin, size_t end) {
            EXPECT_LT(begin, end);
            ++ranges;
            {
                std::lock_guard lock(idsMutex);
                ids.insert(std::this_thread::get_id());
            }
            for (size_t k = begin; k < end; ++k)
                ++seen[k];
        });
        for (size_t k = 0; k < c.total; ++k)
            EXPECT_EQ(seen[k].load(), 1) << k;
        EXPECT_LE(static_cast<size_t>(ranges.load()), c.threads == 1 ? 1 : 4 * c.threads);
        // Threads started for a larger count stay out once it is lowered.
        EXPECT_LE(ids.size(), c.threads);
    }
}

// A one-row product large enough to be split over the pool in blocks of columns, with B
// transposed or not, against a float64 sum; beta 0 ignores what C held.
TEST(MLThreads, SplitOneRowProducts) {
    KernelThreadCount threads(3);
    constexpr size_t k = 1024, n = 8205; // just above the size that is split
    std::mt19937 random(11);
    std::uniform_real_distribution<float> uniform(-1, 1);
    std::vector<float> a(k), b(k * n);
    for (float& v : a)
        v = uniform(random);
    for (float& v : b)
        v = uniform(random);
    for (const bool transposeB : {false, true}) {
        SCOPED_TRACE(transposeB ? "B transposed" : "B as is");
        std::vector<float> c(n, std::numeric_limits<float>::quiet_NaN());
        MLThreads::sgemm(false, transposeB, 1, n, k, 1.0f, a.data(), k, b.data(), transposeB ? k : n, 0.0f,
                         c.data(), n);
        for (size_t j = 0; j < n; ++j) {
            double expected = 0;
            for (size_t i = 0; i < k; ++i)
                expected += static_cast<double>(a[i]) * (transposeB ? b[j * k + i] : b[i * n + j]);
            ASSERT_NEAR(c[j], expected, 1e-3) << j;
        }
    }
}

// A range that throws fails the whole loop once the others are done; a loop started inside a
// range runs inline instead of waiting for the busy pool; the pool serves the next loop after.
TEST(MLThreads, FailuresAndNestedLoops) {
    std::atomic<int> done{0}, failed{0};
    EXPECT_THROW(MLThreads::parallelFor(100, 1,
                                        [&](size_t begin, size_t end) {
                                            if (begin == 0) {
                                                failed = static_cast<int>(end);
                                                throw std::runtime_error("range failed");
                                            }
                                            done += static_cast<int>(end - begin);
                                        }),
                 std::runtime_error);
    EXPECT_GT(failed.load(), 0);
    EXPECT_EQ(done.load() + failed.load(), 100);

    std::atomic<int> inner{0};
    MLThreads::parallelFor(4, 1, [&](size_t begin, size_t end) {
        MLThreads::parallelFor(
            10, 1, [&](size_t b, size_t e) { inner += static_cast<int>((e - b) * (end - begin)); });
    });
    EXPECT_EQ(inner.load(), 40);

    std::atomic<int> after{0};
    MLThreads::parallelFor(64, 1, [&](size_t begin, size_t end) { after += static_cast<int>(end - begin); });
    EXPECT_EQ(after.load(), 64);
}

// A decoder-step product over an fp16 weight and masked attention give the same bits on one
// thread and on three: each output row is computed whole by one thread.
TEST(MLThreads, ResultsDoNotDependOnTheThreadCount) {
    constexpr int64_t outputs = 203, inputs = 160;
    std::mt19937 random(5);
    std::uniform_real_distribution<float> uniform(-1, 1);
    std::vector<float> weight(static_cast<size_t>(outputs * inputs));
    for (float& v : weight)
        v = uniform(random);
    test::WeightFileBuilder builder;
    const uint64_t offset = builder.addHalves(weight);
    test::TemporaryFolder folder;
    test::writeFile(folder.path() / "weights/weight.bin", builder.bytes());
    const std::string n = std::to_string(outputs), k = std::to_string(inputs);
    const auto model = CoreMLModel::fromProgram(
        "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1, " + k +
            "]> x, tensor<fp32, [2, 40, 16]> q, tensor<fp32, [2, 300, 16]> kv, tensor<bool, [40, 300]> m) {\n"
            "tensor<fp16, [" +
            n + ", " + k + "]> w = const()[val = tensor<fp16, [" + n + ", " + k +
            "]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
            std::to_string(offset) +
            ")))];\n"
            "tensor<fp32, [1, " +
            n +
            "]> y = linear(x = x, weight = w);\n"
            "tensor<fp32, [2, 40, 16]> a = scaled_dot_product_attention(query = q, key = kv, value = kv, "
            "attn_mask = m);\n    } -> (y, a);\n}\n",
        folder.path());
    auto values = [&](std::vector<int64_t> shape) {
        std::vector<float> v(elementCount(shape));
        for (float& e : v)
            e = uniform(random);
        return test::floats(std::move(shape), std::move(v));
    };
    std::vector<int32_t> mask(40 * 300);
    for (size_t e = 0; e < mask.size(); ++e)
        mask[e] = (e % 300) <= (e / 300) * 7 ? 1 : 0;
    const std::map<std::string, MLTensor> given{{"x", values({1, inputs})},
                                                {"q", values({2, 40, 16})},
                                                {"kv", values({2, 300, 16})},
                                                {"m", test::ints({40, 300}, mask, MLDataType::boolean)}};
    std::map<std::string, MLTensor> one, three;
    {
        KernelThreadCount threads(1);
        one = model->predict(given);
    }
    {
        KernelThreadCount threads(3);
        three = model->predict(given);
    }
    EXPECT_EQ(one.at("y").floats, three.at("y").floats);
    EXPECT_EQ(one.at("a").floats, three.at("a").floats);
}

// Products large enough to be split (into blocks of rows when the result is tall, of columns when
// it is wide, with each transpose) agree with a float64 product.
TEST(MLThreads, SplitProductsAgreeWithAFloat64Product) {
    struct Case {
        size_t m, n, k;
        bool transposeA, transposeB;
    };
    const Case table[] = {
        {301, 37, 800, false, true}, {301, 37, 800, true, false},  {23, 411, 900, false, false},
        {23, 411, 900, true, true},  {1, 9000, 1000, false, true},
    };
    std::mt19937 random(11);
    std::uniform_real_distribution<float> uniform(-1, 1);
    KernelThreadCount threads(3);
    for (const Case& c : table) {
        SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k) +
                     (c.transposeA ? " At" : "") + (c.transposeB ? " Bt" : ""));
        std::vector<float> a(c.m * c.k), b(c.k * c.n), split(c.m * c.n, 0.5f), whole(c.m * c.n, 0.5f);
        for (float& v : a)
            v = uniform(random);
        for (float& v : b)
            v = uniform(random);
        const size_t lda = c.transposeA ? c.m : c.k, ldb = c.transposeB ? c.k : c.n;
        MLThreads::sgemm(c.transposeA, c.transposeB, c.m, c.n, c.k, 0.5f, a.data(), lda, b.data(), ldb, 2.0f,
                         split.data(), c.n);
        for (size_t i = 0; i < c.m; ++i)
            for (size_t j = 0; j < c.n; ++j) {
                double sum = 0;
                for (size_t p = 0; p < c.k; ++p)
                    sum += static_cast<double>(c.transposeA ? a[p * lda + i] : a[i * lda + p]) *
                           (c.transposeB ? b[j * ldb + p] : b[p * ldb + j]);
                whole[i * c.n + j] = static_cast<float>(0.5 * sum + 2.0 * 0.5);
            }
        for (size_t e = 0; e < whole.size(); ++e)
            ASSERT_NEAR(split[e], whole[e], 1e-3) << e;
    }
}

} // namespace
} // namespace vell
