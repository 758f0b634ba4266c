/*
 * Opens a weight file and returns its blobs one at a time as heap copies that the caller owns. The
 * constructor checks the header and keeps the descriptor and the size seen at opening; read() then
 * takes a record's offset, tests the record against that size and the caller's type, and copies
 * the data. Both fetch bytes through readExactly(), so a file that shrinks after opening ends in
 * an error there, not in a short blob. Failures throw the same error case, with the path in the
 * text.
 */
#include "MLWeightFile.hpp"

#include "CoreMLProgramError.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace vell {

namespace {

constexpr uint64_t headerSize = 64;
constexpr uint64_t recordSize = 64;
constexpr uint32_t recordSentinel = 0xDEADBEEFu;

// Built byte by byte, so the result is little-endian on any host and `p` needs no alignment: 02 00
// 00 00 gives 2. Each byte is widened before its shift because a plain p[3] << 24 would be done in
// signed int.
uint32_t readU32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t readU64(const unsigned char* p) {
    return static_cast<uint64_t>(readU32(p)) | static_cast<uint64_t>(readU32(p + 4)) << 32;
}

} // namespace

std::optional<MLDataType> MLWeightFile::typeForCode(uint32_t code) {
    switch (code) {
    case 1:
        return MLDataType::float16;
    case 2:
        return MLDataType::float32;
    case 3:
        return MLDataType::uint8;
    case 4:
        return MLDataType::int8;
    case 5:
        return MLDataType::bfloat16;
    case 6:
        return MLDataType::int16;
    case 7:
        return MLDataType::uint16;
    case 8:
        return MLDataType::int4;
    case 9:
        return MLDataType::uint1;
    case 10:
        return MLDataType::uint2;
    case 11:
        return MLDataType::uint4;
    case 12:
        return MLDataType::uint3;
    case 13:
        return MLDataType::uint6;
    case 14:
        return MLDataType::int32;
    case 15:
        return MLDataType::uint32;
    default:
        return std::nullopt; // 8-bit floats are not used by these models
    }
}

// Returns 0 for no elements, but also for a type without a width and for a count that is too
// large; read() tells these apart by testing `elements`. Five elements of 3 bits take (15 + 7) / 8
// = 2 bytes.
uint64_t MLWeightFile::storedSize(MLDataType type, uint64_t elements) {
    const uint64_t bits = mlDataTypeBits(type);
    // The limit leaves room for widths up to 64 bits, and for the 7 added in rounding, before the
    // product could wrap.
    if (bits == 0 || elements > std::numeric_limits<uint64_t>::max() / 64) return 0;
    return (elements * bits + 7) / 8;
}

MLWeightFile::MLWeightFile(const std::filesystem::path& path) : path_(path) {
    auto fail = [&](const std::string& what) {
        throw CoreMLProgramError(CoreMLProgramErrorCase::invalidWeights, path_.string() + ": " + what + ".");
    };
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail(std::string("cannot be opened (") + std::strerror(errno) + ")");
    struct stat info {};
    // Only a regular file has an st_size that the later range checks can rest on. The descriptor
    // is closed by hand because a constructor that throws never runs the destructor.
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        fail("is not a regular file");
    }
    size_ = static_cast<uint64_t>(info.st_size);
    try {
        if (size_ < headerSize) fail("is shorter than its header");
        unsigned char header[headerSize];
        readExactly(header, headerSize, 0);
        count_ = readU32(header);
        const uint32_t version = readU32(header + 4);
        if (version != 2) fail("has storage version " + std::to_string(version) + ", not 2");
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        throw;
    }
}

MLWeightFile::~MLWeightFile() {
    if (fd_ >= 0) ::close(fd_);
}

void MLWeightFile::readExactly(void* buffer, size_t length, uint64_t offset) const {
    auto* out = static_cast<unsigned char*>(buffer);
    size_t done = 0;
    while (done < length) {
        // One call asks for at most 1 GiB, since systems cap or refuse larger counts; the loop
        // also carries on after a short read.
        const size_t chunk = std::min<size_t>(length - done, size_t{1} << 30);
        const ssize_t got = ::pread(fd_, out + done, chunk, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        // Zero means the end of the file. It has to count as a failure, or the loop would never
        // finish.
        if (got <= 0)
            throw CoreMLProgramError(CoreMLProgramErrorCase::invalidWeights,
                                     path_.string() + ": reading " + std::to_string(length) + " bytes at " +
                                         std::to_string(offset) + " failed (" +
                                         (got < 0 ? std::strerror(errno) : "the file ended early") + ").");
        done += static_cast<size_t>(got);
    }
}

MLBlobBytes MLWeightFile::read(uint64_t recordOffset, MLDataType type, uint64_t elements) const {
    auto fail = [&](const std::string& what) {
        throw CoreMLProgramError(CoreMLProgramErrorCase::invalidWeights, path_.string() + ": the blob at " +
                                                                             std::to_string(recordOffset) +
                                                                             " " + what + ".");
    };
    // The order matters: recordOffset > size_ is ruled out first, so the subtraction cannot wrap.
    // In a 200-byte file offset 136 leaves exactly 64 bytes and passes, while 137 leaves 63 and
    // fails.
    if (recordOffset < headerSize || recordOffset > size_ || size_ - recordOffset < recordSize)
        fail("has no record inside the file");
    unsigned char record[recordSize];
    readExactly(record, recordSize, recordOffset);
    if (readU32(record) != recordSentinel) fail("has no valid record (bad sentinel)");
    const uint32_t code = readU32(record + 4);
    const uint64_t size = readU64(record + 8);
    const uint64_t dataOffset = readU64(record + 16);
    const auto stored = typeForCode(code);
    if (!stored) fail("has the unknown type code " + std::to_string(code));
    // The size check below cannot replace this one: int8 and uint8 blobs of equal length differ
    // only in their code.
    if (*stored != type)
        fail("holds " + std::string(mlDataTypeName(*stored)) + " but the program declares " +
             std::string(mlDataTypeName(type)));
    const uint64_t expected = storedSize(type, elements);
    if (expected == 0 && elements != 0) fail("is too large");
    if (size != expected)
        fail("holds " + std::to_string(size) + " bytes but its declared type needs " +
             std::to_string(expected));
    // Written as a subtraction because dataOffset + size could wrap with values taken from the
    // file. Once this holds, the sums in the overlap test stay within size_.
    if (dataOffset < headerSize || dataOffset > size_ || size > size_ - dataOffset)
        fail("has data outside the file");
    // With a record at 64, data may start at 128 but not at 127.
    if (dataOffset < recordOffset + recordSize && recordOffset < dataOffset + size)
        fail("has data overlapping its own record");
    if (size > std::numeric_limits<size_t>::max()) fail("is too large");
    MLBlobBytes bytes;
    bytes.size = static_cast<size_t>(size);
    // An empty blob still gets one allocated byte, while bytes.size stays 0 and readExactly()
    // returns without reading.
    bytes.data.reset(new std::byte[bytes.size == 0 ? 1 : bytes.size]);
    readExactly(bytes.data.get(), bytes.size, dataOffset);
    return bytes;
}

} // namespace vell
