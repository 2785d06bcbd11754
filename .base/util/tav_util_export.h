// Marks the routines and data that the tavod executable exports by name.
#pragma once

#define TAV_EXPORT __attribute__((visibility("default")))
