// A strict JSON reader for tests of what tools print for scripts: a whole text must be one
// value as the JSON grammar writes it (no trailing commas, no leading zeros, no stray bytes),
// and the value can then be looked at.
#pragma once

#include <map>
#include <string>
#include <vector>

struct tavod_json {
  enum class type { null, boolean, number, string, array, object };
  type t = type::null;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<tavod_json> items;              // array
  std::map<std::string, tavod_json> members;  // object; a repeated key is refused

  bool has(const std::string &key) const { return members.count(key) != 0; }
  // The member key, or a null value when there is none.
  const tavod_json &operator[](const std::string &key) const;
};

// Parses text as exactly one JSON value (blanks around it allowed). Returns false with *err
// saying where it stopped when the text is not valid JSON.
bool tavod_json_parse(const std::string &text, tavod_json *out, std::string *err);
