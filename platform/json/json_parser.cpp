/*
 * Parses one complete JSON text with Boost's basic_parser driving a custom handler, which pushes
 * every value onto a value_stack the way Boost's own handler does. Beyond that, doubles are
 * converted again from their source text, and the text of the number given to one chosen top-level
 * key is kept. Numbers and top-level keys may arrive in parts, so both are gathered into strings
 * until their final callback. depth counts open containers, so only keys of the top-level object
 * are matched.
 */
#include "platform/json/json_parser.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cstdint>

namespace brenic::platform {

namespace {

using boost::json::error_code;
using boost::json::string_view;

// Boost's value-building handler, plus: numbers re-read from their text, and the literal of a
// top-level key's number kept.
struct Handler {
  // basic_parser reads these limits from its handler; they are set to the containers' own maxima.
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  boost::json::value_stack st;
  std::string_view literal_key;
  std::string literal;
  int depth = 0;
  bool at_literal_key = false;  // the next value is the top-level literal_key's
  std::string key_text;         // a top-level key arriving in parts
  std::string number_text;      // a number arriving in parts

  // Called before each value is pushed: a value directly under literal_key replaces the literal.
  void OnValue(const std::string* number) {
    // depth is 1 for a value of the top-level object, since on_object_begin has already counted
    // that object. A non-number passes null and so clears the literal. With literal_key "a":
    // {"a":1e2} keeps "1e2", {"a":1,"a":"x"} ends empty, and {"b":{"a":2}} never matches.
    if (depth == 1 && at_literal_key) {
      literal = number ? *number : std::string();
      at_literal_key = false;
    }
  }
  std::string TakeNumber(string_view last) {
    number_text.append(last.data(), last.size());
    std::string text;
    // The swap leaves number_text empty for the next number.
    text.swap(number_text);
    return text;
  }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    OnValue(nullptr);
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t n, error_code&) {
    --depth;
    st.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) {
    OnValue(nullptr);
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t n, error_code&) {
    --depth;
    st.push_array(n);
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (depth == 1) key_text.append(s.data(), s.size());
    st.push_chars(s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    if (depth == 1) {
      key_text.append(s.data(), s.size());
      // An empty literal_key matches nothing. Each top-level key resets the flag, so only the key
      // just before a value counts.
      at_literal_key = !literal_key.empty() && key_text == literal_key;
      key_text.clear();
    }
    st.push_key(s);
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    OnValue(nullptr);
    st.push_string(s);
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    number_text.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, string_view s, error_code&) {
    const std::string text = TakeNumber(s);
    OnValue(&text);
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view s, error_code&) {
    const std::string text = TakeNumber(s);
    OnValue(&text);
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, string_view s, error_code&) {
    const std::string text = TakeNumber(s);
    OnValue(&text);
    double exact = 0;
    auto result = std::from_chars(text.data(), text.data() + text.size(), exact);
    // Out of range: keep Boost's answer (infinity on overflow, zero on underflow).
    st.push_double(result.ec == std::errc() ? exact : d);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    OnValue(nullptr);
    st.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    OnValue(nullptr);
    st.push_null();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }
};

}  // namespace

std::optional<ParsedJson> ParseJson(std::string_view text, std::string_view literal_key) {
  boost::json::basic_parser<Handler> parser(boost::json::parse_options{});
  // The value_stack must be reset before anything is pushed onto it.
  parser.handler().st.reset();
  parser.handler().literal_key = literal_key;
  error_code ec;
  // more = false marks the text as the whole document. A used count short of the text means
  // trailing content, which is rejected along with syntax errors and unfinished input.
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec || !parser.done() || used != text.size()) return std::nullopt;
  ParsedJson out;
  out.root = parser.handler().st.release();
  out.literal = std::move(parser.handler().literal);
  return out;
}

}  // namespace brenic::platform
