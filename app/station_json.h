#pragma once
// The little JSON the station speaks: its JSON Lines records and "drover list --json" are
// written with these helpers, and the station reads its workers' records (and the tests read
// the station's) with the strict parser below. Texts are UTF-8; control characters are
// escaped.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drover {

// A JSON string literal, quotes included.
std::string JsonQuote(std::string_view text);

// Builds one JSON object in field order.
class CJsonObject {
 public:
  CJsonObject& Str(std::string_view key, std::string_view value);
  CJsonObject& Num(std::string_view key, double value);
  CJsonObject& Int(std::string_view key, std::int64_t value);
  CJsonObject& Bool(std::string_view key, bool value);
  CJsonObject& Null(std::string_view key);
  // value must already be JSON (an object or array built elsewhere).
  CJsonObject& Raw(std::string_view key, std::string_view value);
  std::string Text() const { return "{" + m_body + "}"; }

 private:
  void Key(std::string_view key);
  std::string m_body;
};

struct JsonValue {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> fields;

  bool Has(const std::string& key) const { return kind == Kind::Object && fields.count(key) != 0; }
  // The field, or a null value when absent.
  const JsonValue& operator[](const std::string& key) const;
  std::string Str(const std::string& key) const;  // "" unless a string
  double Num(const std::string& key) const;       // 0 unless a number
  bool Flag(const std::string& key) const;        // false unless true
};

// Parses one JSON text (surrounding white space allowed); nullopt when it is not exactly one
// well-formed value.
std::optional<JsonValue> ParseJson(std::string_view text);

}  // namespace drover
