// Loading compiled programs: parsing generated program text of the real encoders' sizes (1 MB and
// 7 MB), and loading a model whose one constant is a 1 GiB blob, against a plain read() of the same
// files as the yardstick. Files are generated in a private temporary folder and removed at the end.

#include "BriefRun.hpp"
#include "CoreMLModel.hpp"
#include "MILProgram.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Both sizes are whole multiples of 1 MiB and even: writeBlobFile fills the file in 1 MiB chunks,
// and blobProgram halves this value to get a count of two-byte elements.
const uint64_t kBlobBytes = vell::bench::sized(uint64_t{1} << 30, uint64_t{1} << 24);

// Empty until main sets it. The blob and the benchmarks' paths all hang off it, so it must be
// assigned before writeBlobFile or any benchmark runs.
fs::path gFolder;

// Stores the low bytes of value, least significant first: 0xDEADBEEF in 4 bytes becomes EF BE AD
// DE. The string must already reach at + bytes, since indexing does not grow it.
void put(std::string& s, size_t at, uint64_t value, int bytes) {
    for (int k = 0; k < bytes; ++k)
        s[at + static_cast<size_t>(k)] = static_cast<char>((value >> (8 * k)) & 0xff);
}

// Statements shaped like a converted encoder's: weights from the blob file, small literal
// vectors, and calls with several named arguments, in the typed literal syntax.
std::string generatedProgram(size_t targetBytes) {
    std::string text =
        "program(1.0)\n[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{\"coremltools-version\", "
        "\"7.2\"}})]\n{\n    func main<ios17>(tensor<fp16, [1, 128, 1, 3000]> x) {\n";
    // Each conv takes the preceding one's result as its x, so the statements form a single chain
    // from the input to the returned value.
    std::string previous = "x";
    uint64_t offset = 64;
    // The size is tested before a whole group of four statements is added, so the text ends
    // somewhat past targetBytes and never in the middle of a statement.
    for (size_t k = 0; text.size() < targetBytes; ++k) {
        const std::string n = std::to_string(k);
        text += "            tensor<int32, [2]> var_" + n +
                "_strides_0 = const()[name = tensor<string, []>(\"op_" + n +
                "_strides_0\"), val = tensor<int32, [2]>([1, 1])];\n";
        text += "            tensor<int32, [4]> var_" + n +
                "_pad_0 = const()[name = tensor<string, []>(\"op_" + n +
                "_pad_0\"), val = tensor<int32, [4]>([0, 0, 0, 0])];\n";
        text += "            tensor<fp16, [128, 128, 1, 1]> layers_" + n +
                "_weight_to_fp16 = const()[name = tensor<string, []>(\"layers_" + n +
                "_weight_to_fp16\"), val = tensor<fp16, [128, 128, 1, 1]>(BLOBFILE(path = "
                "tensor<string, []>(\"@model_path/weights/weight.bin\"), offset = tensor<uint64, []>(" +
                std::to_string(offset) + ")))];\n";
        // A weight holds 128 * 128 two-byte values, 32768 bytes, and 64 more separate it from the
        // next, so the offsets run 64, 32896, 65728.
        offset += 128 * 128 * 2 + 64;
        text += "            tensor<fp16, [1, 128, 1, 3000]> input_" + n +
                "_cast_fp16 = conv(dilations = var_" + n + "_strides_0, groups = var_groups, pad = var_" + n +
                "_pad_0, pad_type = var_pad_type, strides = var_" + n + "_strides_0, weight = layers_" + n +
                "_weight_to_fp16, x = " + previous + ")[name = tensor<string, []>(\"input_" + n +
                "_cast_fp16\")];\n";
        previous = "input_" + n + "_cast_fp16";
    }
    return text + "    } -> (" + previous + ");\n}\n";
}

void writeFile(const fs::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // One write call must take everything; a short count aborts just as an error does, so no
    // benchmark runs on a truncated program.
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
}

std::unique_ptr<std::byte[]> plainRead(const fs::path& path, uint64_t size) {
    // Plain new[] leaves the bytes uninitialised. std::make_unique would zero them first, adding a
    // pass over the whole buffer to the time being measured.
    std::unique_ptr<std::byte[]> buffer(new std::byte[size]);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    for (uint64_t done = 0; done < size;) {
        // A call asks for at most 1 GiB, so the full blob file, 1 GiB plus a 128-byte head, needs
        // at least two reads. The loop also absorbs short reads.
        const ssize_t got = ::read(fd, buffer.get() + done, std::min<uint64_t>(size - done, 1 << 30));
        // Zero means the file ended before size bytes arrived; without this check the loop would
        // never finish.
        if (got <= 0) std::abort();
        done += static_cast<uint64_t>(got);
    }
    ::close(fd);
    return buffer;
}

void BM_ReadProgramText(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0)) << 20;
    const fs::path path = gFolder / ("program-" + std::to_string(state.range(0)) + ".mil");
    writeFile(path, generatedProgram(size));
    // The buffer is a temporary that dies at the end of the statement, so allocating and freeing
    // it count towards the time, as does the file_size lookup.
    for (auto _ : state)
        benchmark::DoNotOptimize(plainRead(path, fs::file_size(path)));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_ParseProgramText(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0)) << 20;
    // Built once outside the timed loop, so only parsing and releasing the result are measured.
    const std::string text = generatedProgram(size);
    for (auto _ : state)
        benchmark::DoNotOptimize(vell::parseMILProgram(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

const char* blobProgram() {
    // Static, so the text is built on the first call and the returned pointer stays valid
    // afterwards. At 1 GiB the constant has 536870912 fp16 elements. Its offset of 64 points at
    // the record writeBlobFile puts there, not at the data, which begins at 128.
    static const std::string text =
        "program(1.3)\n{\n    func main<ios18>(tensor<fp16, [1]> x) {\n"
        "            tensor<fp16, [" +
        std::to_string(kBlobBytes / 2) + "]> w = const()[name = string(\"w\"), val = tensor<fp16, [" +
        std::to_string(kBlobBytes / 2) +
        "]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(64)))];\n"
        "            tensor<fp16, [1]> y = relu(x = x)[name = string(\"y\")];\n    } -> (y);\n}\n";
    return text.c_str();
}

void writeBlobFile() {
    fs::create_directories(gFolder / "weights");
    // This must match the program's @model_path/weights/weight.bin, with gFolder passed to
    // fromProgram as the model folder.
    const fs::path path = gFolder / "weights/weight.bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::string head(128, '\0');
    put(head, 0, 1, 4);
    put(head, 4, 2, 4);
    put(head, 64, 0xDEADBEEF, 4);
    put(head, 68, 1, 4);
    // The record gives the data's length here and its start, 128, in the next field. That start
    // equals the size of head, so the two must change together.
    put(head, 72, kBlobBytes, 8);
    put(head, 80, 128, 8);
    if (::write(fd, head.data(), head.size()) != 128) std::abort();
    std::string chunk(1 << 20, '\0');
    // Gives values from 0 to 250 (k = 1 gives 131, k = 2 gives 11), so the blob is not one
    // repeated byte.
    for (size_t k = 0; k < chunk.size(); ++k)
        chunk[k] = static_cast<char>(k * 131 % 251);
    // Only whole chunks are written, 1024 of them for 1 GiB, so the data matches the length in the
    // record only while kBlobBytes is a multiple of the chunk size.
    for (uint64_t written = 0; written < kBlobBytes; written += chunk.size())
        if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
    ::close(fd);
}

void BM_ReadBlobFile(benchmark::State& state) {
    const fs::path path = gFolder / "weights/weight.bin";
    for (auto _ : state)
        benchmark::DoNotOptimize(plainRead(path, fs::file_size(path)));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobBytes));
}

void BM_LoadModelWithBlob(benchmark::State& state) {
    // Each pass loads the model afresh and drops it within the same statement, so two models from
    // this loop are never held at once and the release is timed too.
    for (auto _ : state)
        benchmark::DoNotOptimize(vell::CoreMLModel::fromProgram(blobProgram(), gFolder));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlobBytes));
}

// The arguments are sizes in MiB, which the benchmarks shift left by 20: 7 becomes 7340032 bytes.
BENCHMARK(BM_ReadProgramText)->Arg(1)->Arg(7)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseProgramText)->Arg(1)->Arg(7)->Unit(benchmark::kMillisecond);
// A fixed count stops the library from repeating the run to find one, and giving both blob
// benchmarks the same count keeps them comparable.
BENCHMARK(BM_ReadBlobFile)->Unit(benchmark::kMillisecond)->Iterations(vell::bench::sized(5, 1));
BENCHMARK(BM_LoadModelWithBlob)->Unit(benchmark::kMillisecond)->Iterations(vell::bench::sized(5, 1));

} // namespace

int main(int argc, char** argv) {
    std::string pattern = (fs::temp_directory_path() / "vell-coreml-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real folder name only after
    // this call.
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    gFolder = pattern;
    // Done once up front because both blob benchmarks read this file and neither creates it; the
    // program text benchmarks make their own input.
    writeBlobFile();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(gFolder);
    return 0;
}
