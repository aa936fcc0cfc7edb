#pragma once
// DORV_API marks what libdorv.so exports: the library is built with hidden
// visibility, so a declaration without it stays inside the library.
#if defined(__GNUC__) || defined(__clang__)
#define DORV_API __attribute__((visibility("default")))
#else
#define DORV_API
#endif
