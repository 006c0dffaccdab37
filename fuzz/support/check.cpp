/*
 * Writes printf-style lines to stderr, either as the last act before aborting or as optional
 * tracing.
 */
#include "support/check.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace vesk::fuzz {

void Fail(const char* format, ...) {
    std::fputs("vesk fuzz check failed: ", stderr);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
    // abort need not flush stdio buffers, so the message goes out first.
    std::fflush(stderr);
    std::abort();
}

void Trace(const char* format, ...) {
    // Looked up on the first call only; later environment changes have no effect.
    static const bool enabled = std::getenv("VESK_FUZZ_TRACE") != nullptr;
    if (!enabled) return;
    std::fputs("  ", stderr);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
}

}  // namespace vesk::fuzz
