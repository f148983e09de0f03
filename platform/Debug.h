#pragma once
// Debugger output and call stacks.

#include <string>

#include "platform/Export.h"

namespace plat {

// Writes the text (UTF-8) as one line to standard error when the environment variable
// DLMS_DEBUG_OUTPUT is set to a value other than "" or "0"; otherwise does nothing. Lines from
// several threads do not interleave.
PLAT_API void OutputDebugString(const std::string& text);

// True when OutputDebugString writes (read from the environment on every call).
PLAT_API bool DebugOutputEnabled();

// The calling thread's call stack, one frame per line ("#n module(symbol+0xoff) [address]"),
// symbol names demangled where the loader knows them. skipFrames leaves out the innermost
// frames above the caller; at most maxFrames are listed.
PLAT_API std::string CallStackText(int skipFrames = 0, int maxFrames = 64);

}  // namespace plat
