// gather over a stored fp16 table reads only the rows it is asked for; the result must be the
// one a gather over the expanded table gives.
#include "CoreMLModel.hpp"
#include "CoreMLProgramError.hpp"
#include "CoreMLTestSupport.hpp"

#include <gtest/gtest.h>

namespace vell {
namespace {

TEST(MLGatherWeight, GathersRowsOfAStoredTable) {
    test::TemporaryFolder folder;
    std::vector<float> table;
    for (int k = 0; k < 12; ++k)
        table.push_back(0.5f * static_cast<float>(k) - 2.0f);
    test::WeightFileBuilder weights;
    const uint64_t offset = weights.addHalves(table);
    test::writeFile(folder.path() / "weights" / "weight.bin", weights.bytes());
    const std::string program = R"(program(1.0)
{
    func main<ios17>(tensor<int32, [2, 2]> ids) {
            tensor<fp16, [4, 3]> table = const()[name = string("table"), val = tensor<fp16, [4, 3]>(BLOBFILE(path = string("@model_path/weights/weight.bin"), offset = uint64()" +
                                std::to_string(offset) + R"()))];
            tensor<fp16, [2, 2, 3]> rows = gather(x = table, indices = ids, axis = int32(0))[name = string("rows")];
    } -> (rows);
}
)";
    const auto model = CoreMLModel::fromProgram(program, folder.path());
    const auto rows = model->predict({{"ids", test::ints({2, 2}, {2, -1, 0, 0})}}).at("rows");
    EXPECT_EQ(rows.shape, (std::vector<int64_t>{2, 2, 3}));
    EXPECT_EQ(rows.floats, (std::vector<float>{1, 1.5f, 2, 2.5f, 3, 3.5f, -2, -1.5f, -1, -2, -1.5f, -1}));
    try {
        model->predict({{"ids", test::ints({2, 2}, {4, 0, 0, 0})}});
        ADD_FAILURE() << "ran";
    } catch (const CoreMLProgramError& error) {
        EXPECT_NE(std::string(error.what()).find("out of range"), std::string::npos) << error.what();
    }
}

} // namespace
} // namespace vell
