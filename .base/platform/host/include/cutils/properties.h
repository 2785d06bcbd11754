// Host stand-in for the platform's property header: the part of it that the daemon uses,
// declared as the platform declares it (platform/host/tav_host_property.cpp implements it).
#pragma once

#define PROPERTY_KEY_MAX 32
#define PROPERTY_VALUE_MAX 92

#ifdef __cplusplus
extern "C" {
#endif

// Copies the value of key, or default_value when the key is unset, into value (at most
// PROPERTY_VALUE_MAX - 1 characters and a NUL) and returns its length.
int property_get(const char *key, char *value, const char *default_value);

#ifdef __cplusplus
}
#endif
