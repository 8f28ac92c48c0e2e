#pragma once
// What every fuzz target shares: a check that stops the run (as a crash the fuzzer keeps)
// when a parser breaks one of its promises, beyond what the sanitizers see themselves.

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                         \
    do {                                                                         \
        if (!(cond)) {                                                           \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                        \
        }                                                                        \
    } while (0)
