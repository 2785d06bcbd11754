// Host stand-in for the system property store: key=value lines of "/default.prop".
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/tav_platform.h"

namespace {

constexpr const char *kPropertyFile = "/default.prop";
constexpr const char *kLogTag = "properties";

// Copies text into value (cut to PROPERTY_VALUE_MAX - 1) and returns its length.
int tav_host_set_value(char *value, const char *text, size_t len) {
  if (len > static_cast<size_t>(PROPERTY_VALUE_MAX - 1)) len = PROPERTY_VALUE_MAX - 1;
  std::memcpy(value, text, len);
  value[len] = '\0';
  return static_cast<int>(len);
}

}  // namespace

int property_get(const char *key, char *value, const char *default_value) {
  if (value == nullptr) return 0;
  const char *fallback = default_value != nullptr ? default_value : "";
  int result = tav_host_set_value(value, fallback, std::strlen(fallback));
  if (key == nullptr) return result;

  tav_platform_mapped_path path(kPropertyFile);
  FILE *file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    // The store cannot be read: the key reads as unset, and the log says why (a file that
    // is missing too: a handset always has its properties).
    const int err = errno;
    __android_log_print(ANDROID_LOG_ERROR, kLogTag,
                        "unable to open the property file \"%s\", errno=[%d:%s]; \"%s\" reads "
                        "as unset",
                        path.c_str(), err, std::strerror(err), key);
    return result;
  }

  const size_t key_len = std::strlen(key);
  char line[1024];
  // The last line for a key wins, so every line is looked at.
  while (std::fgets(line, sizeof line, file) != nullptr) {
    size_t len = std::strlen(line);
    const bool whole_line = len > 0 && line[len - 1] == '\n';
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
    if (!whole_line) {
      // Skip the rest of an over-long line; its head is still read as a line.
      int c;
      while ((c = std::fgetc(file)) != EOF && c != '\n') {
      }
    }
    if (line[0] == '#') continue;
    if (len > key_len && std::strncmp(line, key, key_len) == 0 && line[key_len] == '=') {
      result = tav_host_set_value(value, line + key_len + 1, len - key_len - 1);
    }
  }
  std::fclose(file);
  return result;
}
