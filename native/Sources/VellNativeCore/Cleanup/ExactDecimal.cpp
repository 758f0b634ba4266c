#include "Cleanup/ExactDecimal.hpp"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vell {

namespace {

// Unsigned magnitudes as digit strings, most significant first, without leading zeros.

int compareMagnitudes(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return a.size() < b.size() ? -1 : 1;
    }
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string stripLeadingZeros(std::string digits) {
    const std::size_t first = digits.find_first_not_of('0');
    digits.erase(0, first == std::string::npos ? digits.size() : first);
    return digits;
}

std::string addMagnitudes(const std::string& a, const std::string& b) {
    std::string out;
    out.reserve(std::max(a.size(), b.size()) + 1);
    int carry = 0;
    auto ia = a.rbegin();
    auto ib = b.rbegin();
    while (ia != a.rend() || ib != b.rend() || carry != 0) {
        int sum = carry;
        if (ia != a.rend()) sum += *ia++ - '0';
        if (ib != b.rend()) sum += *ib++ - '0';
        out.push_back(static_cast<char>('0' + sum % 10));
        carry = sum / 10;
    }
    std::reverse(out.begin(), out.end());
    return stripLeadingZeros(std::move(out));
}

// a - b where a >= b.
std::string subtractMagnitudes(const std::string& a, const std::string& b) {
    std::string out;
    out.reserve(a.size());
    int borrow = 0;
    auto ib = b.rbegin();
    for (auto ia = a.rbegin(); ia != a.rend(); ++ia) {
        int difference = (*ia - '0') - borrow;
        if (ib != b.rend()) difference -= *ib++ - '0';
        borrow = difference < 0 ? 1 : 0;
        out.push_back(static_cast<char>('0' + difference + 10 * borrow));
    }
    std::reverse(out.begin(), out.end());
    return stripLeadingZeros(std::move(out));
}

std::string multiplyMagnitudes(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) {
        return {};
    }
    std::vector<std::uint32_t> cells(a.size() + b.size(), 0);
    for (std::size_t i = a.size(); i-- > 0;) {
        std::uint32_t carry = 0;
        const std::uint32_t da = static_cast<std::uint32_t>(a[i] - '0');
        for (std::size_t j = b.size(); j-- > 0;) {
            const std::size_t cell = i + j + 1;
            const std::uint32_t value = cells[cell] + da * static_cast<std::uint32_t>(b[j] - '0') + carry;
            cells[cell] = value % 10;
            carry = value / 10;
        }
        cells[i] += carry;
    }
    std::string out;
    out.reserve(cells.size());
    for (const std::uint32_t cell : cells) {
        out.push_back(static_cast<char>('0' + cell));
    }
    return stripLeadingZeros(std::move(out));
}

} // namespace

ExactDecimal::ExactDecimal(std::int64_t value) {
    negative_ = value < 0;
    // Through the unsigned type so that the most negative value has a magnitude too.
    std::uint64_t magnitude =
        negative_ ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    while (magnitude != 0) {
        digits_.push_back(static_cast<char>('0' + magnitude % 10));
        magnitude /= 10;
    }
    std::reverse(digits_.begin(), digits_.end());
    normalize();
}

std::optional<ExactDecimal> ExactDecimal::parse(std::string_view text) {
    ExactDecimal result;
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        result.negative_ = text[i] == '-';
        ++i;
    }
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const std::size_t integerStart = i;
    while (i < text.size() && isDigit(text[i]))
        ++i;
    if (i == integerStart) {
        return std::nullopt;
    }
    std::string digits(text.substr(integerStart, i - integerStart));
    if (i < text.size()) {
        if (text[i] != '.') {
            return std::nullopt;
        }
        const std::size_t fractionStart = ++i;
        while (i < text.size() && isDigit(text[i]))
            ++i;
        if (i == fractionStart || i != text.size()) {
            return std::nullopt;
        }
        const std::size_t fractionLength = i - fractionStart;
        if (fractionLength > static_cast<std::size_t>(INT32_MAX)) {
            return std::nullopt;
        }
        digits.append(text.substr(fractionStart, fractionLength));
        result.scale_ = static_cast<std::int32_t>(fractionLength);
    }
    result.digits_ = stripLeadingZeros(std::move(digits));
    result.normalize();
    return result;
}

void ExactDecimal::normalize() {
    digits_ = stripLeadingZeros(std::move(digits_));
    while (scale_ > 0 && !digits_.empty() && digits_.back() == '0') {
        digits_.pop_back();
        --scale_;
    }
    if (digits_.empty()) {
        scale_ = 0;
        negative_ = false;
    }
}

std::string ExactDecimal::plainString() const {
    if (digits_.empty()) {
        return "0";
    }
    std::string out = negative_ ? "-" : "";
    const std::size_t scale = static_cast<std::size_t>(scale_);
    if (digits_.size() <= scale) {
        out += "0.";
        out.append(scale - digits_.size(), '0');
        out += digits_;
    } else {
        out.append(digits_, 0, digits_.size() - scale);
        if (scale > 0) {
            out += '.';
            out.append(digits_, digits_.size() - scale, scale);
        }
    }
    return out;
}

ExactDecimal ExactDecimal::operator-() const {
    ExactDecimal result = *this;
    result.negative_ = !negative_;
    result.normalize();
    return result;
}

ExactDecimal operator+(const ExactDecimal& a, const ExactDecimal& b) {
    // Bring both to the larger scale by appending zeros, then add signed magnitudes.
    const std::int32_t scale = std::max(a.scale_, b.scale_);
    std::string da = a.digits_.empty()
                         ? std::string()
                         : a.digits_ + std::string(static_cast<std::size_t>(scale - a.scale_), '0');
    std::string db = b.digits_.empty()
                         ? std::string()
                         : b.digits_ + std::string(static_cast<std::size_t>(scale - b.scale_), '0');
    ExactDecimal result;
    result.scale_ = scale;
    if (a.negative_ == b.negative_) {
        result.digits_ = addMagnitudes(da, db);
        result.negative_ = a.negative_;
    } else if (compareMagnitudes(da, db) >= 0) {
        result.digits_ = subtractMagnitudes(da, db);
        result.negative_ = a.negative_;
    } else {
        result.digits_ = subtractMagnitudes(db, da);
        result.negative_ = b.negative_;
    }
    result.normalize();
    return result;
}

ExactDecimal operator-(const ExactDecimal& a, const ExactDecimal& b) {
    return a + (-b);
}

ExactDecimal operator*(const ExactDecimal& a, const ExactDecimal& b) {
    ExactDecimal result;
    result.digits_ = multiplyMagnitudes(a.digits_, b.digits_);
    result.scale_ = a.scale_ + b.scale_;
    result.negative_ = a.negative_ != b.negative_;
    result.normalize();
    return result;
}

int ExactDecimal::compare(const ExactDecimal& a, const ExactDecimal& b) {
    const ExactDecimal difference = a - b;
    if (difference.isZero()) {
        return 0;
    }
    return difference.isNegative() ? -1 : 1;
}

} // namespace vell
