/*
 * Turns the text of an ML program into a list of steps over numbered slots and runs it. build()
 * checks the operations, evaluates constants and constexpr operations once into constants_, and
 * makes a step of each other operation in program order. A run has its own slots: placeInputs()
 * fills those of the inputs, runStep() reads arguments and stores results, and values other than
 * outputs are dropped after their last reader. bind() runs ahead the steps that depend only on
 * fixed inputs and constants, and the second predict() runs the rest on top of its values.
 */
#include "CoreMLModel.hpp"
#include "MLRunBuffers.hpp"

#include "Base/CancellationError.hpp"
#include "CoreMLProgramError.hpp"
#include "MLThreads.hpp"
#include "MLWeightFile.hpp"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <unordered_map>

namespace vell {

namespace {

// Drops a run's value, keeping its float storage for the run's later results when nothing else
// holds it (a borrowed input has no owner and is never taken).
void release(MLValue& value) {
    // A borrowed input has a use count of 0 and a value also held elsewhere has more than 1, so
    // both merely lose this reference. The cast is valid because placeInputs() and runStep()
    // create the tensors the run owns as non-const objects.
    if (value.tensor && value.tensor.use_count() == 1)
        MLRunBuffers::give(std::move(const_cast<MLTensor&>(*value.tensor).floats));
    value = MLValue{};
}

// An output of the run: moved out of a value the run made and alone holds (`movable`: not a
// constant, a bound value or an output named twice), else copied.
MLTensor outputOf(const MLValue& value, bool movable) {
    // A value without a tensor is a constant too large to be kept expanded, so it is expanded for
    // the caller here. The value must hold one of the two.
    if (!value.tensor) return value.weight->materialize();
    // The count test also covers a program that returns an input unchanged: a borrowed tensor
    // counts 0 and is copied, so the caller's own tensor is not emptied.
    if (movable && value.tensor.use_count() == 1) return std::move(const_cast<MLTensor&>(*value.tensor));
    return *value.tensor;
}

// Constants this small are also kept expanded, so operations that read them need no expansion
// per run; larger ones stay compact for the matrix kernels.
// Up to 1 MiB expanded: a detector's spectrum basis (66,048 values) is read by every window.
constexpr size_t smallConstantElements = size_t{1} << 18;

// Operations that build() evaluates itself and that never become steps. Each constexpr name here
// needs its own branch in build(): the last branch there takes whatever is left as constexpr_cast.
const std::set<std::string, std::less<>>& constantOperations() {
    static const std::set<std::string, std::less<>> names{
        "const",
        "constexpr_affine_dequantize",
        "constexpr_lut_to_dense",
        "constexpr_blockwise_shift_scale",
        "constexpr_sparse_to_dense",
        "constexpr_cast",
        "constexpr_lut_to_sparse",
        "constexpr_sparse_blockwise_shift_scale",
    };
    return names;
}

[[noreturn]] void failProgram(const MILOperation& operation, const std::string& what) {
    throw CoreMLProgramError(CoreMLProgramErrorCase::invalidProgram,
                             "model.mil line " + std::to_string(operation.line) + ", " + operation.op + ": " +
                                 what + ".");
}

// Same message form as failProgram(), but the error case says that the stored weights, or what
// they decode to, do not fit the program.
[[noreturn]] void failWeights(const MILOperation& operation, const std::string& what) {
    throw CoreMLProgramError(CoreMLProgramErrorCase::invalidWeights,
                             "model.mil line " + std::to_string(operation.line) + ", " + operation.op + ": " +
                                 what + ".");
}

// The caller picks the error case, since the same failure means a bad program for one file and bad
// weights for another. An empty file is not an error here; it gives an empty string, which the
// parsers then judge.
std::string readWholeFile(const std::filesystem::path& path, CoreMLProgramErrorCase errorCase) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw CoreMLProgramError(errorCase, path.string() + " cannot be read.");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw CoreMLProgramError(errorCase, path.string() + " cannot be read.");
    return std::move(text).str();
}

// A weight path names a file inside the model folder ("@model_path/weights/weight.bin"); any
// other form could open a file elsewhere, so it is refused.
std::filesystem::path resolveWeightPath(const MILOperation& operation, const std::filesystem::path& folder,
                                        const std::string& path) {
    constexpr std::string_view prefix = "@model_path/";
    if (path.rfind(prefix, 0) != 0)
        failWeights(operation, "the weight path '" + path + "' is not inside the model");
    // "@model_path/weights/weight.bin" leaves "weights/weight.bin". "@model_path//x" leaves "/x",
    // which is absolute: joining it to the folder would discard the folder, so it is refused.
    const std::filesystem::path relative(path.substr(prefix.size()));
    if (relative.empty() || relative.is_absolute())
        failWeights(operation, "the weight path '" + path + "' is invalid");
    // Parts are compared whole, so a file name that merely contains two dots, such as "a..b",
    // still passes.
    for (const auto& part : relative)
        if (part == ".." || part == ".")
            failWeights(operation, "the weight path '" + path + "' leaves the model folder");
    return folder / relative;
}

// Whether a tensor's storage fits its type and shape. Kernels index by shape, so placeInputs()
// checks the caller's tensors with this and runStep() checks each result.
bool storageMatches(const MLTensor& tensor) {
    if (tensor.dtype == MLDataType::string)
        return tensor.shape.empty() && tensor.floats.empty() && tensor.ints.empty() && tensor.bools.empty();
    size_t count = 0;
    // count() throws for a shape it cannot count. That becomes a plain mismatch, so the caller
    // reports it with the name of the input or operation.
    try {
        count = tensor.count();
    } catch (const CoreMLProgramError&) {
        return false;
    }
    const size_t held = tensor.holdsFloats()  ? tensor.floats.size()
                        : tensor.holdsBools() ? tensor.bools.size()
                                              : tensor.ints.size();
    // The sum demands that the two other vectors are empty. A 2x3 float tensor needs 6 floats; 6
    // floats and one stray integer add up to 7 and do not match.
    return held == count && tensor.floats.size() + tensor.ints.size() + tensor.bools.size() == count;
}

// Nothing is returned for a name not listed here, and crossCheck() then leaves the type uncompared
// instead of refusing the model.
std::optional<MLDataType> metadataType(const std::string& name) {
    if (name == "Float32") return MLDataType::float32;
    if (name == "Float16") return MLDataType::float16;
    if (name == "Double" || name == "Float64") return MLDataType::float64;
    if (name == "Int32") return MLDataType::int32;
    return std::nullopt;
}

// Parses a bracketed list: "[1, 80]" gives {1, 80} and "[]" gives an empty shape, which is
// different from nullopt, the answer for text that is no such list.
std::optional<std::vector<int64_t>> metadataShape(const std::string& text) {
    std::string inner = text;
    if (inner.size() < 2 || inner.front() != '[' || inner.back() != ']') return std::nullopt;
    inner = inner.substr(1, inner.size() - 2);
    std::vector<int64_t> shape;
    std::stringstream stream(inner);
    std::string part;
    while (std::getline(stream, part, ',')) {
        const auto begin = part.find_first_not_of(' ');
        // An empty or blank part, as in "[1,,80]", makes the whole text unreadable.
        if (begin == std::string::npos) return std::nullopt;
        part = part.substr(begin);
        size_t used = 0;
        try {
            shape.push_back(std::stoll(part, &used));
        } catch (const std::exception&) {
            return std::nullopt;
        }
        // stoll() stops at the first character that is no digit, so what follows must be blanks:
        // "80 " passes, "80x" does not.
        if (part.find_first_not_of(' ', used) != std::string::npos) return std::nullopt;
    }
    return shape;
}

// Checks one schema of metadata.json against the program's declared names and types.
void crossCheck(const nlohmann::json& schema, const std::vector<MILNamedType>& declared, const char* what) {
    // Throws every time, so the code after a failed check can rely on that check, for example on
    // `match` pointing at an entry.
    auto fail = [&](const std::string& message) {
        throw CoreMLProgramError(CoreMLProgramErrorCase::invalidWeights,
                                 std::string("metadata.json: ") + what + " " + message + ".");
    };
    // load() passes a null value where the key is absent, which ends here too.
    if (!schema.is_array()) fail("schema is missing");
    std::set<std::string> seen;
    for (const auto& entry : schema) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string())
            fail("entry has no name");
        const std::string name = entry["name"].get<std::string>();
        const auto match = std::find_if(declared.begin(), declared.end(),
                                        [&](const MILNamedType& item) { return item.name == name; });
        if (match == declared.end()) fail("'" + name + "' is not in the program");
        if (!seen.insert(name).second) fail("'" + name + "' is listed twice");
        if (entry.contains("dataType") && entry["dataType"].is_string()) {
            const auto type = metadataType(entry["dataType"].get<std::string>());
            // Compared only where the metadata names a type that metadataType() knows.
            if (type && *type != match->type.dtype)
                fail("'" + name + "' is " + entry["dataType"].get<std::string>() +
                     " but the program declares " + match->type.text());
        }
        // A flexible shape is written as "[]" or as its default shape beside its ranges or
        // enumerated shapes: it fixes nothing, and the program's declaration decides.
        const auto flag = [&](const char* key) {
            return entry.contains(key) && entry[key].is_string() && entry[key].get<std::string>() == "1";
        };
        const bool flexible = flag("hasShapeFlexibility") || entry.contains("shapeRange") ||
                              entry.contains("enumeratedShapes") || entry.contains("shapeFlexibility");
        if (entry.contains("shape") && entry["shape"].is_string() && !match->type.unknownRank && !flexible) {
            const auto shape = metadataShape(entry["shape"].get<std::string>());
            // A shape that cannot be read, or "[]" beside a declared shape with dimensions, says
            // nothing to compare. This is the last check of an entry, so going on to the next one
            // skips no other.
            if (!shape || (shape->empty() && !match->type.shape.empty())) continue;
            bool agrees = shape->size() == match->type.shape.size();
            // A negative declared dimension accepts any size. Declared [-1, 80] agrees with "[1,
            // 80]" but not with "[1, 64]"; a different rank never agrees.
            for (size_t d = 0; agrees && d < shape->size(); ++d)
                agrees = match->type.shape[d] < 0 || match->type.shape[d] == (*shape)[d];
            if (!agrees)
                fail("'" + name + "' has the shape " + entry["shape"].get<std::string>() +
                     " but the program declares " + match->type.text());
        }
    }
    // The entries are distinct and each one was found in the program, so equal counts mean that no
    // declared value was left out.
    if (seen.size() != declared.size()) fail("schema does not list every one of the program's values");
}

} // namespace

// Takes the program's text and the function to run from the caller; `folder` serves only to find
// weight files, and no metadata.json is read. Any error of parsing or building leaves as an
// exception, so a half-built model is not returned.
std::shared_ptr<const CoreMLModel> CoreMLModel::fromProgram(std::string_view text,
                                                            const std::filesystem::path& folder,
                                                            std::string_view function) {
    std::shared_ptr<CoreMLModel> model(new CoreMLModel());
    model->build(parseMILProgram(text), folder, function);
    return model;
}

std::shared_ptr<const CoreMLModel> CoreMLModel::load(const std::filesystem::path& folder) {
    const std::string text = readWholeFile(folder / "model.mil", CoreMLProgramErrorCase::invalidProgram);
    std::shared_ptr<CoreMLModel> model(new CoreMLModel());
    // The model is complete before the metadata is read, because the cross-check needs its
    // declared inputs and outputs.
    model->build(parseMILProgram(text), folder, "main");

    const std::string metadataText =
        readWholeFile(folder / "metadata.json", CoreMLProgramErrorCase::invalidWeights);
    // With exceptions turned off, malformed text gives a discarded value. It is neither array nor
    // object, so it fails the object check below.
    nlohmann::json metadata = nlohmann::json::parse(metadataText, nullptr, false);
    // The description may be wrapped in an array of one element; an array of any other length is
    // refused below.
    if (metadata.is_array() && metadata.size() == 1) metadata = metadata[0];
    if (!metadata.is_object())
        throw CoreMLProgramError(CoreMLProgramErrorCase::invalidWeights,
                                 "metadata.json is not a JSON object.");
    crossCheck(metadata.contains("inputSchema") ? metadata["inputSchema"] : nlohmann::json(), model->inputs(),
               "input");
    crossCheck(metadata.contains("outputSchema") ? metadata["outputSchema"] : nlohmann::json(),
               model->outputs(), "output");
    return model;
}

void CoreMLModel::build(MILProgram program, const std::filesystem::path& folder,
                        std::string_view functionName) {
    const auto function = std::find_if(program.functions.begin(), program.functions.end(),
                                       [&](const MILFunction& f) { return f.name == functionName; });
    if (function == program.functions.end())
        throw CoreMLProgramError(CoreMLProgramErrorCase::invalidProgram,
                                 "The program has no function '" + std::string(functionName) + "'.");
    // The steps made below point at the operations inside function_, so it must not be changed or
    // moved once they exist.
    function_ = std::move(*function);

    // All unknown names are gathered before failing, so one error lists them all, each once and in
    // sorted order. After this check the lookup of a step's function cannot miss.
    std::set<std::string> unsupported;
    for (const auto& operation : function_.operations)
        if (!constantOperations().contains(operation.op) && !mlOperations().contains(operation.op))
            unsupported.insert(operation.op);
    if (!unsupported.empty()) {
        std::string names;
        for (const auto& name : unsupported)
            names += (names.empty() ? "" : ", ") + name;
        throw CoreMLProgramError(CoreMLProgramErrorCase::unsupportedOperation,
                                 "The program uses operations this runtime does not implement: " + names +
                                     ".");
    }

    // An argument the runtime does not read would be silently dropped and the operation would
    // compute something else: every argument must be one its operation reads.
    for (const auto& operation : function_.operations) {
        const auto known = mlOperationParameters().find(operation.op);
        const bool constant = constantOperations().contains(operation.op);
        const auto refuse = [&](const std::string& kind, const std::string& name) {
            throw CoreMLProgramError(CoreMLProgramErrorCase::unsupportedOperation,
                                     "model.mil line " + std::to_string(operation.line) + ", " +
                                         operation.op + ": this runtime does not understand the " + kind +
                                         " '" + name + "'.");
        };
        // A const takes no call arguments at all; its value comes as the attribute "val". For the
        // others, an operation absent from the parameter table accepts none.
        for (const auto& argument : operation.inputs)
            if (known == mlOperationParameters().end() || !known->second.contains(argument.parameter) ||
                operation.op == "const")
                refuse("argument", argument.parameter);
        // The attribute "name" is accepted on every operation. Any other is accepted only on a
        // constant operation whose table entry lists it, so an ordinary operation with an extra
        // attribute is refused.
        for (const auto& attribute : operation.attributes)
            if (attribute.parameter != "name" && (!constant || known == mlOperationParameters().end() ||
                                                  !known->second.contains(attribute.parameter)))
                refuse("attribute", attribute.parameter);
    }

    // Names exist only while building; after that, values are known by slot number. This map also
    // shows whether a name was defined already.
    std::unordered_map<std::string, size_t> slotOf;
    std::vector<MILType> slotTypes;
    // constants_, slotTypes and slotCount_ grow together, so a slot number is valid in each. The
    // first call returns 0 and leaves the count at 1. An entry of constants_ that stays empty
    // marks a slot that a run has to fill.
    auto newSlot = [&](const MILType& type) {
        constants_.emplace_back();
        slotTypes.push_back(type);
        return slotCount_++;
    };
    // Gives a name its slot, and a name may be defined once. `operation` is null for the
    // function's inputs, which have no operation to name in the error.
    auto define = [&](const MILOperation* operation, const MILNamedType& named) {
        const size_t slot = newSlot(named.type);
        if (!slotOf.emplace(named.name, slot).second) {
            if (operation) failProgram(*operation, "'" + named.name + "' is defined twice");
            throw CoreMLProgramError(CoreMLProgramErrorCase::invalidProgram,
                                     "The input '" + named.name + "' is declared twice.");
        }
        return slot;
    };
    for (const auto& input : function_.inputs)
        inputSlots_.push_back(define(nullptr, input));

    // Keeps each weight file open for the whole build, so constants that share a file do not open
    // it again. The files are released when build() ends.
    std::unordered_map<std::string, std::unique_ptr<MLWeightFile>> weightFiles;
    // A small weight ends up with both forms: the compact one and the expanded tensor. At 4 bytes
    // per float the limit of 262,144 elements is 1 MiB. constantBytes_ counts only the stored
    // form, not the extra expanded copy.
    auto setConstant = [&](size_t slot, MLValue value) {
        if (value.weight) {
            constantBytes_ += value.weight->storedBytes();
            if (!value.tensor && value.weight->count() <= smallConstantElements)
                value.tensor = std::make_shared<const MLTensor>(value.weight->materialize());
        } else if (value.tensor) {
            constantBytes_ += value.tensor->storedBytes();
        }
        constants_[slot] = std::move(value);
    };
    // Turns an operand into the slot it is read from. Names must already be defined, so the order
    // of the program is an order in which the steps can run, which bind() and both forms of
    // predict() depend on.
    auto operandSlot = [&](const MILOperation& operation, const MILOperand& operand) -> size_t {
        if (operand.blob) failProgram(operation, "a weight may only be the value of a const");
        if (operand.literal) {
            // A literal written in place gets an unnamed constant slot of its own, so runStep()
            // can treat all operands alike.
            const size_t slot = newSlot(operand.type);
            setConstant(slot, MLValue{operand.literal, nullptr});
            return slot;
        }
        const auto found = slotOf.find(operand.name);
        if (found == slotOf.end())
            failProgram(operation, "'" + operand.name + "' is used before it is defined");
        return found->second;
    };
    // A weight stored in a weight file of the model folder.
    auto blobWeight = [&](const MILOperation& operation, const MILOperand& operand) {
        const auto path = resolveWeightPath(operation, folder, operand.blob->path);
        auto& file = weightFiles[path.string()];
        if (!file) file = std::make_unique<MLWeightFile>(path);
        // The number of values read comes from the declared shape, not from the file, so reader
        // and declaration cannot disagree about the length.
        const size_t count = elementCount(operand.type.shape);
        MLBlobBytes bytes = file->read(operand.blob->offset, operand.type.dtype, count);
        return MLWeight::dense(operand.type.dtype, operand.type.shape, std::move(bytes));
    };
    // The compact value of a constant argument of a constexpr operation. Programs write these
    // arguments either in the call's parentheses or, as compiled files do, as bracketed
    // attributes whose values may be weights of the weight file.
    auto constantArgument = [&](const MILOperation& operation,
                                std::string_view parameter) -> std::shared_ptr<const MLWeight> {
        // The call's parentheses are looked at first, then the attributes. Null means the argument
        // is absent, which optional arguments rely on; an argument that is present but not
        // constant is an error.
        const MILArgument* argument = operation.input(parameter);
        if (!argument) argument = operation.attribute(parameter);
        if (!argument) return nullptr;
        if (argument->isTuple || argument->operands.size() != 1)
            failProgram(operation, "the argument '" + std::string(parameter) + "' must be a single value");
        if (argument->operands[0].blob) return blobWeight(operation, argument->operands[0]);
        // For a small weight both forms exist, and the compact one is preferred. A constexpr
        // operation may thus take the result of an earlier one, while a function input has neither
        // form and is refused.
        const MLValue& value = constants_[operandSlot(operation, argument->operands[0])];
        if (value.weight) return value.weight;
        if (value.tensor) return MLWeight::literal(value.tensor);
        failProgram(operation, "the argument '" + std::string(parameter) + "' must be a constant");
    };
    // constantArgument() for arguments that must exist: absence becomes an error that names the
    // parameter.
    auto requiredConstant = [&](const MILOperation& operation, std::string_view parameter) {
        auto weight = constantArgument(operation, parameter);
        if (!weight) failProgram(operation, "the argument '" + std::string(parameter) + "' is missing");
        return weight;
    };
    auto shapeArgument = [&](const MILOperation& operation) {
        // The shape is itself a constant of the program, so it is expanded and read element by
        // element; a scalar or a matrix is refused.
        const MLTensor shape = requiredConstant(operation, "shape")->materialize();
        if (!isIntegerType(shape.dtype) || shape.rank() != 1)
            failProgram(operation, "the shape must be an integer vector");
        std::vector<int64_t> dims(shape.count());
        for (size_t k = 0; k < dims.size(); ++k)
            dims[k] = shape.integerAt(k);
        return dims;
    };

    for (const auto& operation : function_.operations) {
        // Evaluated now and stored as a constant; `continue` keeps it out of steps_, so it costs a
        // run nothing.
        if (operation.op == "const") {
            if (operation.outputs.size() != 1) failProgram(operation, "a const has one output");
            const MILArgument* val = operation.attribute("val");
            if (!val || val->isTuple || val->operands.size() != 1 ||
                (!val->operands[0].literal && !val->operands[0].blob))
                failProgram(operation, "a const needs a literal or weight value");
            const MILOperand& operand = val->operands[0];
            const MILType& declared = operation.outputs[0].type;
            // Checked before the slot is defined and before any blob is read, so a wrong
            // declaration is reported as an error of the program, not of the weight file.
            if (!declared.admits(operand.type.dtype, operand.type.shape))
                failProgram(operation, "the value's type " + operand.type.text() + " is not the declared " +
                                           declared.text());
            const size_t slot = define(&operation, operation.outputs[0]);
            if (operand.literal) {
                setConstant(slot, MLValue{operand.literal, nullptr});
            } else {
                setConstant(slot, MLValue{nullptr, blobWeight(operation, operand)});
            }
            continue;
        }
        if (constantOperations().contains(operation.op)) {
            // These two yield a mask together with the nonzero data; the others here yield one
            // value. The count is checked first because the loop over the results below indexes
            // the declared outputs.
            const bool sparsePair = operation.op == "constexpr_lut_to_sparse" ||
                                    operation.op == "constexpr_sparse_blockwise_shift_scale";
            const size_t outputs = sparsePair ? 2 : 1;
            if (operation.outputs.size() != outputs)
                failProgram(operation,
                            "it has " + std::to_string(outputs) + (outputs == 1 ? " output" : " outputs"));
            const auto has = [&](std::string_view parameter) {
                return operation.input(parameter) != nullptr || operation.attribute(parameter) != nullptr;
            };
            // An absent axis stays distinct from axis 0, so the choice of a default is left to the
            // weight function.
            const auto vectorAxis = [&]() -> std::optional<int64_t> {
                const auto axis = constantArgument(operation, "vector_axis");
                if (!axis) return std::nullopt;
                return axis->integerAt(0);
            };
            const auto optionalTensor = [&](std::string_view parameter) -> std::optional<MLTensor> {
                const auto weight = constantArgument(operation, parameter);
                if (!weight) return std::nullopt;
                return weight->materialize();
            };
            std::vector<std::shared_ptr<const MLWeight>> results;
            try {
                if (operation.op == "constexpr_affine_dequantize") {
                    const auto axis = requiredConstant(operation, "axis")->integerAt(0);
                    results.push_back(MLWeight::affineDequantize(
                        requiredConstant(operation, "quantized_data"),
                        requiredConstant(operation, "zero_point")->materialize(),
                        requiredConstant(operation, "scale")->materialize(), axis));
                } else if (operation.op == "constexpr_lut_to_dense") {
                    // The operation comes in two forms, told apart by whether a shape is given:
                    // with one, the indices are unpacked into it; without one, the block form with
                    // an optional vector axis is used.
                    if (has("shape")) {
                        results.push_back(MLWeight::lutToDense(
                            requiredConstant(operation, "indices"),
                            requiredConstant(operation, "lut")->materialize(), shapeArgument(operation)));
                    } else {
                        results.push_back(MLWeight::blockLutToDense(
                            requiredConstant(operation, "indices"),
                            requiredConstant(operation, "lut")->materialize(), vectorAxis()));
                    }
                } else if (operation.op == "constexpr_blockwise_shift_scale") {
                    // Kept in a local so that the pointer passed below stays valid through the
                    // call; null stands for no offset.
                    const auto offset = optionalTensor("offset");
                    results.push_back(MLWeight::blockwiseShiftScale(
                        requiredConstant(operation, "data"),
                        requiredConstant(operation, "scale")->materialize(), offset ? &*offset : nullptr));
                } else if (operation.op == "constexpr_sparse_to_dense") {
                    const auto mask = requiredConstant(operation, "mask");
                    // Where no shape is given, the dense result takes that of the mask.
                    results.push_back(
                        MLWeight::sparseToDense(requiredConstant(operation, "nonzero_data"), mask,
                                                has("shape") ? shapeArgument(operation) : mask->shape()));
                } else if (operation.op == "constexpr_lut_to_sparse") {
                    const auto pair = MLWeight::lutToSparse(
                        requiredConstant(operation, "indices_mask"),
                        requiredConstant(operation, "indices_nonzero_data"),
                        requiredConstant(operation, "lut")->materialize(), vectorAxis());
                    results = {pair.mask, pair.nonzero};
                } else if (operation.op == "constexpr_sparse_blockwise_shift_scale") {
                    const auto offset = optionalTensor("offset");
                    const auto pair = MLWeight::sparseBlockwiseShiftScale(
                        requiredConstant(operation, "data_mask"), requiredConstant(operation, "nonzero_data"),
                        requiredConstant(operation, "scale")->materialize(), offset ? &*offset : nullptr);
                    results = {pair.mask, pair.nonzero};
                } else {
                    // What remains is constexpr_cast. The target type arrives as a string constant
                    // such as a type name, and both an unknown name and an argument that is no
                    // string are refused.
                    const MLTensor dtype = requiredConstant(operation, "output_dtype")->materialize();
                    const auto type = mlDataTypeNamed(dtype.text);
                    if (dtype.dtype != MLDataType::string || !type)
                        failProgram(operation, "the output type '" + dtype.text + "' is unknown");
                    results.push_back(MLWeight::cast(requiredConstant(operation, "source_val"), *type));
                }
            } catch (const CoreMLProgramError& error) {
                // Weight errors thrown by the decoding functions get the line and the operation
                // added. Other cases, such as failProgram() from the helpers above, pass through
                // unchanged.
                if (error.errorCase() != CoreMLProgramErrorCase::invalidWeights) throw;
                failWeights(operation, error.what());
            }
            for (size_t k = 0; k < results.size(); ++k) {
                const MILType& declared = operation.outputs[k].type;
                // The declared type must admit what was really decoded, because later steps were
                // written against the declaration.
                if (!declared.admits(results[k]->dtype(), results[k]->shape()))
                    failWeights(operation, "the result " + std::string(mlDataTypeName(results[k]->dtype())) +
                                               shapeText(results[k]->shape()) + " is not the declared " +
                                               declared.text());
                // The name is defined only after the arguments were resolved, so an operation
                // cannot read its own result.
                setConstant(define(&operation, operation.outputs[k]), MLValue{nullptr, results[k]});
            }
            continue;
        }
        Step step;
        // Points into function_, not into a copy, so a step shares the operation's argument and
        // output lists.
        step.operation = &operation;
        step.function = &mlOperations().find(operation.op)->second;
        // argumentSlots keeps the order and grouping of operation.inputs, one list per argument
        // and several slots for a tuple. runStep() uses the same index for both.
        for (const auto& argument : operation.inputs) {
            std::vector<size_t> slots;
            for (const auto& operand : argument.operands)
                slots.push_back(operandSlot(operation, operand));
            step.argumentSlots.push_back(std::move(slots));
        }
        // Outputs are defined after the arguments were looked up, so a step that reads its own
        // output fails as used before defined.
        for (const auto& output : operation.outputs)
            step.outputSlots.push_back(define(&operation, output));
        steps_.push_back(std::move(step));
    }

    // An output may be any defined name, a constant or an input included, and may be listed more
    // than once. The readers of outputSlots_ handle each of these cases.
    for (const auto& name : function_.outputs) {
        const auto found = slotOf.find(name);
        if (found == slotOf.end())
            throw CoreMLProgramError(CoreMLProgramErrorCase::invalidProgram,
                                     "The program's output '" + name + "' is never defined.");
        outputSlots_.push_back(found->second);
        outputTypes_.push_back(MILNamedType{slotTypes[found->second], name});
    }

    // Each computed value is freed after the last step that reads it (or right after the step
    // that made it, when nothing reads it); outputs live to the end of the run.
    std::vector<size_t> lastUse(slotCount_, SIZE_MAX);
    // Steps are visited in order, so a later reader overwrites an earlier one. A slot made by step
    // 0 and read by steps 1 and 4 goes 0, 1, 4 and is freed after step 4; one that nobody reads
    // stays at 0.
    for (size_t k = 0; k < steps_.size(); ++k) {
        for (size_t slot : steps_[k].outputSlots)
            lastUse[slot] = k;
        for (const auto& slots : steps_[k].argumentSlots)
            for (size_t slot : slots)
                lastUse[slot] = k;
    }
    for (size_t slot : inputSlots_)
        if (lastUse[slot] == SIZE_MAX) lastUse[slot] = SIZE_MAX - 1;
    for (size_t slot : outputSlots_)
        lastUse[slot] = SIZE_MAX;
    // Constants are left out because they live in constants_ and serve every run. The marks for
    // outputs and unread values lie beyond the last step, so the first test leaves those out as
    // well.
    for (size_t slot = 0; slot < slotCount_; ++slot)
        if (lastUse[slot] < steps_.size() && !constants_[slot].tensor && !constants_[slot].weight)
            steps_[lastUse[slot]].releaseAfter.push_back(slot);
}

namespace {

// Which of the given tensors hold only values of their own type already, checked in one loop
// over the pool: a decoder's caches are tens of megabytes, checked on every step, and one loop
// over all of them waits for the threads once.
std::vector<bool> roundedInParallel(const std::vector<const MLTensor*>& tensors) {
    // Only half-precision values can be off their type; the rest take no part in the loop.
    const auto checked = [&](size_t t) {
        const MLDataType type = tensors[t]->dtype;
        return type == MLDataType::float16 || type == MLDataType::bfloat16 ? tensors[t]->floats.size() : 0;
    };
    // starts[t] is where tensor t begins in one long row of values. Sizes of 0, 100 and 50 give
    // the starts 0, 0 and 100 and a total of 150.
    std::vector<size_t> starts;
    size_t total = 0;
    for (size_t t = 0; t < tensors.size(); ++t) {
        starts.push_back(total);
        total += checked(t);
    }
    // make_unique sets the flags to false. They are atomic because one tensor can be split among
    // several ranges that run at the same time.
    const auto unrounded = std::make_unique<std::atomic<bool>[]>(tensors.size());
    MLThreads::parallelFor(total, size_t{64} << 10, [&](size_t begin, size_t end) {
        // Finds the last tensor that starts at or before `begin`, which also passes over empty
        // ones. With starts 0, 0, 100 and begin 80, upper_bound() gives index 2, so t is 1.
        size_t t =
            static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), begin) - starts.begin()) - 1;
        // A range may cross tensors. Continuing with [80, 150), tensor 1 is checked from its value
        // 80 to 100, then tensor 2 from 0 to 50. A tensor already found unrounded is not scanned
        // further.
        for (; begin < end; ++t) {
            const MLTensor& tensor = *tensors[t];
            const size_t stop = std::min(end, starts[t] + checked(t));
            if (stop > begin && !unrounded[t].load(std::memory_order_relaxed) &&
                !isRoundedToFloatType(tensor.floats.data() + (begin - starts[t]), stop - begin, tensor.dtype))
                unrounded[t].store(true, std::memory_order_relaxed);
            // For an empty tensor `stop` may lie before `begin`; taking the larger keeps the
            // position from going back.
            begin = std::max(begin, stop);
        }
    });
    std::vector<bool> rounded(tensors.size());
    for (size_t t = 0; t < tensors.size(); ++t)
        rounded[t] = !unrounded[t].load();
    return rounded;
}

} // namespace

// Checks the caller's tensors and puts them in their slots. `expected` names the inputs this call
// must supply: all of them for a plain run, the given ones for bind(), and the unbound ones for a
// run on bound values. `borrow` allows a slot to refer to the caller's tensor instead of a copy.
void CoreMLModel::placeInputs(const std::map<std::string, MLTensor>& inputs,
                              const std::vector<std::string>& expected, bool borrow,
                              std::vector<MLValue>& slots) const {
    auto fail = [](const std::string& what) {
        throw CoreMLProgramError(CoreMLProgramErrorCase::invalidRun, what);
    };
    const auto isExpected = [&expected](const std::string& name) {
        return std::find(expected.begin(), expected.end(), name) != expected.end();
    };
    // Surplus names are refused before missing ones are looked for, so a misspelt input is
    // reported under the name the caller used. A name that the model has but that is not expected
    // must have been bound earlier.
    for (const auto& entry : inputs) {
        // A named reference: clang 14 (the fuzz build) cannot capture a structured binding.
        const std::string& name = entry.first;
        if (std::none_of(function_.inputs.begin(), function_.inputs.end(),
                         [&](const MILNamedType& input) { return input.name == name; }))
            fail("The model has no input '" + name + "'.");
        if (!isExpected(name)) fail("The input '" + name + "' is already bound.");
    }
    std::vector<size_t> placed;
    std::vector<const MLTensor*> tensors;
    // Goes by the program's declaration order, not the map's, because k is also the index into
    // inputSlots_. Everything is checked before the first slot is filled.
    for (size_t k = 0; k < function_.inputs.size(); ++k) {
        const MILNamedType& declared = function_.inputs[k];
        if (!isExpected(declared.name)) continue;
        const auto found = inputs.find(declared.name);
        if (found == inputs.end()) fail("The input '" + declared.name + "' is missing.");
        const MLTensor& given = found->second;
        // The type and shape alone do not suffice: the caller built the tensor, so its storage
        // could be shorter than its shape says, and kernels would read past its end.
        if (!declared.type.admits(given.dtype, given.shape) || !storageMatches(given))
            fail("The input '" + declared.name + "' must be " + declared.type.text() + ", not " +
                 std::string(mlDataTypeName(given.dtype)) + shapeText(given.shape) + ".");
        // The declared type can leave a dimension open while the program lists the shapes it
        // really accepts, so this is a second and narrower check.
        if (declared.shapes && !declared.shapes->admits(given.shape))
            fail("The input '" + declared.name + "' has the shape " + shapeText(given.shape) +
                 ", outside the shapes the program accepts: " + declared.shapes->text() + ".");
        placed.push_back(k);
        tensors.push_back(&given);
    }
    // A run reads the caller's tensor where it is (a decoder's caches are megabytes per step);
    // only values that still need rounding are copied.
    const std::vector<bool> rounded = borrow ? roundedInParallel(tensors) : std::vector<bool>(tensors.size());
    // `placed`, `tensors` and `rounded` run in parallel. Without borrowing, all flags are false
    // and each tensor is copied.
    for (size_t j = 0; j < placed.size(); ++j) {
        const MLTensor& given = *tensors[j];
        if (rounded[j]) {
            // An aliasing pointer built on an empty owner refers to the tensor without owning it.
            // Its use count is 0, which release(), outputOf() and the in-place test in runStep()
            // take as "not ours". The caller's map must outlive the run's slots.
            slots[inputSlots_[placed[j]]].tensor =
                std::shared_ptr<const MLTensor>(std::shared_ptr<const MLTensor>(), &given);
            continue;
        }
        auto copy = std::make_shared<MLTensor>(given);
        // Half-precision values are held in wider floats, so they are brought to the values their
        // type can represent. For an integer or boolean tensor the float storage is empty and
        // nothing happens.
        roundToFloatType(copy->floats.data(), copy->floats.size(), copy->dtype);
        slots[inputSlots_[placed[j]]].tensor = std::move(copy);
    }
}

// Runs one operation: collects its arguments, lets it overwrite one where that is harmless, checks
// and stores the results, then drops what no later step reads. `fixed` holds the values of bind(),
// or is null; it is only read.
void CoreMLModel::runStep(const Step& step, const std::vector<MLValue>* fixed,
                          std::vector<MLValue>& slots) const {
    std::vector<std::vector<const MLValue*>> arguments;
    arguments.reserve(step.argumentSlots.size());
    for (const auto& argumentSlots : step.argumentSlots) {
        std::vector<const MLValue*> values;
        for (size_t slot : argumentSlots) {
            // A slot has its value in one of three places: the model's constants, the bound values
            // or this run's slots. Pointers are gathered, not copies, so none of the three may be
            // resized before the operation returns.
            const MLValue& constant = constants_[slot];
            if (constant.tensor || constant.weight)
                values.push_back(&constant);
            else if (fixed && ((*fixed)[slot].tensor || (*fixed)[slot].weight))
                values.push_back(&(*fixed)[slot]);
            else
                values.push_back(&slots[slot]);
        }
        arguments.push_back(std::move(values));
    }
    MLOpContext context(*step.operation, std::move(arguments));
    // A value released after this step, held by the run alone and read by no other argument
    // may be overwritten by the operation (softmax of an encoder's attention scores in place).
    for (size_t k = 0; k < step.argumentSlots.size(); ++k) {
        // Only an argument with a single operand qualifies; a tuple, even of one element, is left
        // alone.
        if (step.argumentSlots[k].size() != 1 || step.operation->inputs[k].isTuple) continue;
        const size_t slot = step.argumentSlots[k][0];
        // Constants and bound values serve other runs too, and a use count other than 1 means a
        // borrowed or shared tensor. A slot missing from releaseAfter is still read later or is an
        // output.
        if (constants_[slot].tensor || constants_[slot].weight || (fixed && (*fixed)[slot].tensor) ||
            slots[slot].tensor.use_count() != 1 ||
            std::find(step.releaseAfter.begin(), step.releaseAfter.end(), slot) == step.releaseAfter.end())
            continue;
        // The same value may be passed twice, as in add(a, a). Slot a then counts 2, and writing
        // over one argument would change the other while it is read.
        size_t uses = 0;
        for (const auto& argument : step.argumentSlots)
            uses += static_cast<size_t>(std::count(argument.begin(), argument.end(), slot));
        if (uses == 1) context.allowConsuming(k);
    }
    std::vector<MLTensor> results = (*step.function)(context);
    // Checked before storing, because the loop below indexes outputSlots by result.
    if (results.size() != step.outputSlots.size())
        context.fail("it made " + std::to_string(results.size()) + " values for " +
                     std::to_string(step.outputSlots.size()) + " declared outputs");
    for (size_t k = 0; k < results.size(); ++k) {
        const MILType& declared = step.operation->outputs[k].type;
        // Later steps trust the declared types, so a kernel's result is held to the same test as
        // the caller's input. A failure then names the operation that made it, not the one that
        // read it.
        if (!declared.admits(results[k].dtype, results[k].shape) || !storageMatches(results[k]))
            context.fail("the result " + std::string(mlDataTypeName(results[k].dtype)) +
                         shapeText(results[k].shape) + " is not the declared " + declared.text());
        // Made non-const so that release() may take its storage back.
        slots[step.outputSlots[k]].tensor = std::make_shared<MLTensor>(std::move(results[k]));
    }
    // Comes after the results are stored, so a result that nobody reads is dropped here at once.
    // Its storage goes back for the steps that follow.
    for (size_t slot : step.releaseAfter)
        release(slots[slot]);
}

// A run with every input supplied. Inputs may be read in place, so they must stay unchanged until
// it returns; the results belong to the caller.
std::map<std::string, MLTensor> CoreMLModel::predict(const std::map<std::string, MLTensor>& inputs,
                                                     std::stop_token stop) const {
    std::vector<std::string> all;
    for (const auto& input : function_.inputs)
        all.push_back(input.name);
    // Declared before the slots and so destroyed after them, whether the run ends normally or by
    // an exception.
    MLRunBuffers buffers;
    std::vector<MLValue> slots(slotCount_);
    placeInputs(inputs, all, true, slots);
    for (const Step& step : steps_) {
        // The stop request is looked at before each step, so a run that is cancelled ends between
        // operations and returns nothing.
        if (stop.stop_requested()) throw CancellationError();
        runStep(step, nullptr, slots);
    }
    std::map<std::string, MLTensor> outputs;
    // With an output listed twice, moving the tensor out the first time would leave an emptied one
    // for the second, so both are copied.
    const auto namedOnce = [this](size_t k) {
        return std::count(outputSlots_.begin(), outputSlots_.end(), outputSlots_[k]) == 1;
    };
    for (size_t k = 0; k < outputSlots_.size(); ++k) {
        const size_t slot = outputSlots_[k];
        // Constants are looked up in constants_, since their entries in the run's slots stay
        // empty, and they are copied because later runs need them.
        const bool constant = constants_[slot].tensor || constants_[slot].weight;
        const MLValue& value = constant ? constants_[slot] : slots[slot];
        outputs[function_.outputs[k]] = outputOf(value, !constant && namedOnce(k));
    }
    return outputs;
}

// Computes in advance what depends only on `fixed`, so that many runs can share it. Say x is bound
// and y is not: f(x) runs here, while g(f(x), y) is left for predict(). Of the two, only f(x) is
// kept, as g reads it and x has no reader left.
std::shared_ptr<const CoreMLModel::BoundInputs>
CoreMLModel::bind(const std::map<std::string, MLTensor>& fixed, std::stop_token stop) const {
    auto bound = std::make_shared<BoundInputs>();
    // Slot and step numbers mean something only within this model, so predict() compares this
    // address.
    bound->model_ = this;
    for (const auto& [name, value] : fixed) {
        (void)value;
        bound->names_.push_back(name);
    }
    MLRunBuffers buffers;
    std::vector<MLValue> slots(slotCount_);
    // No borrowing here: the bound values outlive this call, and with it the caller's tensors, so
    // they are copied.
    placeInputs(fixed, bound->names_, false, slots);
    std::vector<bool> isFixed(slotCount_, false);
    for (size_t slot = 0; slot < slotCount_; ++slot)
        isFixed[slot] = static_cast<bool>(slots[slot].tensor);
    // Whether a slot's value is known without the inputs still to come. Results of steps run below
    // become available in turn, so one pass in program order finds each step that can run.
    const auto available = [&](size_t slot) {
        return isFixed[slot] || constants_[slot].tensor || constants_[slot].weight;
    };
    // Values a later run reads: arguments of the steps left to it, and the outputs.
    std::vector<bool> needed(slotCount_, false);
    bound->done_.assign(steps_.size(), false);
    for (size_t k = 0; k < steps_.size(); ++k) {
        const Step& step = steps_[k];
        // A step that reads constants alone, or nothing at all, is ready as well and is not
        // repeated by later runs.
        const bool ready = std::all_of(step.argumentSlots.begin(), step.argumentSlots.end(),
                                       [&](const std::vector<size_t>& argument) {
                                           return std::all_of(argument.begin(), argument.end(), available);
                                       });
        if (!ready) {
            // What a step left for later reads has to be kept. Marking slots that are not fixed
            // does no harm, as those are cleared below.
            for (const auto& argument : step.argumentSlots)
                for (size_t slot : argument)
                    needed[slot] = true;
            continue;
        }
        if (stop.stop_requested()) throw CancellationError();
        // Its results must outlive the step's own release list, which assumes one whole run.
        Step kept = step;
        // An empty list also turns off overwriting in place, since runStep() allows that only for
        // a slot it is about to release. Bound inputs thus stay intact for steps that come later.
        kept.releaseAfter.clear();
        runStep(kept, nullptr, slots);
        for (size_t slot : step.outputSlots)
            isFixed[slot] = true;
        bound->done_[k] = true;
    }
    for (size_t slot : outputSlots_)
        needed[slot] = true;
    // Keeps the fixed values that a remaining step or an output reads and frees the rest, such as
    // an intermediate result whose readers have all run. Indices stay as they were, so values_ is
    // addressed by slot.
    for (size_t slot = 0; slot < slotCount_; ++slot)
        if (!isFixed[slot] || !needed[slot]) slots[slot] = MLValue{};
    bound->values_ = std::move(slots);
    return bound;
}

// Runs the steps that bind() left, with the remaining inputs. The bound values are read through
// `fixed` and not changed, so the same object can serve the next run.
std::map<std::string, MLTensor> CoreMLModel::predict(const std::map<std::string, MLTensor>& inputs,
                                                     const BoundInputs& bound, std::stop_token stop) const {
    if (bound.model_ != this)
        throw CoreMLProgramError(CoreMLProgramErrorCase::invalidRun,
                                 "The bound inputs belong to another model.");
    // Only the unbound inputs are expected, so placeInputs() refuses a bound one that is given
    // again and reports an unbound one that is absent.
    std::vector<std::string> expected;
    for (const auto& input : function_.inputs)
        if (std::find(bound.names_.begin(), bound.names_.end(), input.name) == bound.names_.end())
            expected.push_back(input.name);
    MLRunBuffers buffers;
    std::vector<MLValue> slots(slotCount_);
    placeInputs(inputs, expected, true, slots);
    for (size_t k = 0; k < steps_.size(); ++k) {
        // The results of a finished step, where something still reads them, are in bound.values_;
        // their entries in this run's slots stay empty.
        if (bound.done_[k]) continue;
        if (stop.stop_requested()) throw CancellationError();
        // The step's full release list is used here. For a bound slot it merely clears an entry of
        // `slots` that is empty anyway, so the bound value survives.
        runStep(steps_[k], &bound.values_, slots);
    }
    std::map<std::string, MLTensor> outputs;
    const auto namedOnce = [this](size_t k) {
        return std::count(outputSlots_.begin(), outputSlots_.end(), outputSlots_[k]) == 1;
    };
    for (size_t k = 0; k < outputSlots_.size(); ++k) {
        const size_t slot = outputSlots_[k];
        // Same order as in runStep(): constant, bound value, then this run's result. An output may
        // have been finished entirely by bind().
        const MLValue& value = constants_[slot].tensor || constants_[slot].weight ? constants_[slot]
                               : bound.values_[slot].tensor                       ? bound.values_[slot]
                                                                                  : slots[slot];
        // Only a value that lies in this run's own slots may be moved out. The address tells this,
        // as `value` refers to the place that was chosen; constants and bound values are copied.
        outputs[function_.outputs[k]] = outputOf(value, &value == &slots[slot] && namedOnce(k));
    }
    return outputs;
}

} // namespace vell
