// A strict JSON reader for tests: recursive descent over the JSON grammar, refusing anything
// the grammar does not allow.
#include "tests/e2e/tavod_json.h"

#include <cstdlib>

namespace {

// Turns one JSON text into a tree of tavod_json values. value() chooses a parser by the next
// character, and object() and array() call it again for what they contain. The parsing methods
// share the offset i_ and move it past what they accept. A failure records its reason in why_ and
// returns false through all callers, so that document() can report reason and offset together. The
// output may then hold a partly built tree.
constexpr int MAX_DEPTH = 64;

// Good for one document, since i_ and why_ are not reset. It keeps a reference to the text, which
// must outlive it.
class reader {
 public:
  explicit reader(const std::string &text) : s_(text) {}

  bool document(tavod_json *out, std::string *err) {
    blanks();
    bool ok = value(out, 0);
    if (ok) {
      blanks();
      // "1 2" fails here at offset 2: one value is read, the blank skipped, and the 2 is left
      // over.
      if (i_ != s_.size()) ok = fail("text after the value");
    }
    if (!ok) *err = why_ + " at offset " + std::to_string(i_);
    return ok;
  }

 private:
  bool fail(const char *why) {
    if (why_.empty()) why_ = why;
    return false;
  }
  bool at_end() const { return i_ >= s_.size(); }
  // The '\0' at the end matches nothing the callers accept, so they need no bounds check of their
  // own.
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  void blanks() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  bool literal(const char *word) {
    for (const char *p = word; *p != '\0'; ++p, ++i_) {
      if (peek() != *p) return fail("bad literal");
    }
    return true;
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool value(tavod_json *out, int depth) {
    // Bounds the recursion, and with it the stack. The outermost value has depth 0, so the 65th
    // nested '[' is still accepted and the 66th refused.
    if (depth > MAX_DEPTH) return fail("nested too deep");
    switch (peek()) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"':
        out->t = tavod_json::type::string;
        return string(&out->str);
      case 't':
        out->t = tavod_json::type::boolean;
        out->b = true;
        return literal("true");
      case 'f':
        out->t = tavod_json::type::boolean;
        out->b = false;
        return literal("false");
      case 'n':
        out->t = tavod_json::type::null;
        return literal("null");
      default:
        return number(out);
    }
  }

  bool object(tavod_json *out, int depth) {
    out->t = tavod_json::type::object;
    ++i_;
    blanks();
    if (peek() == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      blanks();
      // After a comma the loop comes back here, so {"a":1,} is refused at the '}'.
      if (peek() != '"') return fail("object key expected");
      std::string key;
      if (!string(&key)) return false;
      // Checked before members[key] below creates the entry; a second value would otherwise be
      // read into the first one's.
      if (out->members.count(key) != 0) return fail("repeated key");
      blanks();
      if (peek() != ':') return fail("':' expected");
      ++i_;
      blanks();
      if (!value(&out->members[key], depth + 1)) return false;
      blanks();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == '}') {
        ++i_;
        return true;
      }
      return fail("',' or '}' expected");
    }
  }

  bool array(tavod_json *out, int depth) {
    out->t = tavod_json::type::array;
    ++i_;
    blanks();
    if (peek() == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      blanks();
      out->items.emplace_back();
      if (!value(&out->items.back(), depth + 1)) return false;
      blanks();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == ']') {
        ++i_;
        return true;
      }
      return fail("',' or ']' expected");
    }
  }

  // Escapes are checked; \uXXXX below 0x80 is kept as its byte, others as '?'.
  bool string(std::string *out) {
    ++i_;
    for (;;) {
      if (at_end()) return fail("unterminated string");
      const char c = s_[i_++];
      if (c == '"') return true;
      // The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting as negative where char
      // is signed; they are copied unchanged.
      if (static_cast<unsigned char>(c) < 0x20) return fail("control byte in a string");
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      const char e = peek();
      ++i_;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out->push_back(e);
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          unsigned v = 0;
          for (int k = 0; k < 4; ++k, ++i_) {
            const char h = peek();
            int d = -1;
            if (digit(h)) d = h - '0';
            if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
            if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
            if (d < 0) return fail("bad \\u escape");
            v = v << 4 | static_cast<unsigned>(d);
          }
          out->push_back(v < 0x80 ? static_cast<char>(v) : '?');
          break;
        }
        default:
          return fail("bad escape");
      }
    }
  }

  bool number(tavod_json *out) {
    const size_t start = i_;
    if (peek() == '-') ++i_;
    // A leading 0 stands alone: in "012" the number ends after the 0 and document() refuses the
    // rest.
    if (peek() == '0') {
      ++i_;
    } else if (digit(peek())) {
      while (digit(peek())) ++i_;
    } else {
      return fail("value expected");
    }
    if (peek() == '.') {
      ++i_;
      if (!digit(peek())) return fail("digit expected after '.'");
      while (digit(peek())) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!digit(peek())) return fail("digit expected in the exponent");
      while (digit(peek())) ++i_;
    }
    out->t = tavod_json::type::number;
    // strtod sees only the characters checked above. A value too large, such as 1e999, is accepted
    // and becomes infinity.
    out->num = std::strtod(s_.substr(start, i_ - start).c_str(), nullptr);
    return true;
  }

  const std::string &s_;
  size_t i_ = 0;
  std::string why_;
};

}  // namespace

// A missing key gives a shared default value and inserts nothing, so lookups can be chained
// through absent members.
const tavod_json &tavod_json::operator[](const std::string &key) const {
  static const tavod_json none;
  auto it = members.find(key);
  return it == members.end() ? none : it->second;
}

bool tavod_json_parse(const std::string &text, tavod_json *out, std::string *err) {
  *out = tavod_json{};
  return reader(text).document(out, err);
}
