#pragma once

// Weight files for real compiled programs whose own weight files are not here: each blob the
// program names (a BLOBFILE's path, offset, type and shape) gets a record at that offset and
// deterministic values, so the file has the real one's layout. Chosen blobs can be given exact
// values instead (a spectrogram's window and filters).

#include "MILProgram.hpp"
#include "MLTensor.hpp"
#include "MLWeightFile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace vell::test {

struct ProgramBlob {
    std::string path; // "@model_path/weights/weight.bin"
    uint64_t offset = 0;
    MLDataType dtype = MLDataType::float32;
    std::vector<int64_t> shape;
    std::string name; // the constant's output name
};

// Every blob of every function, once per (path, offset).
inline std::vector<ProgramBlob> programBlobs(const MILProgram& program) {
    std::map<std::pair<std::string, uint64_t>, ProgramBlob> blobs;
    for (const auto& function : program.functions)
        for (const auto& operation : function.operations)
            for (const auto* arguments : {&operation.inputs, &operation.attributes})
                for (const auto& argument : *arguments)
                    for (const auto& operand : argument.operands)
                        if (operand.blob)
                            blobs.emplace(std::pair{operand.blob->path, operand.blob->offset},
                                          ProgramBlob{operand.blob->path, operand.blob->offset,
                                                      operand.type.dtype, operand.type.shape,
                                                      operation.outputs.at(0).name});
    std::vector<ProgramBlob> result;
    for (auto& [key, blob] : blobs)
        result.push_back(std::move(blob));
    return result;
}

// Values of one blob as stored bytes, or empty to take the default values.
using BlobValues = std::function<std::string(const ProgramBlob&)>;

inline std::string halfBytes(const std::vector<double>& values) {
    std::string data(values.size() * 2, '\0');
    for (size_t k = 0; k < values.size(); ++k) {
        const uint16_t h = floatToHalf(static_cast<float>(values[k]));
        data[2 * k] = static_cast<char>(h & 0xff);
        data[2 * k + 1] = static_cast<char>(h >> 8);
    }
    return data;
}

// Default values: small floats in [-scale, scale), or [0, scale) when `nonNegative` (the same pattern repeats
// every 4,096 values, so a file of hundreds of megabytes is written at memory speed), and any bytes for
// integers.
// One period of them: 4,096 values (bytes for integer types).
inline std::string defaultBlobPattern(const ProgramBlob& blob, float scale, bool nonNegative) {
    constexpr size_t period = 4096;
    std::string pattern;
    uint32_t state = static_cast<uint32_t>(blob.offset * 2654435761u) ^ 0x9e3779b9u;
    const auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    const size_t width = blob.dtype == MLDataType::float32 ? 4 : 2;
    if (blob.dtype == MLDataType::float16 || blob.dtype == MLDataType::float32) {
        for (size_t k = 0; k < period; ++k) {
            const float unit = static_cast<float>(next() % 65536) / 65536.0f;
            const float v = scale * (nonNegative ? unit : 2.0f * unit - 1.0f);
            if (width == 4) {
                char bytes[4];
                std::memcpy(bytes, &v, 4);
                pattern.append(bytes, 4);
            } else {
                const uint16_t h = floatToHalf(v);
                pattern.push_back(static_cast<char>(h & 0xff));
                pattern.push_back(static_cast<char>(h >> 8));
            }
        }
    } else {
        for (size_t k = 0; k < period; ++k)
            pattern.push_back(static_cast<char>(next() & 0xff));
    }
    return pattern;
}

inline std::string defaultBlobBytes(const ProgramBlob& blob, float scale, bool nonNegative) {
    const uint64_t size = MLWeightFile::storedSize(blob.dtype, elementCount(blob.shape));
    const std::string pattern = defaultBlobPattern(blob, scale, nonNegative);
    std::string data;
    data.reserve(size);
    while (data.size() < size)
        data.append(pattern, 0, std::min<size_t>(pattern.size(), size - data.size()));
    return data;
}

inline uint32_t blobTypeCode(MLDataType type) {
    for (uint32_t code = 1; code < 64; ++code)
        if (MLWeightFile::typeForCode(code) == type) return code;
    throw std::runtime_error("no weight-file type code for " + std::string(mlDataTypeName(type)));
}

// Writes every weight file `program` names inside `folder`; returns each file's size by its
// path in the program. Values come from `values` where it gives any, else the default ones; a
// blob of more than `patternBytes` without given values is left a hole in the file (zeros), so
// hundreds of megabytes cost no writing.
inline std::map<std::string, uint64_t> writeBlobLayoutWeights(const MILProgram& program,
                                                              const std::filesystem::path& folder,
                                                              const BlobValues& values = {},
                                                              float scale = 0.05f, bool nonNegative = false,
                                                              uint64_t patternBytes = UINT64_MAX) {
    std::map<std::string, std::vector<ProgramBlob>> byFile;
    for (auto& blob : programBlobs(program))
        byFile[blob.path].push_back(std::move(blob));
    std::map<std::string, uint64_t> sizes;
    for (const auto& [path, blobs] : byFile) {
        const std::string prefix = "@model_path/";
        if (path.rfind(prefix, 0) != 0) throw std::runtime_error("unexpected weight path " + path);
        const auto file = folder / path.substr(prefix.size());
        std::filesystem::create_directories(file.parent_path());
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + file.string());
        const auto put = [&](const std::string& bytes, uint64_t at) {
            size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t wrote =
                    ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
                if (wrote <= 0) {
                    ::close(fd);
                    throw std::system_error(errno, std::generic_category(), "pwrite " + file.string());
                }
                done += static_cast<size_t>(wrote);
            }
        };
        std::string header(64, '\0');
        const uint32_t count = static_cast<uint32_t>(blobs.size()), version = 2;
        std::memcpy(header.data(), &count, 4);
        std::memcpy(header.data() + 4, &version, 4);
        put(header, 0);
        uint64_t end = 64;
        for (const auto& blob : blobs) {
            const std::string given = values ? values(blob) : std::string();
            const uint64_t size = MLWeightFile::storedSize(blob.dtype, elementCount(blob.shape));
            if (!given.empty() && given.size() != size) {
                ::close(fd);
                throw std::runtime_error("the values of " + blob.name + " have the wrong size");
            }
            std::string record(64, '\0');
            const uint32_t sentinel = 0xDEADBEEFu, code = blobTypeCode(blob.dtype);
            const uint64_t dataOffset = blob.offset + 64;
            std::memcpy(record.data(), &sentinel, 4);
            std::memcpy(record.data() + 4, &code, 4);
            std::memcpy(record.data() + 8, &size, 8);
            std::memcpy(record.data() + 16, &dataOffset, 8);
            put(record, blob.offset);
            if (!given.empty()) {
                put(given, dataOffset);
            } else if (size <= patternBytes) {
                // The pattern repeated, a megabyte at a time.
                const std::string pattern = defaultBlobPattern(blob, scale, nonNegative);
                std::string chunk;
                while (chunk.size() < (size_t{1} << 20))
                    chunk += pattern;
                for (uint64_t at = 0; at < size; at += chunk.size()) {
                    if (size - at < chunk.size()) chunk.resize(static_cast<size_t>(size - at));
                    put(chunk, dataOffset + at);
                }
            }
            end = std::max(end, dataOffset + size);
        }
        const int extended = ::ftruncate(fd, static_cast<off_t>(end));
        ::close(fd);
        if (extended != 0)
            throw std::system_error(errno, std::generic_category(), "ftruncate " + file.string());
        sizes[path] = end;
    }
    return sizes;
}

// The size an LFS pointer file gives for the real file ("size 176323456").
inline uint64_t lfsPointerSize(const std::filesystem::path& pointer) {
    std::ifstream in(pointer);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("size ", 0) == 0) return std::stoull(line.substr(5));
    throw std::runtime_error("no size in " + pointer.string());
}

} // namespace vell::test
