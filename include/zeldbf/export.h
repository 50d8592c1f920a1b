// ZELDBF_API marks the classes and functions of the public API. A shared
// build of the library hides every other symbol (it is compiled with hidden
// visibility), so only what carries the mark is reachable from outside.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define ZELDBF_API __attribute__((visibility("default")))
#else
#define ZELDBF_API
#endif
