// The tests' shared helpers: temporary directories, the handset root and file helpers.
#include "tests/support/tav_test_support.h"

#include <errno.h>
#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>

namespace {

// Builds and clears throwaway trees: the root object makes a directory under /tmp and publishes it
// in TAVOD_ROOT, and its destructor unsets the variable before removing the tree through this
// callback. A nonzero result from remove stops the nftw walk at that entry.
int tav_test_remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  return ::remove(path);
}

}  // namespace

std::string tav_test_make_temp_dir(const char *prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  if (::mkdtemp(&tmpl[0]) == nullptr) return std::string();
  return tmpl;
}

bool tav_test_remove_tree(const std::string &path) {
  // An empty path is what a failed tav_test_make_temp_dir leaves in the root object.
  if (path.empty()) return false;
  ::nftw(path.c_str(), tav_test_remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  struct stat st;
  // The walk's own result is ignored; only ENOENT here proves removal, so a path that never
  // existed also counts as gone.
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

bool tav_test_make_dirs(const std::string &path) {
  std::string partial;
  std::stringstream parts(path);
  std::string part;
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    partial += "/" + part;
    // EEXIST lets existing parents pass: "/a//b" tries "/a", then "/a/b".
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool tav_test_write_file(const std::string &path, const std::string &text) {
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !tav_test_make_dirs(path.substr(0, slash)))
    return false;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string tav_test_read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

tav_test_root::tav_test_root() : path_(tav_test_make_temp_dir("tavod-root")) {
  setenv("TAVOD_ROOT", path_.c_str(), 1);
}

tav_test_root::~tav_test_root() {
  unsetenv("TAVOD_ROOT");
  if (!tav_test_remove_tree(path_)) std::fprintf(stdout, "could not remove %s\n", path_.c_str());
}
