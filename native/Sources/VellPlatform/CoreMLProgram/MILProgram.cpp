/*
 * Turns the text of a Core ML MIL program into MILProgram structures by recursive descent, without
 * a separate token pass. The parser moves one position forward through the text: a program holds
 * functions, a function holds inputs, attributes and statements, and statements lead down to
 * arguments, operands and literals. The readers share that position and a line counter, so each
 * must stop right after what it consumed for the next to start correctly. The first fault throws
 * CoreMLProgramError, so a caller gets a whole program or none. The lookup methods serve users of
 * the finished structures, while MILType's admits() and text() also serve the parser when it
 * checks shapes and words its errors.
 */
#include "MILProgram.hpp"

#include "CoreMLProgramError.hpp"

// g++ 12 reports a false -Wrestrict on std::string concatenation at -O3 (GCC bug 105329).
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

namespace vell {

// A negative declared dimension matches any size: [1, -1, 8] admits [1, 77, 8] but neither [2, 77,
// 8] nor [1, 77].
bool MILType::admits(MLDataType actualType, const std::vector<int64_t>& actualShape) const {
    if (actualType != dtype) return false;
    // Must come before the rank test, because a type of unknown rank has an empty shape and would
    // otherwise admit scalars only.
    if (unknownRank) return true;
    if (actualShape.size() != shape.size()) return false;
    for (size_t k = 0; k < shape.size(); ++k)
        if (shape[k] >= 0 && shape[k] != actualShape[k]) return false;
    return true;
}

// A list of whole shapes takes precedence over ranges, so the ranges count only when the list is
// empty. Both ends of a range are inclusive and a negative upper bound means no limit: [[1, 1],
// [1, -1]] admits [1, 500] but not [2, 500]. With both lists empty, only the empty shape of a
// scalar passes.
bool MILShapeConstraint::admits(const std::vector<int64_t>& shape) const {
    if (!enumerated.empty())
        return std::find(enumerated.begin(), enumerated.end(), shape) != enumerated.end();
    if (shape.size() != ranges.size()) return false;
    for (size_t d = 0; d < shape.size(); ++d)
        if (shape[d] < ranges[d].first || (ranges[d].second >= 0 && shape[d] > ranges[d].second))
            return false;
    return true;
}

// The empty result marks the first entry, which gets the opening words or bracket, while later
// entries get a comma. Ranges (1, 1) and (1, -1) give "[[1, 1], [1, unbounded]]".
std::string MILShapeConstraint::text() const {
    std::string result;
    if (!enumerated.empty()) {
        for (const auto& shape : enumerated)
            result += (result.empty() ? "one of " : ", ") + shapeText(shape);
        return result;
    }
    for (const auto& [lower, upper] : ranges)
        result += std::string(result.empty() ? "[" : ", ") + "[" + std::to_string(lower) + ", " +
                  (upper < 0 ? std::string("unbounded") : std::to_string(upper)) + "]";
    // An empty result means there were no ranges, so the outer opening bracket was never written
    // and both are supplied here.
    return result.empty() ? "[]" : result + "]";
}

// Scalars appear in tensor form too, because the parser reads `int32` and `tensor<int32, []>` into
// the same type and keeps no mark of the spelling.
std::string MILType::text() const {
    return "tensor<" + std::string(mlDataTypeName(dtype)) + ", " + (unknownRank ? "*" : shapeText(shape)) +
           ">";
}

// Returns the first argument with this parameter name, or null when the call does not give it. The
// pointer refers into the operation's own list and lasts only as long as that list is unchanged.
const MILArgument* MILOperation::input(std::string_view parameter) const {
    for (const auto& argument : inputs)
        if (argument.parameter == parameter) return &argument;
    return nullptr;
}

// Same lookup as input(), but over the bracketed list after the call; the two lists are kept
// apart, so one name may occur in both.
const MILArgument* MILOperation::attribute(std::string_view parameter) const {
    for (const auto& argument : attributes)
        if (argument.parameter == parameter) return &argument;
    return nullptr;
}

// Null when no function has the name; with duplicate names the first in the text wins. The pointer
// refers into this program's list.
const MILFunction* MILProgram::function(std::string_view name) const {
    for (const auto& function : functions)
        if (function.name == name) return &function;
    return nullptr;
}

namespace {

// Whether a shape has exactly `count` elements, also for shapes too large to exist.
bool shapeHolds(const std::vector<int64_t>& shape, size_t count) {
    // Zero dimensions are settled first because the loop below divides by each dimension.
    if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return count == 0;
    uint64_t total = 1;
    for (int64_t dim : shape) {
        // Tests by division before multiplying, so the product never passes count and cannot
        // overflow. For [4, 2] and count 6, total becomes 4, then 4 > 6 / 2 refuses. Dimensions
        // must not be negative here, which literal() checks before it calls.
        if (total > count / static_cast<uint64_t>(dim)) return false;
        total *= static_cast<uint64_t>(dim);
    }
    return total == count;
}

// Operations whose body is a nested block; this runtime runs straight-line programs only.
bool isBlockOperation(std::string_view op) {
    return op == "cond" || op == "while_loop";
}

// Holds the reading position over one text. Methods named after a construct consume it entirely or
// throw; peek(), peekWord() and charAfterPeekedWord() move past leading white space at most.
class Parser {
  public:
    // Only a view is kept, so the text must outlive the parser.
    explicit Parser(std::string_view text) : text_(text) {}

    MILProgram program() {
        MILProgram result;
        expectWord("program");
        expect('(');
        skipSpace();
        const size_t start = pos_;
        // The version is taken as raw text up to the closing parenthesis, since it is kept as a
        // string and not read as a number.
        while (pos_ < text_.size() && text_[pos_] != ')')
            ++pos_;
        result.version = std::string(trim(text_.substr(start, pos_ - start)));
        expect(')');
        if (result.version.empty()) fail("the program version is missing");
        // The build information is stepped over unread; nothing in it reaches the result.
        if (peek() == '[') skipBalanced('[', ']'); // build information
        expect('{');
        // At the end of the text peek() gives '\0', so function() is entered once more and throws
        // on the missing word, which keeps an unclosed program from looping forever.
        while (peek() != '}')
            result.functions.push_back(function());
        expect('}');
        if (peek() != '\0') fail("unexpected text after the program");
        return result;
    }

  private:
    std::string_view text_;
    // The offset of the next unread character. It may equal the text's size, so every read through
    // it needs a bounds test first.
    size_t pos_ = 0;
    // Counted from 1 and used for error messages and MILOperation::line. Code that moves pos_ over
    // a newline has to advance it as well.
    size_t line_ = 1;

    // Reports the line reached so far. Because peek() skips white space first, a missing ';' at a
    // line's end is reported on the line of the next token.
    [[noreturn]] void fail(const std::string& what) const {
        throw CoreMLProgramError(CoreMLProgramErrorCase::invalidProgram,
                                 "model.mil line " + std::to_string(line_) + ": " + what + ".");
    }

    static std::string_view trim(std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
            s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
            s.remove_suffix(1);
        return s;
    }

    void skipSpace() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c == '\n') {
                ++line_;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                break;
            }
            ++pos_;
        }
    }

    // The '\0' at the end of the text matches none of the punctuation the callers look for, so
    // they need no separate end test.
    char peek() {
        skipSpace();
        return pos_ < text_.size() ? text_[pos_] : '\0';
    }

    // Consumes the character only on a match, which lets callers try an optional mark and go on.
    // The lists below loop on accept(','), so after a comma another item is required and a
    // trailing comma is an error.
    bool accept(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }

    void expect(char c) {
        if (!accept(c)) failExpected(c);
    }

    // Kept out of line: inlined string building here trips a false -Wrestrict in g++ 12 at -O3.
    [[noreturn, gnu::noinline]] void failExpected(char c) {
        const char found = peek();
        std::string what = "expected '";
        what += c;
        what += "' but found ";
        if (found == '\0') {
            what += "the end of the text";
        } else {
            what += '\'';
            what += found;
            what += '\'';
        }
        fail(what);
    }

    // Tests ASCII ranges directly instead of isalnum, whose answer depends on the locale and which
    // must not be given negative char values.
    static bool isWordChar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }

    // Never returns an empty view. The view points into the text being parsed, so anything kept in
    // the result is copied into a std::string.
    std::string_view word() {
        skipSpace();
        const size_t start = pos_;
        while (pos_ < text_.size() && isWordChar(text_[pos_]))
            ++pos_;
        if (start == pos_) fail("expected a name");
        return text_.substr(start, pos_ - start);
    }

    // Looks at the next word without consuming it.
    std::string_view peekWord() {
        skipSpace();
        size_t end = pos_;
        while (end < text_.size() && isWordChar(text_[end]))
            ++end;
        return text_.substr(pos_, end - pos_);
    }

    // Gives the second step of lookahead that startsType() needs. It passes over spaces and tabs
    // after the word but not a newline, and leaves the word unread.
    char charAfterPeekedWord() {
        const std::string_view next = peekWord();
        size_t at = pos_ + next.size();
        while (at < text_.size() && (text_[at] == ' ' || text_[at] == '\t'))
            ++at;
        return at < text_.size() ? text_[at] : '\0';
    }

    void expectWord(std::string_view expected) {
        const std::string_view found = word();
        if (found != expected)
            fail("expected '" + std::string(expected) + "' but found '" + std::string(found) + "'");
    }

    // Skips a bracketed region with its nested brackets and quoted strings.
    void skipBalanced(char open, char close) {
        expect(open);
        int depth = 1;
        while (pos_ < text_.size() && depth > 0) {
            const char c = text_[pos_++];
            if (c == '\n') ++line_;
            // Brackets inside quotes must not change the depth, so a quoted text is passed over as
            // a whole.
            if (c == '"') {
                while (pos_ < text_.size() && text_[pos_] != '"') {
                    // Steps over the backslash so that the character after it, possibly a quote,
                    // is skipped below and does not end the text.
                    if (text_[pos_] == '\\') ++pos_;
                    if (pos_ < text_.size() && text_[pos_] == '\n') ++line_;
                    ++pos_;
                }
                if (pos_ >= text_.size()) fail("a quoted text is not closed");
                ++pos_;
            } else if (c == open) {
                ++depth;
            } else if (c == close) {
                --depth;
            }
        }
        if (depth > 0) fail(std::string("a '") + open + "' is not closed");
    }

    MLDataType dataType() {
        const std::string_view name = word();
        const auto type = mlDataTypeNamed(name);
        if (!type) fail("unknown element type '" + std::string(name) + "'");
        return *type;
    }

    // Tells a typed literal from the name of a value. The character after the word decides:
    // `int32(0)` is a literal, while a value that happens to be named `int32` is followed by ','
    // or ')' and is read as a name.
    bool startsType() {
        const std::string_view next = peekWord();
        if (next == "tensor") return charAfterPeekedWord() == '<';
        return mlDataTypeNamed(next).has_value() && charAfterPeekedWord() == '(';
    }

    // Reads `tensor<type, [dims]>`, `tensor<type, *>` or a bare element type, which leaves the
    // shape empty as for a scalar. `tensor<float16, [1, ?, n]>` gives the shape [1, -1, -1].
    MILType type() {
        MILType result;
        if (peekWord() == "tensor") {
            word();
            expect('<');
            result.dtype = dataType();
            expect(',');
            if (accept('*')) {
                result.unknownRank = true;
            } else {
                expect('[');
                if (!accept(']')) {
                    do {
                        if (accept('?')) {
                            result.shape.push_back(-1);
                        } else if (peek() >= '0' && peek() <= '9') {
                            // Only reached on a digit, so a written dimension cannot be negative
                            // and -1 in a shape stands for an unknown one alone.
                            const int64_t dim = integerToken();
                            result.shape.push_back(dim);
                        } else {
                            word(); // a symbolic dimension
                            result.shape.push_back(-1);
                        }
                    } while (accept(','));
                    expect(']');
                }
            }
            expect('>');
        } else {
            result.dtype = dataType();
        }
        return result;
    }

    // Takes the longest run that could be a number and leaves judging it to the caller. Letters
    // are included so that exponents, hexadecimal floats, `inf` and `nan` stay in one piece.
    std::string_view numberToken() {
        skipSpace();
        const size_t start = pos_;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            // A sign inside the token belongs to it only right after an exponent letter, so `1e-5`
            // and `0x1p-3` are each one token, while `3-4` stops before the '-'.
            const bool exponentSign = (c == '+' || c == '-') && pos_ > start &&
                                      (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E' ||
                                       text_[pos_ - 1] == 'p' || text_[pos_ - 1] == 'P');
            if (isWordChar(c) || c == '.' || (pos_ == start && (c == '-' || c == '+')) || exponentSign)
                ++pos_;
            else
                break;
        }
        if (start == pos_) fail("expected a number");
        return text_.substr(start, pos_ - start);
    }

    int64_t integerToken() {
        const std::string token(numberToken());
        // strtoll reports overflow only through errno and does not clear it on success, so a value
        // left by an earlier call would otherwise look like a failure.
        errno = 0;
        char* end = nullptr;
        const long long value = std::strtoll(token.c_str(), &end, 10);
        // The end test refuses tokens that only begin as an integer: for `1.5` strtoll stops at
        // the point.
        if (errno != 0 || end != token.c_str() + token.size()) fail("'" + token + "' is not an integer");
        return value;
    }

    uint64_t unsignedToken() {
        const std::string token(numberToken());
        errno = 0;
        char* end = nullptr;
        // strtoull accepts a minus sign and wraps the value, turning -1 into the largest unsigned
        // number, so the sign has to be refused beforehand.
        if (token.empty() || token[0] == '-') fail("'" + token + "' is not an unsigned integer");
        const unsigned long long value = std::strtoull(token.c_str(), &end, 10);
        if (errno != 0 || end != token.c_str() + token.size())
            fail("'" + token + "' is not an unsigned integer");
        return value;
    }

    double floatToken() {
        const std::string token(numberToken());
        char* end = nullptr;
        const double value = std::strtod(token.c_str(), &end);
        if (token.empty() || end != token.c_str() + token.size()) fail("'" + token + "' is not a number");
        return value;
    }

    // The content is read character by character without skipSpace(), so spaces inside the quotes
    // are kept.
    std::string quoted() {
        expect('"');
        std::string result;
        while (pos_ < text_.size() && text_[pos_] != '"') {
            char c = text_[pos_++];
            if (c == '\n') fail("a quoted text runs past the end of its line");
            // A backslash is dropped and the next character taken as it stands, so an escaped
            // quote becomes part of the text instead of ending it.
            if (c == '\\' && pos_ < text_.size()) c = text_[pos_++];
            result.push_back(c);
        }
        if (pos_ >= text_.size()) fail("a quoted text is not closed");
        ++pos_;
        return result;
    }

    // Appends one value to the list that matches the tensor's element type, or sets its text. The
    // tensor's dtype must be set before the call.
    void element(MLTensor& tensor) {
        const MLDataType type = tensor.dtype;
        if (type == MLDataType::string) {
            if (!tensor.text.empty()) fail("only scalar texts are supported");
            tensor.text = quoted();
            return;
        }
        if (type == MLDataType::boolean) {
            const std::string_view value = word();
            if (value != "true" && value != "false") fail("'" + std::string(value) + "' is not a bool");
            tensor.bools.push_back(value == "true" ? 1 : 0);
            return;
        }
        if (isFloatType(type)) {
            // Rounds to the declared type at once, so a float16 literal holds a value of that
            // precision although the list stores wider floats.
            tensor.floats.push_back(roundToFloatType(static_cast<float>(floatToken()), type));
            return;
        }
        const int64_t value = integerToken();
        // All integer types share one 32-bit list, so even an int64 literal must fit that range;
        // this also makes the cast at the end lossless.
        if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
            fail("the integer " + std::to_string(value) + " is beyond the 32-bit range this runtime holds");
        // For the narrower types a value that wrapping would change is refused instead of silently
        // altered. The 32-bit and 64-bit types exempted here are limited by the range test above
        // alone.
        if (wrapToIntegerType(value, type) != value && type != MLDataType::int64 &&
            type != MLDataType::uint64 && type != MLDataType::uint32)
            fail("the integer " + std::to_string(value) + " does not fit " +
                 std::string(mlDataTypeName(type)));
        tensor.ints.push_back(static_cast<int32_t>(value));
    }

    // Flattens nested lists in the order of the text, so [[1, 2], [3, 4]] is stored as 1, 2, 3, 4.
    // The nesting itself is not compared with the declared shape; literal() checks only the total
    // count.
    void elements(MLTensor& tensor) {
        if (accept('[')) {
            if (accept(']')) return;
            do {
                elements(tensor);
            } while (accept(','));
            expect(']');
        } else {
            element(tensor);
        }
    }

    // Reads a type followed by a parenthesized value, which is either written out or a BLOBFILE
    // reference. Exactly one of the operand's `literal` and `blob` is set, and its name stays
    // empty.
    MILOperand literal() {
        MILOperand operand;
        operand.type = type();
        expect('(');
        // Only peeks, because a written value may also begin with a word, such as `true`, which
        // element() still has to read.
        if (peekWord() == "BLOBFILE") {
            word();
            expect('(');
            MILBlobReference blob;
            bool havePath = false, haveOffset = false;
            do {
                const std::string_view key = word();
                expect('=');
                // Each field carries its own typed literal, as in `offset = uint64(64)`. The
                // fields may come in either order, hence the two flags checked after the loop.
                const MILType valueType = type();
                expect('(');
                if (key == "path" && valueType.dtype == MLDataType::string) {
                    blob.path = quoted();
                    havePath = true;
                } else if (key == "offset" && isIntegerType(valueType.dtype)) {
                    blob.offset = unsignedToken();
                    haveOffset = true;
                } else {
                    fail("unexpected BLOBFILE field '" + std::string(key) + "'");
                }
                expect(')');
            } while (accept(','));
            expect(')');
            if (!havePath || !haveOffset) fail("a BLOBFILE needs a path and an offset");
            // Nothing is read from the weight file here, so the declared shape is the only
            // statement of the blob's size and must be complete.
            if (operand.type.unknownRank) fail("a weight needs a known shape");
            for (int64_t dim : operand.type.shape)
                if (dim < 0) fail("a weight needs a known shape");
            operand.blob = std::move(blob);
        } else {
            if (operand.type.unknownRank) fail("a literal needs a known shape");
            auto tensor = std::make_shared<MLTensor>();
            tensor->dtype = operand.type.dtype;
            tensor->shape = operand.type.shape;
            for (int64_t dim : tensor->shape)
                if (dim < 0) fail("a literal needs a known shape");
            elements(*tensor);
            // element() fills just one of the three lists for a given type, so their sum is the
            // number of values read. A text counts as one.
            const size_t stored = tensor->dtype == MLDataType::string
                                      ? 1
                                      : tensor->floats.size() + tensor->ints.size() + tensor->bools.size();
            // A text must have the empty shape. Other types need as many values as the shape has
            // elements: [2, 3] needs 6, a scalar exactly 1, and [0] none.
            if (tensor->dtype == MLDataType::string ? !tensor->shape.empty()
                                                    : !shapeHolds(tensor->shape, stored))
                fail("a literal of type " + operand.type.text() + " holds " + std::to_string(stored) +
                     " values");
            operand.literal = std::move(tensor);
        }
        expect(')');
        return operand;
    }

    MILOperand operand() {
        if (startsType()) return literal();
        MILOperand result;
        // The name is not looked up, so a reference to an undefined value is not noticed during
        // parsing.
        result.name = std::string(word());
        return result;
    }

    // A tuple is marked even when it has one operand or none, so `(a)` and `a` stay
    // distinguishable although both hold one operand.
    MILArgument argument() {
        MILArgument result;
        result.parameter = std::string(word());
        expect('=');
        if (accept('(')) {
            result.isTuple = true;
            if (!accept(')')) {
                do {
                    result.operands.push_back(operand());
                } while (accept(','));
                expect(')');
            }
        } else {
            result.operands.push_back(operand());
        }
        return result;
    }

    // Reads `type name, type name = op(inputs)[attributes];` with at least one output; the
    // attributes may be absent.
    MILOperation statement() {
        MILOperation operation;
        // function() has just called peek(), so white space is already skipped and this is the
        // line on which the statement's first word stands.
        operation.line = line_;
        do {
            MILNamedType output;
            output.type = type();
            output.name = std::string(word());
            operation.outputs.push_back(std::move(output));
        } while (accept(','));
        expect('=');
        operation.op = std::string(word());
        expect('(');
        if (!accept(')')) {
            do {
                operation.inputs.push_back(argument());
            } while (accept(','));
            expect(')');
        }
        if (accept('[')) {
            do {
                operation.attributes.push_back(argument());
            } while (accept(','));
            expect(']');
        }
        // Tested before the ';' so that the error names the operation instead of complaining about
        // a '{'. The named operations are refused even when no brace follows here.
        if (peek() == '{' || isBlockOperation(operation.op))
            fail("the operation '" + operation.op + "' holds a nested block, which is not supported");
        expect(';');
        return operation;
    }

    // A value of a function attribute: an integer, a text, a tuple or list of values, or a
    // dictionary ({{key, value}, ...}).
    struct AttributeValue {
        enum class Kind { integer, text, sequence, dictionary } kind = Kind::integer;
        int64_t integer = 0;
        std::string text;
        std::vector<AttributeValue> items; // sequence; a dictionary's values
        // Runs parallel to items: keys[i] belongs to items[i], so the two must always grow
        // together.
        std::vector<AttributeValue> keys;  // a dictionary's keys
    };

    // Reads one value by its first character; anything that opens neither a text, a list nor a
    // dictionary must be an integer. Parentheses and square brackets give the same kind.
    AttributeValue attributeValue(int depth = 0) {
        // Bounds the recursion. The expected forms stay far below the limit: in RangeDims the
        // tuple is at depth 0, the pair at 1, the dictionary at 2, the list of ranges at 3, a
        // range at 4 and its bounds at 5.
        if (depth > 16) fail("a function attribute is nested too deeply");
        AttributeValue value;
        const char next = peek();
        if (next == '"') {
            value.kind = AttributeValue::Kind::text;
            value.text = quoted();
        } else if (next == '(' || next == '[') {
            const char close = next == '(' ? ')' : ']';
            ++pos_;
            value.kind = AttributeValue::Kind::sequence;
            if (!accept(close)) {
                do {
                    value.items.push_back(attributeValue(depth + 1));
                } while (accept(','));
                expect(close);
            }
        } else if (next == '{') {
            ++pos_;
            value.kind = AttributeValue::Kind::dictionary;
            if (!accept('}')) {
                do {
                    expect('{');
                    AttributeValue key = attributeValue(depth + 1);
                    expect(',');
                    AttributeValue item = attributeValue(depth + 1);
                    expect('}');
                    value.keys.push_back(std::move(key));
                    value.items.push_back(std::move(item));
                } while (accept(','));
                expect('}');
            }
        } else {
            value.integer = integerToken();
        }
        return value;
    }

    std::vector<int64_t> attributeShape(const AttributeValue& value, const std::string& what) {
        std::vector<int64_t> shape;
        if (value.kind != AttributeValue::Kind::sequence) fail(what + " is not a list of integers");
        for (const auto& item : value.items) {
            if (item.kind != AttributeValue::Kind::integer) fail(what + " is not a list of integers");
            shape.push_back(item.integer);
        }
        return shape;
    }

    // Returns a reference so that the caller can attach the constraint to the input in place. It
    // stays valid because no inputs are added after the function's parameter list has been read.
    MILNamedType& flexibleInput(MILFunction& function, const AttributeValue& key) {
        if (key.kind != AttributeValue::Kind::text) fail("a flexible shape names no input");
        for (auto& input : function.inputs)
            if (input.name == key.text) return input;
        fail("a flexible shape names '" + key.text + "', which is not an input");
    }

    // FlexibleShapeInformation: (("DefaultShapes", {{input, shape}}), ("RangeDims", {{input,
    // [[lower, upper], ...]}}) or ("EnumeratedShapes", {{input, {{name, shape}, ...}}})).
    void flexibleShapes(MILFunction& function, const AttributeValue& information) {
        if (information.kind != AttributeValue::Kind::sequence)
            fail("the flexible shape information is not a tuple");
        for (const auto& part : information.items) {
            if (part.kind != AttributeValue::Kind::sequence || part.items.size() != 2 ||
                part.items[0].kind != AttributeValue::Kind::text ||
                part.items[1].kind != AttributeValue::Kind::dictionary)
                fail("the flexible shape information is not a tuple of (kind, dictionary) pairs");
            const std::string& kind = part.items[0].text;
            const AttributeValue& shapes = part.items[1];
            for (size_t entry = 0; entry < shapes.keys.size(); ++entry) {
                const AttributeValue& value = shapes.items[entry];
                MILNamedType& input = flexibleInput(function, shapes.keys[entry]);
                const std::string what = kind + " of '" + input.name + "'";
                if (input.type.unknownRank) fail(what + ": the input has no known rank");
                // Also created for a default shape, which stores nothing in it. If it is still
                // empty after all parts, the last loop removes it, since an empty constraint would
                // admit scalars only.
                if (!input.shapes) input.shapes.emplace();
                // Passes the input's own element type, so only the rank and the known dimensions
                // are really compared.
                const auto fits = [&](const std::vector<int64_t>& shape) {
                    if (!input.type.admits(input.type.dtype, shape))
                        fail(what + ": " + shapeText(shape) + " is not of the declared " + input.type.text());
                };
                if (kind == "DefaultShapes") {
                    // The default is checked against the declared type and then dropped; it does
                    // not become part of the constraint.
                    fits(attributeShape(value, what));
                } else if (kind == "RangeDims") {
                    if (value.kind != AttributeValue::Kind::sequence ||
                        value.items.size() != input.type.shape.size())
                        fail(what + " does not give one range per dimension");
                    for (size_t d = 0; d < value.items.size(); ++d) {
                        const auto bounds = attributeShape(value.items[d], what);
                        // The lower bound must not be negative, while a negative upper bound means
                        // unbounded and is therefore left out of the order test.
                        if (bounds.size() != 2 || bounds[0] < 0 || (bounds[1] >= 0 && bounds[1] < bounds[0]))
                            fail(what + " has an invalid range");
                        const int64_t declared = input.type.shape[d];
                        // A known dimension must lie within its range: a declared 4 passes with
                        // [1, 8] or [2, -1] but is refused with [1, 3] or [5, 8].
                        if (declared >= 0 &&
                            (bounds[0] > declared || (bounds[1] >= 0 && bounds[1] < declared)))
                            fail(what + " has a range that excludes the declared dimension " +
                                 std::to_string(declared));
                        input.shapes->ranges.emplace_back(bounds[0], bounds[1]);
                    }
                } else if (kind == "EnumeratedShapes") {
                    // Named shapes ({{name, shape}, ...}) or a list of them.
                    if (value.kind == AttributeValue::Kind::integer ||
                        value.kind == AttributeValue::Kind::text || value.items.empty())
                        fail(what + " lists no shapes");
                    // For a dictionary, items holds the values alone, so this loop serves both
                    // forms and the shapes' names are dropped.
                    for (const AttributeValue& shape : value.items) {
                        auto dims = attributeShape(shape, what);
                        fits(dims);
                        input.shapes->enumerated.push_back(std::move(dims));
                    }
                } else {
                    fail("the flexible shape kind '" + kind + "' is not understood");
                }
                // Checked after each entry, because the two kinds may arrive in separate parts.
                // MILShapeConstraint::admits() would ignore the ranges once a list of shapes
                // exists.
                if (!input.shapes->ranges.empty() && !input.shapes->enumerated.empty())
                    fail("'" + input.name + "' has both ranges and enumerated shapes");
            }
        }
        // An input given only a default shape keeps its declared '?' dimensions.
        for (auto& input : function.inputs)
            if (input.shapes && input.shapes->ranges.empty() && input.shapes->enumerated.empty())
                input.shapes.reset();
    }

    // The bracketed attributes after a function's inputs. Any but the flexible shape
    // information could change what the function computes, so they are refused by name.
    void functionAttributes(MILFunction& function) {
        expect('[');
        do {
            const std::string name(word());
            expect('=');
            if (name != "FlexibleShapeInformation")
                fail("the function attribute '" + name + "' is not understood");
            word(); // the attribute's declared type; the reading below checks the value's form
            // The declared type may carry nested angle brackets of its own, which are skipped
            // together; the value starts at the parenthesis after them.
            if (peek() == '<') skipBalanced('<', '>');
            expect('(');
            flexibleShapes(function, attributeValue());
            expect(')');
        } while (accept(','));
        expect(']');
    }

    // Reads `func name<opset>(inputs) [attributes] { statements } -> (outputs);`, where the opset
    // and the attributes may be absent.
    MILFunction function() {
        MILFunction result;
        expectWord("func");
        result.name = std::string(word());
        if (accept('<')) {
            result.opset = std::string(word());
            expect('>');
        }
        expect('(');
        if (!accept(')')) {
            do {
                MILNamedType input;
                input.type = type();
                input.name = std::string(word());
                result.inputs.push_back(std::move(input));
            } while (accept(','));
            expect(')');
        }
        // Has to follow the inputs, because the flexible shapes refer to them by name and are
        // stored in them.
        if (peek() == '[') functionAttributes(result);
        expect('{');
        while (peek() != '}') {
            // Without this test an unclosed function would still fail, but in statement() and with
            // a message about a missing name.
            if (peek() == '\0') fail("the function '" + result.name + "' is not closed");
            result.operations.push_back(statement());
        }
        expect('}');
        expect('-');
        expect('>');
        expect('(');
        if (!accept(')')) {
            do {
                // Output names are recorded as written and not matched against the values that the
                // operations define.
                result.outputs.push_back(std::string(word()));
            } while (accept(','));
            expect(')');
        }
        expect(';');
        return result;
    }
};

} // namespace

// Each call uses a fresh parser. The result copies the names and values it needs, so the text may
// be released afterwards.
MILProgram parseMILProgram(std::string_view text) {
    return Parser(text).program();
}

} // namespace vell
