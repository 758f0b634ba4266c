// Flexible input shapes as compiled files declare them, metadata.json's forms for them, the index
// types of topk and reduce_argmax, and the refusal of arguments the runtime does not read.

#include "CoreMLModel.hpp"
#include "CoreMLProgramError.hpp"
#include "CoreMLTestSupport.hpp"

#include <gtest/gtest.h>

namespace vell {
namespace {

using test::floats;

std::string flexibleProgram(const std::string& information) {
    return R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, ?]> x))" +
           (information.empty() ? std::string() : " [FlexibleShapeInformation = " + information + "]") + R"( {
            tensor<fp32, [1, ?]> y = relu(x = x)[name = string("y")];
    } -> (y);
}
)";
}

const std::string kType = "tuple<tuple<tensor<string, []>, dict<tensor<string, []>, tensor<int32, [?]>>>, "
                          "tuple<tensor<string, []>, dict<tensor<string, []>, list<tensor<int32, [2]>, ?>>>>";

std::string refusalOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const CoreMLProgramError& error) {
        return error.what();
    }
    return "(accepted)";
}

TEST(CoreMLFlexibleShapes, RangesAndEnumeratedShapesDecideWhatARunTakes) {
    test::TemporaryFolder folder;
    const auto ranged = CoreMLModel::fromProgram(
        flexibleProgram(
            kType + R"(((("DefaultShapes", {{"x", [1, 1]}}), ("RangeDims", {{"x", [[1, 1], [2, 8]]}}))))"),
        folder.path());
    EXPECT_NO_THROW(ranged->predict({{"x", floats({1, 2}, {1, -1})}}));
    EXPECT_NO_THROW(ranged->predict({{"x", floats({1, 8}, std::vector<float>(8))}}));
    EXPECT_EQ(
        refusalOf([&] {
            ranged->predict({{"x", floats({1, 9}, std::vector<float>(9))}});
        }),
        "The input 'x' has the shape [1, 9], outside the shapes the program accepts: [[1, 1], [2, 8]].");
    EXPECT_EQ(
        refusalOf([&] {
            ranged->predict({{"x", floats({1, 1}, {1})}});
        }),
        "The input 'x' has the shape [1, 1], outside the shapes the program accepts: [[1, 1], [2, 8]].");

    // An upper bound of -1 is unbounded.
    const auto open = CoreMLModel::fromProgram(
        flexibleProgram(kType + R"(((("RangeDims", {{"x", [[1, 1], [4, -1]]}}))))"), folder.path());
    EXPECT_NO_THROW(open->predict({{"x", floats({1, 5000}, std::vector<float>(5000))}}));
    EXPECT_NE(refusalOf([&] {
                  open->predict({{"x", floats({1, 3}, {1, 2, 3})}});
              }).find("[4, unbounded]"),
              std::string::npos);

    // Enumerated shapes, named or listed.
    for (const std::string shapes : {R"({{"s0", [1, 3]}, {"s1", [1, 5]}})", "[[1, 3], [1, 5]]"}) {
        SCOPED_TRACE(shapes);
        const auto enumerated = CoreMLModel::fromProgram(
            flexibleProgram(kType + R"(((("EnumeratedShapes", {{"x", )" + shapes + "}})))"), folder.path());
        EXPECT_NO_THROW(enumerated->predict({{"x", floats({1, 5}, std::vector<float>(5))}}));
        EXPECT_EQ(
            refusalOf([&] {
                enumerated->predict({{"x", floats({1, 4}, std::vector<float>(4))}});
            }),
            "The input 'x' has the shape [1, 4], outside the shapes the program accepts: one of [1, 3], "
            "[1, 5].");
    }
}

TEST(CoreMLFlexibleShapes, DeclarationsThatCannotBeHonouredAreRefusedAtLoad) {
    test::TemporaryFolder folder;
    const std::pair<std::string, std::string> cases[] = {
        {kType + R"(((("RangeDims", {{"z", [[1, 1], [1, 8]]}}))))", "names 'z', which is not an input"},
        {kType + R"(((("RangeDims", {{"x", [[1, 8]]}}))))", "does not give one range per dimension"},
        {kType + R"(((("RangeDims", {{"x", [[2, 2], [1, 8]]}}))))", "excludes the declared dimension 1"},
        {kType + R"(((("RangeDims", {{"x", [[1, 1], [9, 8]]}}))))", "has an invalid range"},
        {kType + R"(((("EnumeratedShapes", {{"x", [[2, 3]]}}))))", "[2, 3] is not of the declared"},
        {kType + R"(((("ShapeBuckets", {{"x", [1, 1]}}))))",
         "the flexible shape kind 'ShapeBuckets' is not understood"},
    };
    for (const auto& entry : cases) {
        // Named copies: clang 14 cannot capture a structured binding.
        const std::string& information = entry.first;
        const std::string& message = entry.second;
        SCOPED_TRACE(information);
        const std::string refusal =
            refusalOf([&] { CoreMLModel::fromProgram(flexibleProgram(information), folder.path()); });
        EXPECT_NE(refusal.find(message), std::string::npos) << refusal;
    }
    const std::string other = R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, ?]> x) [Specialization = tensor<string, []>("fast")] {
            tensor<fp32, [1, ?]> y = relu(x = x)[name = string("y")];
    } -> (y);
}
)";
    EXPECT_NE(refusalOf([&] {
                  CoreMLModel::fromProgram(other, folder.path());
              }).find("the function attribute 'Specialization' is not understood"),
              std::string::npos);
}

// metadata.json writes a flexible shape as "[]" or as its default shape next to its ranges or
// enumerated shapes: neither fixes it. A fixed shape that disagrees is still refused.
TEST(CoreMLFlexibleShapes, MetadataFormsOfFlexibleShapesFixNothing) {
    const std::string program = flexibleProgram(kType + R"(((("RangeDims", {{"x", [[1, 1], [1, 100]]}}))))");
    const auto metadata = [](const std::string& input, const std::string& output) {
        return R"([{"inputSchema" : [{"name" : "x", "dataType" : "Float32", )" + input +
               R"(}], "outputSchema" : [{"name" : "y", "dataType" : "Float32", )" + output + "}]}]";
    };
    const std::string accepted[] = {
        metadata(R"("shape" : "[1, 1]", "hasShapeFlexibility" : "1", "shapeRange" : "[[1, 1], [1, 100]]")",
                 R"("shape" : "[]")"),
        metadata(R"("shape" : "[1, 3]", "enumeratedShapes" : "[[1, 3], [1, 5]]")", R"("shape" : "[]")"),
        metadata(R"("shape" : "[1, 7]")", R"("shape" : "[1, 7]")"),
    };
    for (const auto& text : accepted) {
        SCOPED_TRACE(text);
        test::TemporaryFolder folder;
        test::writeFile(folder.path() / "model.mil", program);
        test::writeFile(folder.path() / "metadata.json", text);
        EXPECT_NO_THROW(CoreMLModel::load(folder.path()));
    }
    test::TemporaryFolder folder;
    test::writeFile(folder.path() / "model.mil", program);
    test::writeFile(folder.path() / "metadata.json", metadata(R"("shape" : "[2, 7]")", R"("shape" : "[]")"));
    EXPECT_NE(refusalOf([&] { CoreMLModel::load(folder.path()); }).find("'x' has the shape [2, 7]"),
              std::string::npos);
}

std::string topkProgram(const std::string& indexType, const std::string& arguments) {
    return R"(program(1.0)
{
    func main<ios17>(tensor<fp16, [2, 5]> x) {
            tensor<fp16, [2, 3]> values, tensor<)" +
           indexType + R"(, [2, 3]> indices = topk(x = x, k = int32(3), axis = int32(-1))" + arguments +
           R"()[name = string("t")];
    } -> (values, indices);
}
)";
}

TEST(CoreMLFlexibleShapes, TopKGivesTheIndexTypeAskedForInTheOrderAsked) {
    test::TemporaryFolder folder;
    const MLTensor x = floats({2, 5}, {3, 1, 4, 1, 5, 9, 2, 6, 5, 3}, MLDataType::float16);
    struct Case {
        std::string indexType, arguments;
        std::vector<int32_t> indices;
        std::vector<float> values;
    };
    const Case cases[] = {
        {"int32", "", {4, 2, 0, 0, 2, 3}, {5, 4, 3, 9, 6, 5}},
        {"int32", R"(, output_indices_dtype = string("int32"))", {4, 2, 0, 0, 2, 3}, {5, 4, 3, 9, 6, 5}},
        {"uint16",
         R"(, output_indices_dtype = string("uint16"), sort = bool(true))",
         {4, 2, 0, 0, 2, 3},
         {5, 4, 3, 9, 6, 5}},
        // Equal values keep their order along the axis.
        {"uint16",
         R"(, output_indices_dtype = string("uint16"), ascending = bool(true), sort = bool(false))",
         {1, 3, 0, 1, 4, 3},
         {1, 1, 3, 2, 3, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const auto model = CoreMLModel::fromProgram(topkProgram(c.indexType, c.arguments), folder.path());
        const auto out = model->predict({{"x", x}});
        EXPECT_EQ(out.at("indices").dtype, c.indexType == "uint16" ? MLDataType::uint16 : MLDataType::int32);
        EXPECT_EQ(out.at("indices").ints, c.indices);
        EXPECT_EQ(out.at("values").floats, c.values);
    }

    // Values alone.
    const auto valuesOnly = CoreMLModel::fromProgram(R"(program(1.0)
{
    func main<ios17>(tensor<fp16, [2, 5]> x) {
            tensor<fp16, [2, 1]> values = topk(x = x, k = int32(1), return_indices = bool(false))[name = string("t")];
    } -> (values);
}
)",
                                                     folder.path());
    EXPECT_EQ(valuesOnly->predict({{"x", x}}).at("values").floats, (std::vector<float>{5, 9}));

    // A type the operation does not offer is refused by name when the step runs.
    const auto int16 = CoreMLModel::fromProgram(
        topkProgram("int16", R"(, output_indices_dtype = string("int16"))"), folder.path());
    EXPECT_NE(refusalOf([&] {
                  int16->predict({{"x", x}});
              }).find("the index type 'int16' is not int32 or uint16"),
              std::string::npos);
}

TEST(CoreMLFlexibleShapes, ArgmaxGivesTheIndexTypeAskedFor) {
    test::TemporaryFolder folder;
    const auto model = CoreMLModel::fromProgram(R"(program(1.0)
{
    func main<ios17>(tensor<fp16, [2, 5]> x) {
            tensor<uint16, [2]> best = reduce_argmax(x = x, axis = int32(-1), keep_dims = bool(false), output_dtype = string("uint16"))[name = string("b")];
    } -> (best);
}
)",
                                                folder.path());
    const auto out =
        model->predict({{"x", floats({2, 5}, {3, 1, 4, 1, 5, 9, 2, 6, 5, 3}, MLDataType::float16)}});
    EXPECT_EQ(out.at("best").dtype, MLDataType::uint16);
    EXPECT_EQ(out.at("best").ints, (std::vector<int32_t>{4, 0}));
}

// An argument the runtime would not read would be dropped silently and the operation would
// compute something else; such programs are refused when they load, naming the argument.
TEST(CoreMLFlexibleShapes, ArgumentsTheRuntimeDoesNotReadAreRefusedAtLoad) {
    test::TemporaryFolder folder;
    const auto program = [](const std::string& statement) {
        return R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [2, 4]> x) {
            )" +
               statement +
               R"(
    } -> (y);
}
)";
    };
    const std::pair<std::string, std::string> cases[] = {
        {R"(tensor<fp32, [2, 4]> y = softmax(x = x, axis = int32(-1), temperature = fp32(2))[name = string("y")];)",
         "model.mil line 4, softmax: this runtime does not understand the argument 'temperature'."},
        {R"(tensor<fp32, [2, 4]> y = relu(x = x)[name = string("y"), precision = string("high")];)",
         "model.mil line 4, relu: this runtime does not understand the attribute 'precision'."},
        {R"(tensor<fp32, [2, 4]> y = const()[name = string("y"), val = tensor<fp32, [2, 4]>([1, 2, 3, 4, 5, 6, 7, 8]), scale = fp32(2)];)",
         "model.mil line 4, const: this runtime does not understand the attribute 'scale'."},
    };
    for (const auto& entry : cases) {
        const std::string& statement = entry.first;
        const std::string& message = entry.second;
        SCOPED_TRACE(statement);
        EXPECT_EQ(refusalOf([&] { CoreMLModel::fromProgram(program(statement), folder.path()); }), message);
    }
    // Every operation the runtime runs has its list of arguments.
    for (const auto& [name, function] : mlOperations()) {
        (void)function;
        EXPECT_TRUE(mlOperationParameters().contains(name)) << name;
    }
}

} // namespace
} // namespace vell
