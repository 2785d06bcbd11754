// The tavod executable exports, as dynamic symbols of its own, exactly the names of its
// export list.
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/tavod_under_test.h"

namespace {

// The defined dynamic symbols of an executable, read with nm. ok is false when nm failed.
std::set<std::string> defined_dynamic_symbols(const std::string &binary, bool *ok) {
  std::set<std::string> names;
  const std::string cmd = "nm -D --defined-only '" + binary + "' 2>/dev/null";
  FILE *pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) {
    *ok = false;
    return names;
  }
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // "<address> <type> <name>"; the name is the last field.
    std::istringstream fields(line);
    std::string field, name;
    while (fields >> field) name = field;
    if (!name.empty()) names.insert(name);
  }
  *ok = ::pclose(pipe) == 0;
  return names;
}

// Names that the toolchain or a sanitizer runtime puts into every executable it links.
bool toolchain_symbol(const std::string &name) {
  static const std::set<std::string> kFixed = {
      "_IO_stdin_used", "_edata",       "_end",       "__bss_start",  "_init",
      "_fini",          "__data_start", "data_start", "__dso_handle",
  };
  if (name.find('@') != std::string::npos) return true;  // versioned: someone else's
  if (kFixed.count(name) != 0) return true;
  static const char *const kRuntimePrefixes[] = {
      "__asan", "__ubsan", "__lsan", "__sanitizer", "__interceptor", "__msan", "__tsan"};
  for (const char *prefix : kRuntimePrefixes) {
    if (name.compare(0, std::char_traits<char>::length(prefix), prefix) == 0) return true;
  }
  return false;
}

// The names of a linker dynamic list: "{ name; name; ... };".
std::set<std::string> dynlist_names(const std::string &path, bool *ok) {
  std::ifstream in(path);
  *ok = static_cast<bool>(in);
  std::set<std::string> names;
  std::string token;
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str();
  for (char &c : text) {
    if (c == '{' || c == '}' || c == ';') c = ' ';
  }
  std::istringstream words(text);
  while (words >> token) names.insert(token);
  return names;
}

}  // namespace

TEST(tavod_exports, defined_dynamic_symbols_are_exactly_the_export_list) {
  bool ok = false;
  const std::set<std::string> expected = dynlist_names(TAVOD_DYNLIST, &ok);
  ASSERT_TRUE(ok) << "cannot read " << TAVOD_DYNLIST;
  ASSERT_FALSE(expected.empty());

  const std::string baseline_binary =
      tavod_test_setting("TAVOD_TEST_SYMBOL_BASELINE", TAVOD_SYMBOL_BASELINE);
  const std::set<std::string> baseline = defined_dynamic_symbols(baseline_binary, &ok);
  ASSERT_TRUE(ok) << "nm failed on " << baseline_binary;
  const std::string binary = tavod_test_binary();
  const std::set<std::string> all = defined_dynamic_symbols(binary, &ok);
  ASSERT_TRUE(ok) << "nm failed on " << binary;

  std::set<std::string> ours;
  for (const std::string &name : all) {
    // A name that an empty program linked the same way also defines belongs to the runtime.
    if (toolchain_symbol(name) || baseline.count(name) != 0) continue;
    ours.insert(name);
  }
  for (const std::string &name : expected) {
    EXPECT_EQ(ours.count(name), 1u) << name << " is not exported";
  }
  for (const std::string &name : ours) {
    EXPECT_EQ(expected.count(name), 1u) << name << " is exported but not in the export list";
  }
}
