// What a harness checks beyond the verifier: a broken expectation prints what was expected and
// aborts, which libFuzzer records as a crash with the input that caused it.
#pragma once

namespace vesk::fuzz {

[[noreturn]] void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// With VESK_FUZZ_TRACE set in the environment, prints one line of what an input does (for
// replaying a crash input: VESK_FUZZ_TRACE=1 fuzz_<name> crash-file).
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

#define VESK_FUZZ_CHECK(condition, ...)                    \
    do {                                                   \
        if (!(condition)) ::vesk::fuzz::Fail(__VA_ARGS__); \
    } while (0)

}  // namespace vesk::fuzz
