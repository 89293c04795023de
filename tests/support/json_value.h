/* A small JSON value for reading the simulator's call record in tests. */
#ifndef VELTRA_TEST_JSON_VALUE_H
#define VELTRA_TEST_JSON_VALUE_H

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class JsonValue {
  public:
    enum class Type { Null, Bool, Number, String, Array, Object };

    JsonValue() = default;
    /* The value of a whole JSON text, or nullopt when it does not parse. */
    static std::optional<JsonValue> parse(std::string_view text);

    Type type() const { return type_; }
    bool isNull() const { return type_ == Type::Null; }
    bool isObject() const { return type_ == Type::Object; }
    bool isString() const { return type_ == Type::String; }
    bool isNumber() const { return type_ == Type::Number; }
    bool isBool() const { return type_ == Type::Bool; }

    /* Typed reads: a default value (false, 0, "") for another type. */
    bool asBool() const { return type_ == Type::Bool && bool_; }
    double asDouble() const { return type_ == Type::Number ? number_ : 0; }
    /* Integers are kept exactly up to 2^64-1 (xids, handles' array IDs). */
    uint64_t asU64() const { return type_ == Type::Number ? integer_ : 0; }
    const std::string &asString() const;

    /* Object member, or a null value when absent (chains: v["a"]["b"]). */
    const JsonValue &operator[](const std::string &key) const;
    bool has(const std::string &key) const;
    const std::map<std::string, JsonValue> &members() const { return object_; }

    /* Array element, or a null value when out of range. */
    const JsonValue &operator[](size_t i) const;
    const std::vector<JsonValue> &items() const { return array_; }

    /* Compact JSON text again (for failure messages). */
    std::string dump() const;

  private:
    friend class JsonParser;
    Type type_ = Type::Null;
    bool bool_ = false;
    double number_ = 0;
    uint64_t integer_ = 0;
    std::string string_;
    std::vector<JsonValue> array_;
    std::map<std::string, JsonValue> object_;
};

#endif
