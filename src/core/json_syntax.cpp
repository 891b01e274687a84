#include "core/json_syntax.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vorrel::core {

namespace {

class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // False, with the position where it failed, on the first fault.
    bool document() {
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
        // The parser takes a NUL byte outside a string for the end of its input.
        return value() && (skipSpace(), at_ == text_.size() || text_[at_] == '\0');
    }
    std::size_t position() const { return at_; }

private:
    bool atEnd() const { return at_ >= text_.size(); }
    unsigned char peek() const { return static_cast<unsigned char>(text_[at_]); }
    bool take(char c) {
        if (atEnd() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    void skipSpace() {
        while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
    }

    bool value() {
        skipSpace();
        if (atEnd()) return false;
        switch (peek()) {
            case '{': return object();
            case '[': return list();
            case '"': return string();
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            default: return number();
        }
    }

    bool object() {
        ++at_;
        skipSpace();
        if (take('}')) return true;
        for (;;) {
            skipSpace();
            if (atEnd() || peek() != '"' || !string()) return false;
            skipSpace();
            if (!take(':') || !value()) return false;
            skipSpace();
            if (take('}')) return true;
            if (!take(',')) return false;
        }
    }

    bool list() {
        ++at_;
        skipSpace();
        if (take(']')) return true;
        for (;;) {
            if (!value()) return false;
            skipSpace();
            if (take(']')) return true;
            if (!take(',')) return false;
        }
    }

    bool word(std::string_view expected) {
        if (text_.substr(at_, expected.size()) != expected) return false;
        at_ += expected.size();
        return true;
    }

    bool digits() {
        const std::size_t start = at_;
        while (!atEnd() && peek() >= '0' && peek() <= '9') ++at_;
        return at_ > start;
    }

    bool number() {
        const std::size_t start = at_;
        take('-');
        if (take('0')) {
            if (!atEnd() && peek() >= '0' && peek() <= '9') return false;
        } else if (!digits()) {
            return false;
        }
        if (take('.') && !digits()) return false;
        if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
            ++at_;
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        return !overflows(text_.substr(start, at_ - start));
    }

    // The parser refuses a number beyond what a double holds (about 1.8e308) and takes one too
    // small for it as zero. Told by the power of ten of the first significant digit; at 308 by
    // the value of its first 40 significant digits, read without a decimal point (which the C
    // library reads as the locale spells it).
    static bool overflows(std::string_view number) {
        char digits[41];
        std::size_t kept = 0;
        long integerDigits = 0;  // significant digits before the point
        long leadingZeros = 0;   // zeros after the point before the first significant digit
        bool significant = false, afterPoint = false;
        std::size_t i = number.front() == '-' ? 1 : 0;
        for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
            const char c = number[i];
            if (c == '.') {
                afterPoint = true;
                continue;
            }
            significant = significant || c != '0';
            if (!significant) {
                if (afterPoint) ++leadingZeros;
                continue;
            }
            if (!afterPoint) ++integerDigits;
            if (kept < 40) digits[kept++] = c;
        }
        if (!significant) return false;  // zero
        long exponent = 0;
        bool negative = false;
        if (i < number.size()) {
            ++i;
            negative = number[i] == '-';
            if (number[i] == '-' || number[i] == '+') ++i;
            for (; i < number.size(); ++i) exponent = std::min(exponent * 10 + (number[i] - '0'), 1'000'000'000L);
        }
        const long magnitude = (integerDigits > 0 ? integerDigits - 1 : -leadingZeros - 1) + (negative ? -exponent : exponent);
        if (magnitude != 308) return magnitude > 308;
        char text[64];
        std::snprintf(text, sizeof text, "%.*se%ld", static_cast<int>(kept), digits, 308 - static_cast<long>(kept) + 1);
        return std::isinf(std::strtod(text, nullptr));
    }

    // Four hex digits after "\u".
    bool hex4(unsigned& code) {
        code = 0;
        for (int i = 0; i < 4; ++i, ++at_) {
            if (atEnd()) return false;
            const unsigned char c = peek();
            unsigned digit;
            if (c >= '0' && c <= '9') digit = c - '0';
            else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
            else return false;
            code = code * 16 + digit;
        }
        return true;
    }

    bool escape() {
        if (atEnd()) return false;
        const char c = text_[at_++];
        switch (c) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
            case 'u': break;
            default: return false;
        }
        unsigned code = 0;
        if (!hex4(code)) return false;
        if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate alone
        if (code < 0xD800 || code > 0xDBFF) return true;
        unsigned low = 0;
        return take('\\') && take('u') && hex4(low) && low >= 0xDC00 && low <= 0xDFFF;
    }

    // One UTF-8 sequence of a character (RFC 3629: no overlong forms, no surrogates, at most
    // U+10FFFF), its first byte at `at_` and not ASCII.
    bool multibyte() {
        const unsigned char first = peek();
        int continuation;
        unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
        if (first >= 0xC2 && first <= 0xDF) continuation = 1;
        else if (first == 0xE0) continuation = 2, low = 0xA0;
        else if ((first >= 0xE1 && first <= 0xEC) || first == 0xEE || first == 0xEF) continuation = 2;
        else if (first == 0xED) continuation = 2, high = 0x9F;
        else if (first == 0xF0) continuation = 3, low = 0x90;
        else if (first >= 0xF1 && first <= 0xF3) continuation = 3;
        else if (first == 0xF4) continuation = 3, high = 0x8F;
        else return false;
        ++at_;
        for (int i = 0; i < continuation; ++i, ++at_) {
            if (atEnd()) return false;
            const unsigned char c = peek();
            if (c < (i == 0 ? low : 0x80) || c > (i == 0 ? high : 0xBF)) return false;
        }
        return true;
    }

    bool string() {
        ++at_;  // the opening quote
        for (;;) {
            if (atEnd()) return false;
            const unsigned char c = peek();
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                ++at_;
                if (!escape()) return false;
            } else if (c < 0x80) {
                ++at_;
            } else if (!multibyte()) {
                return false;
            }
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<std::size_t> jsonSyntaxError(std::string_view text) {
    Reader reader(text);
    if (reader.document()) return std::nullopt;
    return reader.position();
}

}  // namespace vorrel::core
