#pragma once

#include "MLTensor.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vell {

// A declared type: a tensor (shape dims -1 where unknown or symbolic) or a scalar (empty shape).
struct MILType {
    MLDataType dtype = MLDataType::float32;
    std::vector<int64_t> shape;
    bool unknownRank = false;

    // True when `actual` has this type: same element type, same rank, equal known dims.
    bool admits(MLDataType actualType, const std::vector<int64_t>& actualShape) const;
    std::string text() const;
};

// Where a constant's bytes live: a weight file named relative to the model folder and the offset
// of the blob's record in it.
struct MILBlobReference {
    std::string path;
    uint64_t offset = 0;
};

// One operand: a value named in the program, a literal, or a blob of the weight file.
struct MILOperand {
    std::string name;
    std::shared_ptr<const MLTensor> literal;
    std::optional<MILBlobReference> blob;
    MILType type; // the literal's or blob's declared type
};

// An argument: one operand, or a tuple of them for variadic inputs such as concat's values.
struct MILArgument {
    std::string parameter;
    std::vector<MILOperand> operands;
    bool isTuple = false;
};

// The shapes a flexible input admits, as the function's FlexibleShapeInformation declares them:
// a range per dimension (an upper bound of -1 is unbounded), or a list of whole shapes.
struct MILShapeConstraint {
    std::vector<std::pair<int64_t, int64_t>> ranges;
    std::vector<std::vector<int64_t>> enumerated;

    bool admits(const std::vector<int64_t>& shape) const;
    // "[[1, 1], [1, 32000]]" for ranges, "one of [1, 3], [1, 5]" for enumerated shapes.
    std::string text() const;
};

struct MILNamedType {
    MILType type;
    std::string name;
    // For a function's inputs: the declared flexible shapes, if any.
    std::optional<MILShapeConstraint> shapes;
};

struct MILOperation {
    std::string op;
    std::vector<MILArgument> inputs;
    // The bracketed attributes after the call (name, and val for const).
    std::vector<MILArgument> attributes;
    std::vector<MILNamedType> outputs;
    size_t line = 0;

    const MILArgument* input(std::string_view parameter) const;
    const MILArgument* attribute(std::string_view parameter) const;
};

struct MILFunction {
    std::string name;
    std::string opset; // "ios17", ...
    std::vector<MILNamedType> inputs;
    std::vector<MILOperation> operations;
    std::vector<std::string> outputs;
};

struct MILProgram {
    std::string version; // "1.0", "1.3"
    std::vector<MILFunction> functions;

    const MILFunction* function(std::string_view name) const;
};

// Reads program text in both published syntaxes: typed literals (`tensor<int32, []>(0)`) and bare
// ones (`int32(0)`). Nested blocks are refused by the name of their operation. Throws
// CoreMLProgramError(invalidProgram) with the line of the fault.
MILProgram parseMILProgram(std::string_view text);

} // namespace vell
