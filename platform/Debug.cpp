/*
 * Gates debug output on an environment variable read afresh on each call, and formats the calling
 * thread's stack for diagnostics. OutputDebugString adds a missing newline and writes the line
 * under a function-local mutex. CallStackText captures raw return addresses with backtrace,
 * resolves each through dladdr and demangles C++ names. Each line shows the module's base name,
 * the symbol, the offset and the address.
 */
#include "platform/Debug.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace plat {

bool DebugOutputEnabled() {
    const char* v = std::getenv("DLMS_DEBUG_OUTPUT");
    // Unset, empty and "0" disable output; any other value, even "false", enables it.
    return v && *v && std::strcmp(v, "0") != 0;
}

void OutputDebugString(const std::string& text) {
    if (!DebugOutputEnabled()) return;
    std::string line = text;
    if (line.empty() || line.back() != '\n') line += '\n';
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    // One write per line so that lines of several threads and processes do not interleave.
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        // An error or a zero-byte write abandons the rest of the line instead of looping.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

std::string CallStackText(int skipFrames, int maxFrames) {
    if (maxFrames <= 0) return {};
    if (skipFrames < 0) skipFrames = 0;
    if (maxFrames > 256) maxFrames = 256;
    // One slot for this function plus the skipped frames, so up to maxFrames caller frames remain;
    // skip 2 and max 64 give 67 slots.
    std::vector<void*> frames(static_cast<size_t>(maxFrames + skipFrames + 1));
    int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    std::string out;
    int index = 0;
    // Frame 0 is this function.
    for (int i = 1 + skipFrames; i < n && index < maxFrames; ++i, ++index) {
        void* addr = frames[static_cast<size_t>(i)];
        Dl_info info{};
        std::string module = "?";
        std::string symbol;
        uintptr_t offset = 0;
        // When dladdr fails the frame prints as "#n ?(+0x0) [address]".
        if (dladdr(addr, &info)) {
            if (info.dli_fname && *info.dli_fname) {
                module = info.dli_fname;
                size_t slash = module.rfind('/');
                if (slash != std::string::npos) module = module.substr(slash + 1);
            }
            if (info.dli_sname) {
                int status = 0;
                char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
                // A failed demangle (nonzero status, as for a plain C name) falls back to the raw
                // symbol; free of a null result does nothing.
                symbol = (status == 0 && demangled) ? demangled : info.dli_sname;
                std::free(demangled);
                offset = reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(info.dli_saddr);
            } else if (info.dli_fbase) {
                // Without a symbol name the offset is measured from the module's load base
                // instead.
                offset = reinterpret_cast<uintptr_t>(addr) - reinterpret_cast<uintptr_t>(info.dli_fbase);
            }
        }
        char buf[64];
        std::snprintf(buf, sizeof buf, "#%d ", index);
        out += buf;
        out += module;
        out += '(';
        out += symbol;
        std::snprintf(buf, sizeof buf, "+0x%lx) [%p]\n", static_cast<unsigned long>(offset), addr);
        out += buf;
    }
    return out;
}

}  // namespace plat
