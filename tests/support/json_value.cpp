/*
 * Parses JSON text into a tree of JsonValue and writes such a tree back as text. JsonParser is a
 * recursive descent parser: its methods share one cursor, move it past what they accept, and
 * return false at the first error, which makes JsonValue::parse drop the partly built tree.
 * Reading a member or element that is not there gives a shared null value, so lookups can be
 * chained without checks. Strings are handled as bytes in both directions: dump escapes what is
 * not printable ASCII, and the parser turns those escapes back into the same bytes.
 */
#include "json_value.h"

#include <stdio.h>
#include <stdlib.h>

// Stays outside the unnamed namespace because JsonValue names this global class as its friend,
// which is what lets it fill the private fields.
class JsonParser {
  public:
    // Keeps a view and no copy, so the text must outlive the parser.
    explicit JsonParser(std::string_view s) : s_(s) {}

    bool document(JsonValue &v) {
        if (!value(v, 0))
            return false;
        // Only white space may follow the value: "1 2" stops at the 2 and is refused.
        space();
        return pos_ == s_.size();
    }

  private:
    std::string_view s_;
    // Never passes s_.size(), which keeps the substr calls from throwing.
    size_t pos_ = 0;

    void space() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            pos_++;
    }
    // Moves the cursor only on a full match, so callers can try one word after another. No word
    // boundary is checked here: for "truex" the x is left over and refused by whoever reads next.
    bool literal(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word)
            return false;
        pos_ += word.size();
        return true;
    }
    // Reads exactly four digits, high one first: "00e9" builds up 0, 0, 0xe and then 0xe9.
    bool hex4(unsigned &out) {
        if (pos_ + 4 > s_.size())
            return false;
        out = 0;
        for (int i = 0; i < 4; i++) {
            char c = s_[pos_++];
            out <<= 4;
            if (c >= '0' && c <= '9')
                out |= (unsigned)(c - '0');
            else if (c >= 'a' && c <= 'f')
                out |= (unsigned)(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                out |= (unsigned)(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }
    // The first byte tells the length and the following ones carry six bits each: 0x20AC becomes
    // E2 82 AC.
    static void utf8(std::string &out, unsigned cp) {
        if (cp < 0x80) {
            out += (char)cp;
        } else if (cp < 0x800) {
            out += (char)(0xC0 | cp >> 6);
            out += (char)(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += (char)(0xE0 | cp >> 12);
            out += (char)(0x80 | ((cp >> 6) & 0x3F));
            out += (char)(0x80 | (cp & 0x3F));
        } else {
            out += (char)(0xF0 | cp >> 18);
            out += (char)(0x80 | ((cp >> 12) & 0x3F));
            out += (char)(0x80 | ((cp >> 6) & 0x3F));
            out += (char)(0x80 | (cp & 0x3F));
        }
    }
    /* \u00XX escapes below 0x100 come back as the single byte they stand
     * for, so names with arbitrary bytes compare equal to what was sent. */
    bool string(std::string &out) {
        if (pos_ >= s_.size() || s_[pos_] != '"')
            return false;
        pos_++;
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == '"')
                return true;
            // Raw control characters must be escaped in JSON. The cast keeps bytes from 0x80 up,
            // which are negative where char is signed, from being refused as well.
            if ((unsigned char)c < 0x20)
                return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size())
                return false;
            char e = s_[pos_++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
                out += e;
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                unsigned cp;
                if (!hex4(cp))
                    return false;
                // A high surrogate must be followed by an escaped low one, and the pair makes one
                // code point: D801 with DC37 gives 0x10000 + (1 << 10) + 0x37 = 0x10437.
                if (cp >= 0xD800 && cp < 0xDC00) {
                    unsigned lo;
                    if (!literal("\\u") || !hex4(lo) || lo < 0xDC00 || lo >= 0xE000)
                        return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                // From 0x100 on the result is UTF-8 and no longer one byte: 0x100 itself becomes
                // C4 80.
                if (cp < 0x100)
                    out += (char)cp;
                else
                    utf8(out, cp);
                break;
            }
            default:
                return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }
    // Collects the characters a number may contain and leaves the check of their order to strtod:
    // for "1-2" it stops at the second minus sign and the number is refused. A character that
    // starts no JSON value also ends up here, as an empty text.
    bool number(JsonValue &v) {
        size_t start = pos_;
        if (pos_ < s_.size() && s_[pos_] == '-')
            pos_++;
        bool integral = true;
        while (pos_ < s_.size()) {
            char c = s_[pos_];
            if (c >= '0' && c <= '9') {
                pos_++;
            } else if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
                integral = false;
                pos_++;
            } else {
                break;
            }
        }
        std::string text(s_.substr(start, pos_ - start));
        if (text.empty() || text == "-")
            return false;
        char *end = nullptr;
        v.type_ = JsonValue::Type::Number;
        v.number_ = strtod(text.c_str(), &end);
        if (*end != '\0')
            return false;
        // Whole numbers are read a second time as integers because a double holds 53 bits:
        // 18446744073709551615 would otherwise round up to 2^64. Fractions are cut off for the
        // integer form, so 2.9 gives 2, and negative numbers give 0 there while number_ keeps
        // them.
        if (integral && text[0] != '-')
            v.integer_ = strtoull(text.c_str(), nullptr, 10);
        else
            v.integer_ = v.number_ < 0 ? 0 : (uint64_t)v.number_;
        return true;
    }
    // Expects v to be freshly constructed, since the branches set only what differs from the
    // defaults: null sets nothing at all, and false sets just the type.
    bool value(JsonValue &v, int depth) {
        // Bounds the recursion, so deeply nested text fails to parse and does not exhaust the
        // stack. The outermost value has depth 0.
        if (depth > 64)
            return false;
        space();
        if (pos_ >= s_.size())
            return false;
        char c = s_[pos_];
        if (c == '{') {
            pos_++;
            v.type_ = JsonValue::Type::Object;
            space();
            if (pos_ < s_.size() && s_[pos_] == '}') {
                pos_++;
                return true;
            }
            for (;;) {
                space();
                std::string key;
                // A comma leads back here, so a trailing one fails because "}" is not a string.
                if (!string(key))
                    return false;
                space();
                if (!literal(":"))
                    return false;
                JsonValue member;
                if (!value(member, depth + 1))
                    return false;
                // When a key occurs twice the later member replaces the earlier one.
                v.object_[key] = std::move(member);
                space();
                if (literal(","))
                    continue;
                return literal("}");
            }
        }
        if (c == '[') {
            pos_++;
            v.type_ = JsonValue::Type::Array;
            space();
            if (pos_ < s_.size() && s_[pos_] == ']') {
                pos_++;
                return true;
            }
            for (;;) {
                JsonValue item;
                // After a trailing comma this meets "]", which number() refuses as an empty text.
                if (!value(item, depth + 1))
                    return false;
                v.array_.push_back(std::move(item));
                space();
                if (literal(","))
                    continue;
                return literal("]");
            }
        }
        if (c == '"') {
            v.type_ = JsonValue::Type::String;
            return string(v.string_);
        }
        if (literal("true")) {
            v.type_ = JsonValue::Type::Bool;
            v.bool_ = true;
            return true;
        }
        if (literal("false")) {
            v.type_ = JsonValue::Type::Bool;
            return true;
        }
        if (literal("null"))
            return true;
        return number(v);
    }
};

namespace {
// The read methods return references to these two when they have nothing to refer to, so they must
// last as long as the program.
const JsonValue kNull;
const std::string kEmpty;

std::string quote(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}
} // namespace

std::optional<JsonValue> JsonValue::parse(std::string_view text) {
    JsonValue v;
    JsonParser p(text);
    if (!p.document(v))
        return std::nullopt;
    return v;
}

const std::string &JsonValue::asString() const {
    return type_ == Type::String ? string_ : kEmpty;
}

// Uses find because the map's own operator[] would insert and cannot be called on a const map. A
// value that is no object has no members and gives null as well.
const JsonValue &JsonValue::operator[](const std::string &key) const {
    auto it = object_.find(key);
    return it == object_.end() ? kNull : it->second;
}

// Tells a member that is present with the value null from an absent one, which operator[] does
// not.
bool JsonValue::has(const std::string &key) const {
    return object_.count(key) != 0;
}

const JsonValue &JsonValue::operator[](size_t i) const {
    return i < array_.size() ? array_[i] : kNull;
}

std::string JsonValue::dump() const {
    switch (type_) {
    case Type::Null:
        return "null";
    case Type::Bool:
        return bool_ ? "true" : "false";
    case Type::Number: {
        // Prints the exact integer when both forms agree. For 2.5 the integer is 2 and for -5 it
        // is 0, so these go through the double, whose 17 digits are enough to read the same value
        // back.
        if ((double)integer_ == number_)
            return std::to_string(integer_);
        char buf[40];
        snprintf(buf, sizeof buf, "%.17g", number_);
        return buf;
    }
    case Type::String:
        return quote(string_);
    case Type::Array: {
        std::string out = "[";
        for (size_t i = 0; i < array_.size(); i++)
            out += (i ? "," : "") + array_[i].dump();
        return out + "]";
    }
    case Type::Object: {
        std::string out = "{";
        bool first = true;
        // Members come out sorted by key, not in the order of the text that was parsed.
        for (const auto &[k, v] : object_) {
            out += (first ? "" : ",") + quote(k) + ":" + v.dump();
            first = false;
        }
        return out + "}";
    }
    }
    return "null";
}
