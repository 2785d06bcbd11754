// property_get for the Android-flavour link check on a Debian host, whose libcutils is built
// without its property code: every key reads as unset and gets the default value. A device
// build takes the routine from the real libcutils.
#include <cutils/properties.h>

#include <cstdio>

int property_get(const char *, char *value, const char *default_value) {
  if (value == nullptr) return 0;
  int len =
      std::snprintf(value, PROPERTY_VALUE_MAX, "%s", default_value != nullptr ? default_value : "");
  if (len < 0) {
    value[0] = '\0';
    return 0;
  }
  return len < PROPERTY_VALUE_MAX ? len : PROPERTY_VALUE_MAX - 1;
}
