#pragma once

#include "MLTensor.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <stdlib.h>

namespace vell::test {

// A temporary folder removed with its contents at the end of the test.
class TemporaryFolder {
  public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vell-coreml-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Lays out a weight file byte by byte: the 64-byte header, then per blob a 64-byte record and
// its data, each at a 64-byte boundary. record() returns the offset a const names.
class WeightFileBuilder {
  public:
    WeightFileBuilder() : bytes_(64, '\0') {}

    // Appends a blob of `data` with the type code `code`; returns its record's offset.
    uint64_t add(uint32_t code, const std::string& data) {
        const uint64_t record = bytes_.size();
        const uint64_t dataOffset = record + 64;
        std::string meta(64, '\0');
        put32(meta, 0, 0xDEADBEEFu);
        put32(meta, 4, code);
        put64(meta, 8, data.size());
        put64(meta, 16, dataOffset);
        bytes_ += meta;
        bytes_ += data;
        bytes_.resize((bytes_.size() + 63) / 64 * 64, '\0');
        ++count_;
        return record;
    }

    uint64_t addFloats(const std::vector<float>& values) {
        std::string data(values.size() * 4, '\0');
        std::memcpy(data.data(), values.data(), data.size());
        return add(2, data);
    }

    uint64_t addHalves(const std::vector<float>& values) {
        std::string data;
        for (float v : values) {
            const uint16_t h = floatToHalf(v);
            data.push_back(static_cast<char>(h & 0xff));
            data.push_back(static_cast<char>(h >> 8));
        }
        return add(1, data);
    }

    std::string bytes() const {
        std::string result = bytes_;
        put32(result, 0, count_);
        put32(result, 4, 2);
        return result;
    }

    static void put32(std::string& s, size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k)
            s[at + static_cast<size_t>(k)] = static_cast<char>((v >> (8 * k)) & 0xff);
    }
    static void put64(std::string& s, size_t at, uint64_t v) {
        for (int k = 0; k < 8; ++k)
            s[at + static_cast<size_t>(k)] = static_cast<char>((v >> (8 * k)) & 0xff);
    }

  private:
    std::string bytes_;
    uint32_t count_ = 0;
};

inline MLTensor floats(std::vector<int64_t> shape, std::vector<float> values,
                       MLDataType type = MLDataType::float32) {
    return MLTensor::floatTensor(type, std::move(shape), std::move(values));
}

inline MLTensor ints(std::vector<int64_t> shape, std::vector<int32_t> values,
                     MLDataType type = MLDataType::int32) {
    return MLTensor::intTensor(type, std::move(shape), std::move(values));
}

} // namespace vell::test
