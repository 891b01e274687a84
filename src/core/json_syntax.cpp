#include "core/json_syntax.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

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

    // The parser refuses a number beyond what a double holds, and takes one too small for it
    // as zero. Both read as out of range here; the side is that of the number's magnitude.
    static bool overflows(std::string_view number) {
        double value = 0;
        if (std::from_chars(number.data(), number.data() + number.size(), value).ec != std::errc::result_out_of_range)
            return false;
        long magnitude = 0;  // the power of ten of the first significant digit
        std::size_t i = number.front() == '-' ? 1 : 0;
        long integerDigits = 0;
        bool significant = false;
        for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) {
            significant = significant || number[i] != '0';
            if (significant) ++integerDigits;
        }
        if (integerDigits > 0) {
            magnitude = integerDigits - 1;
        } else if (i < number.size() && number[i] == '.') {
            long zeros = 0;
            for (++i; i < number.size() && number[i] == '0'; ++i) ++zeros;
            magnitude = -zeros - 1;
        }
        const std::size_t e = number.find_first_of("eE");
        if (e != std::string_view::npos) {
            std::size_t j = e + 1;
            const bool negative = number[j] == '-';
            if (number[j] == '-' || number[j] == '+') ++j;
            long exponent = 0;
            for (; j < number.size(); ++j) exponent = std::min(exponent * 10 + (number[j] - '0'), 1'000'000'000L);
            magnitude += negative ? -exponent : exponent;
        }
        return magnitude > 0;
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
