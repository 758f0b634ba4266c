#pragma once

#include "MLTensor.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace vell {

// The bytes of one blob, read into memory (never mapped: a file cut short under a mapping
// raises SIGBUS).
struct MLBlobBytes {
    std::unique_ptr<std::byte[]> data;
    size_t size = 0;
};

// Reads blobs out of a program's weight file: a 64-byte header (u32 count, u32 version 2),
// then per blob a 64-byte record (u32 sentinel 0xDEADBEEF, u32 type code, u64 size, u64 data
// offset, ...) at the offset a constant names. Every record is checked against the file's size
// and the constant's declared type before a byte of its data is read; any mismatch is a
// CoreMLProgramError(invalidWeights). The file stays open while the object lives; reads are
// positioned (pread), so one reader may serve several threads.
class MLWeightFile {
  public:
    explicit MLWeightFile(const std::filesystem::path& path);
    ~MLWeightFile();
    MLWeightFile(const MLWeightFile&) = delete;
    MLWeightFile& operator=(const MLWeightFile&) = delete;

    // The blob whose record starts at `recordOffset`, which must hold `elements` values of `type`.
    MLBlobBytes read(uint64_t recordOffset, MLDataType type, uint64_t elements) const;

    uint64_t fileSize() const { return size_; }
    uint32_t blobCount() const { return count_; }

    // The type a record's code stands for, if any.
    static std::optional<MLDataType> typeForCode(uint32_t code);
    // Bytes that `elements` values of `type` occupy (sub-byte types packed, rounded up).
    static uint64_t storedSize(MLDataType type, uint64_t elements);

  private:
    void readExactly(void* buffer, size_t length, uint64_t offset) const;

    std::filesystem::path path_;
    int fd_ = -1;
    uint64_t size_ = 0;
    uint32_t count_ = 0;
};

} // namespace vell
