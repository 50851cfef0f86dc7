/*
 * Writes and reads a small JSON subset. JsonQuote and CJsonObject build text directly: each call
 * appends a comma-separated "key":value to a body that Text() wraps in braces. Reader is a
 * recursive-descent parser over a string_view with a single cursor, m_at; every rule advances it,
 * and any failure abandons the whole document. Its result is a JsonValue tree whose lookups fall
 * back to one shared static null value. Because of that fallback, callers can chain lookups on
 * missing fields without checking each step.
 */
#include "app/station_json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/strfmt.h"

namespace drover {

std::string JsonQuote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) out += StrFormat("\\u%04x", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The body being non-empty is what marks a later field, so every key but the first gets a leading
// comma.
void CJsonObject::Key(std::string_view key) {
  if (!m_body.empty()) m_body += ",";
  m_body += JsonQuote(key) + ":";
}

CJsonObject& CJsonObject::Str(std::string_view key, std::string_view value) {
  Key(key);
  m_body += JsonQuote(value);
  return *this;
}

CJsonObject& CJsonObject::Num(std::string_view key, double value) {
  Key(key);
  // Fixed three decimals, e.g. 1.5 gives 1.500. NaN and infinities become null because JSON has no
  // literal for them.
  m_body += std::isfinite(value) ? StrFormat("%.3f", value) : std::string("null");
  return *this;
}

CJsonObject& CJsonObject::Int(std::string_view key, std::int64_t value) {
  Key(key);
  m_body += StrFormat("%lld", static_cast<long long>(value));
  return *this;
}

CJsonObject& CJsonObject::Bool(std::string_view key, bool value) {
  Key(key);
  m_body += value ? "true" : "false";
  return *this;
}

CJsonObject& CJsonObject::Null(std::string_view key) {
  Key(key);
  m_body += "null";
  return *this;
}

CJsonObject& CJsonObject::Raw(std::string_view key, std::string_view value) {
  Key(key);
  m_body += value;
  return *this;
}

// Returns a reference to one static null for a non-object or an absent key. This lets calls like
// v["a"]["b"].kind chain safely through missing levels.
const JsonValue& JsonValue::operator[](const std::string& key) const {
  static const JsonValue kNull;
  if (kind != Kind::Object) return kNull;
  auto it = fields.find(key);
  return it == fields.end() ? kNull : it->second;
}

std::string JsonValue::Str(const std::string& key) const {
  const JsonValue& v = (*this)[key];
  return v.kind == Kind::String ? v.text : std::string();
}

double JsonValue::Num(const std::string& key) const {
  const JsonValue& v = (*this)[key];
  return v.kind == Kind::Number ? v.number : 0;
}

// Only a JSON true gives true; the string "true" or the number 1 give false.
bool JsonValue::Flag(const std::string& key) const {
  const JsonValue& v = (*this)[key];
  return v.kind == Kind::Bool && v.b;
}

namespace {

// A recursive-descent reader; depth is bounded so hostile input cannot exhaust the stack.
class Reader {
 public:
  explicit Reader(std::string_view text) : m_text(text) {}

  // The value must cover all text but white space, so "{} x" fails.
  bool Document(JsonValue& out) {
    Space();
    if (!Value(out, 0)) return false;
    Space();
    return m_at == m_text.size();
  }

 private:
  // The top value has depth 0, and any value deeper than 32 fails. So 33 nested brackets parse and
  // 34 do not.
  static constexpr int kMaxDepth = 32;

  void Space() {
    while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' ||
                                    m_text[m_at] == '\r'))
      ++m_at;
  }
  bool Literal(std::string_view word) {
    if (m_text.substr(m_at, word.size()) != word) return false;
    m_at += word.size();
    return true;
  }
  static void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // A raw control character inside the quotes fails, and text that ends before the closing quote
  // reaches the final return false.
  bool String(std::string& out) {
    if (m_at >= m_text.size() || m_text[m_at] != '"') return false;
    ++m_at;
    while (m_at < m_text.size()) {
      const char c = m_text[m_at++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (m_at >= m_text.size()) return false;
      const char e = m_text[m_at++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          // Exactly four hex digits of either case must follow the u.
          if (m_at + 4 > m_text.size()) return false;
          std::uint32_t cp = 0;
          for (int i = 0; i < 4; ++i) {
            const char h = m_text[m_at++];
            cp <<= 4;
            if (h >= '0' && h <= '9') cp |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') cp |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') cp |= static_cast<std::uint32_t>(h - 'A' + 10);
            else return false;
          }
          AppendUtf8(out, cp);
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  // The grammar is checked by hand before strtod runs. So forms such as "+1", ".5" and "1." are
  // refused, as are strtod extras like hex or "inf". The slice is copied to a std::string because
  // strtod needs a terminating NUL.
  bool Number(double& out) {
    const std::size_t start = m_at;
    if (m_at < m_text.size() && m_text[m_at] == '-') ++m_at;
    const std::size_t digits = m_at;
    while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') ++m_at;
    if (m_at == digits) return false;
    if (m_at < m_text.size() && m_text[m_at] == '.') {
      ++m_at;
      const std::size_t frac = m_at;
      while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') ++m_at;
      if (m_at == frac) return false;
    }
    if (m_at < m_text.size() && (m_text[m_at] == 'e' || m_text[m_at] == 'E')) {
      ++m_at;
      if (m_at < m_text.size() && (m_text[m_at] == '+' || m_text[m_at] == '-')) ++m_at;
      const std::size_t exp = m_at;
      while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') ++m_at;
      if (m_at == exp) return false;
    }
    out = std::strtod(std::string(m_text.substr(start, m_at - start)).c_str(), nullptr);
    return true;
  }
  bool Value(JsonValue& out, int depth) {
    // Also stops a value being read at the end of the text.
    if (depth > kMaxDepth || m_at >= m_text.size()) return false;
    const char c = m_text[m_at];
    if (c == '{') {
      out.kind = JsonValue::Kind::Object;
      ++m_at;
      Space();
      // An empty object is accepted here; "{,}" fails because String then sees no opening quote.
      if (m_at < m_text.size() && m_text[m_at] == '}') {
        ++m_at;
        return true;
      }
      for (;;) {
        Space();
        std::string key;
        if (!String(key)) return false;
        Space();
        if (m_at >= m_text.size() || m_text[m_at] != ':') return false;
        ++m_at;
        Space();
        JsonValue v;
        if (!Value(v, depth + 1)) return false;
        // A key given twice keeps its last value.
        out.fields[key] = std::move(v);
        Space();
        if (m_at >= m_text.size()) return false;
        if (m_text[m_at] == ',') {
          ++m_at;
          continue;
        }
        // A trailing comma fails: in an object, String sees no quote; in an array, the closing
        // bracket reaches Number and fails.
        if (m_text[m_at] != '}') return false;
        ++m_at;
        return true;
      }
    }
    if (c == '[') {
      out.kind = JsonValue::Kind::Array;
      ++m_at;
      Space();
      if (m_at < m_text.size() && m_text[m_at] == ']') {
        ++m_at;
        return true;
      }
      for (;;) {
        Space();
        JsonValue v;
        if (!Value(v, depth + 1)) return false;
        out.items.push_back(std::move(v));
        Space();
        if (m_at >= m_text.size()) return false;
        if (m_text[m_at] == ',') {
          ++m_at;
          continue;
        }
        if (m_text[m_at] != ']') return false;
        ++m_at;
        return true;
      }
    }
    if (c == '"') {
      out.kind = JsonValue::Kind::String;
      return String(out.text);
    }
    // Literals are tried before numbers. Anything left, such as "tru", falls to Number and fails
    // there.
    if (Literal("true")) {
      out.kind = JsonValue::Kind::Bool;
      out.b = true;
      return true;
    }
    if (Literal("false")) {
      out.kind = JsonValue::Kind::Bool;
      return true;
    }
    if (Literal("null")) {
      out.kind = JsonValue::Kind::Null;
      return true;
    }
    out.kind = JsonValue::Kind::Number;
    return Number(out.number);
  }

  std::string_view m_text;
  std::size_t m_at = 0;
};

}  // namespace

// A failed parse discards the partly built tree and returns nullopt.
std::optional<JsonValue> ParseJson(std::string_view text) {
  JsonValue v;
  Reader r(text);
  if (!r.Document(v)) return std::nullopt;
  return v;
}

}  // namespace drover
