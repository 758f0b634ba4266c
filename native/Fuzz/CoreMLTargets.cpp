// A compiled model folder's three files, each built from the input in a private folder beside
// good copies of the other two, and loaded the way the recognizers load them; and small programs
// run on small inputs.
#include "FuzzTargets.hpp"

#include "CoreMLModel.hpp"
#include "CoreMLProgramError.hpp"
#include "MILProgram.hpp"
#include "MLWeightFile.hpp"

#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

namespace vell::Fuzz {

namespace {

namespace fs = std::filesystem;

// Inputs of two types, a constant from the weight file and a few operations.
constexpr std::string_view kProgram = R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, ?]> audio_signal, tensor<fp16, [2]> gain) {
            tensor<fp32, [1, 1]> bias = const()[name = tensor<string, []>("bias"), val = tensor<fp32, [1, 1]>(BLOBFILE(path = tensor<string, []>("@model_path/weights/weight.bin"), offset = tensor<uint64, []>(64)))];
            tensor<fp32, [1, ?]> scaled = add(x = audio_signal, y = bias)[name = tensor<string, []>("scaled")];
            tensor<fp32, [1, ?]> total = mul(x = scaled, y = scaled)[name = tensor<string, []>("total")];
            tensor<fp16, [2]> doubled = add(x = gain, y = gain)[name = tensor<string, []>("doubled")];
    } -> (total, doubled);
}
)";

constexpr std::string_view kMetadata = R"json([{"inputSchema" : [
  {"name" : "audio_signal", "dataType" : "Float32", "shape" : "[1, 16000]"},
  {"name" : "gain", "dataType" : "Float16", "shape" : "[2]"}],
 "outputSchema" : [{"name" : "total", "dataType" : "Float32", "shape" : "[1, 16000]"},
  {"name" : "doubled", "dataType" : "Float16", "shape" : "[2]"}]}])json";

void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int k = 0; k < 4; ++k)
        bytes[at + static_cast<std::size_t>(k)] = static_cast<char>((value >> (8 * k)) & 0xff);
}

std::uint32_t get32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int k = 3; k >= 0; --k)
        value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(k)]);
    return value;
}

std::uint64_t get64(std::string_view bytes, std::size_t at) {
    return get32(bytes, at) | std::uint64_t{get32(bytes, at + 4)} << 32;
}

// A weight file holding one fp32 value (1.0) whose record is at 64.
std::string goodWeights() {
    std::string bytes(192, '\0');
    put32(bytes, 0, 1);
    put32(bytes, 4, 2);
    put32(bytes, 64, 0xDEADBEEFu);
    put32(bytes, 68, 2);
    put32(bytes, 72, 4);
    put32(bytes, 80, 128);
    const float one = 1.0f;
    std::memcpy(bytes.data() + 128, &one, sizeof one);
    return bytes;
}

fs::path modelFolder(std::string_view name) {
    const fs::path folder = freshFolder(name);
    fs::create_directories(folder / "weights");
    writeBytes(folder / "weights" / "weight.bin", goodWeights());
    writeBytes(folder / "model.mil", kProgram);
    writeBytes(folder / "metadata.json", kMetadata);
    return folder;
}

// model.mil: the reader refuses what it cannot read as an invalid program, naming a line of the
// text; loading refuses with its own errors only. A program that loads declares its outputs.
void milProgram(const std::uint8_t* data, std::size_t size) {
    static const fs::path folder = modelFolder("mil-program");
    const std::string_view text = bytes(data, size);
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    try {
        const MILProgram program = parseMILProgram(text);
        for (const MILFunction& function : program.functions)
            for (const MILOperation& operation : function.operations) {
                VELL_FUZZ_CHECK(operation.line >= 1 && operation.line <= lines);
                VELL_FUZZ_CHECK(!operation.op.empty());
            }
    } catch (const CoreMLProgramError& error) {
        VELL_FUZZ_CHECK(error.errorCase() == CoreMLProgramErrorCase::invalidProgram);
        return;
    }
    try {
        const auto model = CoreMLModel::fromProgram(text, folder);
        for (const MILNamedType& output : model->outputs())
            VELL_FUZZ_CHECK(!output.name.empty());
    } catch (const CoreMLProgramError& error) {
        VELL_FUZZ_CHECK(error.errorCase() != CoreMLProgramErrorCase::invalidRun);
    }
}

// weights/weight.bin: the file opens only with a whole header of version 2. Every record it
// holds reads as exactly the bytes it points at, and only for the type and size it declares.
// The program's constant loads from it or is refused as invalid weights.
void weightFile(const std::uint8_t* data, std::size_t size) {
    static const fs::path folder = modelFolder("weight-file");
    const std::string_view input = bytes(data, size);
    const fs::path path = folder / "weights" / "weight.bin";
    writeBytes(path, input);

    std::optional<MLWeightFile> file;
    try {
        file.emplace(path);
    } catch (const CoreMLProgramError& error) {
        VELL_FUZZ_CHECK(error.errorCase() == CoreMLProgramErrorCase::invalidWeights);
        VELL_FUZZ_CHECK(size < 64 || get32(input, 4) != 2);
        return;
    }
    VELL_FUZZ_CHECK(size >= 64 && get32(input, 4) == 2 && file->fileSize() == size);
    VELL_FUZZ_CHECK(file->blobCount() == get32(input, 0));

    for (std::uint64_t record = 0; record + 64 <= size && record <= 64 * 16; record += 64) {
        const std::uint32_t code = get32(input, record + 4);
        const std::uint64_t stored = get64(input, record + 8);
        const std::uint64_t dataOffset = get64(input, record + 16);
        const std::optional<MLDataType> type = MLWeightFile::typeForCode(code);
        const MLDataType asked = type.value_or(MLDataType::float32);
        // The element count whose packed size is the record's size, when there is one.
        const std::uint64_t bits = MLWeightFile::storedSize(asked, 8);
        const std::uint64_t elements = bits == 0 ? 0 : stored * 8 / bits;
        try {
            const MLBlobBytes blob = file->read(record, asked, elements);
            VELL_FUZZ_CHECK(record >= 64 && get32(input, record) == 0xDEADBEEFu && type);
            VELL_FUZZ_CHECK(blob.size == stored && MLWeightFile::storedSize(asked, elements) == stored);
            VELL_FUZZ_CHECK(dataOffset >= 64 && dataOffset + stored <= size);
            VELL_FUZZ_CHECK(dataOffset >= record + 64 || dataOffset + stored <= record);
            VELL_FUZZ_CHECK(std::memcmp(blob.data.get(), input.data() + dataOffset, blob.size) == 0);
        } catch (const CoreMLProgramError& error) {
            VELL_FUZZ_CHECK(error.errorCase() == CoreMLProgramErrorCase::invalidWeights);
        }
        // One value more than the record holds is always refused.
        try {
            file->read(record, asked, elements + 8);
            VELL_FUZZ_CHECK(!"a blob read past its declared size");
        } catch (const CoreMLProgramError&) {
        }
    }

    try {
        CoreMLModel::fromProgram(kProgram, folder);
    } catch (const CoreMLProgramError& error) {
        VELL_FUZZ_CHECK(error.errorCase() == CoreMLProgramErrorCase::invalidWeights);
    }
}

// metadata.json beside a good program: the model loads when the file agrees with the program,
// and is otherwise refused as invalid weights.
void modelMetadata(const std::uint8_t* data, std::size_t size) {
    static const fs::path folder = modelFolder("model-metadata");
    writeBytes(folder / "metadata.json", bytes(data, size));
    try {
        const auto model = CoreMLModel::load(folder);
        VELL_FUZZ_CHECK(model->inputs().size() == 2 && model->outputs().size() == 2);
        const nlohmann::json json = nlohmann::json::parse(bytes(data, size), nullptr, false);
        VELL_FUZZ_CHECK(json.is_object() || (json.is_array() && json.size() == 1 && json[0].is_object()));
    } catch (const CoreMLProgramError& error) {
        VELL_FUZZ_CHECK(error.errorCase() == CoreMLProgramErrorCase::invalidWeights);
    }
}

// Operations whose result size comes from values rather than from their operands' shapes.
const std::set<std::string, std::less<>> kSizedByValues = {"fill", "range_1d", "tile", "pad", "conv"};
// Elements of any declared operation result and of any input, at most: one operation over two such
// operands then stays within a few million elements.
constexpr std::size_t kMaximumElements = 4096;

// A program whose every operation result has a known shape of at most kMaximumElements, and
// none of kSizedByValues: any run of it is small. Unknown input dims become 1 to 3.
bool isSmall(const MILFunction& function) {
    for (const MILOperation& operation : function.operations) {
        if (kSizedByValues.contains(operation.op)) return false;
        for (const MILNamedType& output : operation.outputs) {
            if (output.type.unknownRank) return false;
            std::size_t elements = 1;
            for (const std::int64_t dim : output.type.shape) {
                if (dim < 0 || dim > static_cast<std::int64_t>(kMaximumElements)) return false;
                elements *= static_cast<std::size_t>(dim);
                if (elements > kMaximumElements) return false;
            }
        }
    }
    return true;
}

bool sameTensor(const MLTensor& a, const MLTensor& b) {
    return a.dtype == b.dtype && a.shape == b.shape && a.ints == b.ints && a.bools == b.bools &&
           a.text == b.text && a.floats.size() == b.floats.size() &&
           (a.floats.empty() ||
            std::memcmp(a.floats.data(), b.floats.data(), a.floats.size() * sizeof(float)) == 0);
}

bool sameOutputs(const std::map<std::string, MLTensor>& a, const std::map<std::string, MLTensor>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.first == y.first && sameTensor(x.second, y.second);
    });
}

// A small program's text, loaded beside the good weight file and run on inputs of its declared
// types (values from a fixed pattern). Loading refuses with load errors only; running refuses as
// an invalid run only. A run answers exactly the declared outputs, each of its declared type, and
// is repeatable bit for bit, also through inputs bound ahead (bind refuses exactly when running does).
void coreMLPredict(const std::uint8_t* data, std::size_t size) {
    static const fs::path folder = modelFolder("coreml-predict");
    const std::string_view text = bytes(data, size);
    std::shared_ptr<const CoreMLModel> model;
    try {
        const MILProgram program = parseMILProgram(text);
        const MILFunction* main = program.function("main");
        if (main == nullptr || !isSmall(*main)) return;
        model = CoreMLModel::fromProgram(text, folder);
    } catch (const CoreMLProgramError& error) {
        VELL_FUZZ_CHECK(error.errorCase() != CoreMLProgramErrorCase::invalidRun);
        return;
    }

    std::map<std::string, MLTensor> inputs;
    std::size_t seed = size;
    for (const MILNamedType& input : model->inputs()) {
        if (input.type.unknownRank) return;
        std::vector<std::int64_t> shape;
        for (const std::int64_t dim : input.type.shape)
            shape.push_back(dim >= 0 ? dim : 1 + static_cast<std::int64_t>(seed++ % 3));
        // A declared shape may be too large to exist at all: no input can be made for it.
        std::size_t count = 0;
        try {
            count = elementCount(shape);
        } catch (const CoreMLProgramError&) {
            return;
        }
        if (count > kMaximumElements) return;
        if (input.type.dtype == MLDataType::string) {
            if (!shape.empty()) return;
            inputs.emplace(input.name, MLTensor::stringScalar("x"));
        } else if (isFloatType(input.type.dtype)) {
            std::vector<float> values(count);
            for (std::size_t k = 0; k < count; ++k)
                values[k] = static_cast<float>(static_cast<int>((k * 7 + seed) % 11) - 5) * 0.5f;
            inputs.emplace(input.name, MLTensor::floatTensor(input.type.dtype, shape, std::move(values)));
        } else {
            std::vector<std::int32_t> values(count);
            for (std::size_t k = 0; k < count; ++k)
                values[k] = input.type.dtype == MLDataType::boolean
                                ? static_cast<std::int32_t>((k + seed) % 2)
                                : static_cast<std::int32_t>((k * 7 + seed) % 5) - 1;
            inputs.emplace(input.name, MLTensor::intTensor(input.type.dtype, shape, std::move(values)));
        }
    }

    std::optional<std::map<std::string, MLTensor>> outputs;
    try {
        outputs = model->predict(inputs);
    } catch (const CoreMLProgramError& error) {
        VELL_FUZZ_CHECK(error.errorCase() == CoreMLProgramErrorCase::invalidRun);
    }
    std::shared_ptr<const CoreMLModel::BoundInputs> bound;
    try {
        bound = model->bind(inputs);
    } catch (const CoreMLProgramError& error) {
        VELL_FUZZ_CHECK(error.errorCase() == CoreMLProgramErrorCase::invalidRun);
    }
    VELL_FUZZ_CHECK(outputs.has_value() == (bound != nullptr));
    if (!outputs) return;

    // A function may name one value twice among its outputs; the result holds it once.
    std::set<std::string> names;
    for (const MILNamedType& declared : model->outputs())
        names.insert(declared.name);
    VELL_FUZZ_CHECK(outputs->size() == names.size());
    for (const MILNamedType& declared : model->outputs()) {
        const auto found = outputs->find(declared.name);
        VELL_FUZZ_CHECK(found != outputs->end());
        VELL_FUZZ_CHECK(declared.type.admits(found->second.dtype, found->second.shape));
        const MLTensor& tensor = found->second;
        const std::size_t held = tensor.floats.size() + tensor.ints.size() + tensor.bools.size();
        VELL_FUZZ_CHECK(tensor.holdsFloats()  ? tensor.floats.size() == held
                        : tensor.holdsBools() ? tensor.bools.size() == held
                                              : tensor.ints.size() == held);
        VELL_FUZZ_CHECK(tensor.dtype == MLDataType::string ? held == 0 : held == tensor.count());
    }
    VELL_FUZZ_CHECK(sameOutputs(model->predict(inputs), *outputs));
    VELL_FUZZ_CHECK(sameOutputs(model->predict({}, *bound), *outputs));
}

} // namespace

std::vector<Target> coreMLTargets() {
    return {
        {"mil-program", milProgram},
        {"coreml-predict", coreMLPredict},
        {"weight-file", weightFile},
        {"model-metadata", modelMetadata},
    };
}

} // namespace vell::Fuzz
