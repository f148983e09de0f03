#pragma once
// Visibility of libplatform.so's symbols. The library is built with default visibility, so every
// declaration is exported; PLAT_API marks the ones that host and plug-in must share, so that they
// stay visible even if the library is later built with hidden visibility by default.

#define PLAT_API __attribute__((visibility("default")))

// Calling convention of COM-style interfaces and of the host's exported functions: stdcall on
// 32-bit x86, the only convention elsewhere.
#if defined(__i386__)
#define PLAT_STDCALL __attribute__((stdcall))
#else
#define PLAT_STDCALL
#endif
