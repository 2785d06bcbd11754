// The two limits of the Android C library's property header, which <cutils/properties.h>
// includes and a glibc host lacks; used only by the Android-flavour link check on such a host.
#pragma once

#define PROP_NAME_MAX 32
#define PROP_VALUE_MAX 92
