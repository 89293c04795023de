/* JSON text for the call record: string escaping and a small object builder. */
#ifndef VELTRA_ARRAY_JSON_H
#define VELTRA_ARRAY_JSON_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <string_view>

/* A JSON string literal for arbitrary bytes: quotes, backslashes and control
 * bytes are escaped; bytes >= 0x80 are written as \u00XX so that the line is
 * valid JSON whatever the client sent. */
inline std::string jsonString(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += (char)c;
            }
        }
    }
    out += '"';
    return out;
}

/* Lower-case hex of a byte string (file handles in the record). */
inline std::string hexString(std::string_view s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() * 2);
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

/* Builds one JSON object member by member, in insertion order. */
class JsonObject {
  public:
    JsonObject &raw(std::string_view key, std::string_view json) {
        body_ += body_.empty() ? "" : ",";
        body_ += jsonString(key);
        body_ += ':';
        body_ += json;
        return *this;
    }
    JsonObject &str(std::string_view key, std::string_view value) {
        return raw(key, jsonString(value));
    }
    JsonObject &num(std::string_view key, uint64_t value) {
        return raw(key, std::to_string(value));
    }
    JsonObject &boolean(std::string_view key, bool value) {
        return raw(key, value ? "true" : "false");
    }
    JsonObject &null(std::string_view key) { return raw(key, "null"); }
    std::string text() const { return "{" + body_ + "}"; }

  private:
    std::string body_;
};

#endif
