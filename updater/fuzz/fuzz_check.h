#pragma once

#include <cstdio>
#include <cstdlib>

// A property that must hold for every input; a violation is a finding.
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "property violated: %s (%s:%d)\n", #cond, __FILE__, __LINE__);    \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

// The decoders log at debug level; fuzzing must not spend its time writing them.
void fuzz_silence_log();
