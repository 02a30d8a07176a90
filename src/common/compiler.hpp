// Compiler-specific spellings behind one name each, so the code builds with GCC,
// Clang (Apple's included) and MSVC alike.
#pragma once

// Forces a small function on a hot path to be inlined into its caller.
#if defined(_MSC_VER) && !defined(__clang__)
#define ORVANE_ALWAYS_INLINE __forceinline
#else
#define ORVANE_ALWAYS_INLINE inline __attribute__((always_inline))
#endif

// The same request for a lambda, written between its parameter list and its
// return type; MSVC has no spelling for it and inlines small lambdas anyway.
#if defined(_MSC_VER) && !defined(__clang__)
#define ORVANE_ALWAYS_INLINE_LAMBDA
#else
#define ORVANE_ALWAYS_INLINE_LAMBDA __attribute__((always_inline))
#endif

// True when the target processor is x86-64 (or 32-bit x86): the only processors
// with vector kernels and CPUID.
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
#define ORVANE_X86 1
#else
#define ORVANE_X86 0
#endif

// An empty statement the optimiser may not move code across or merge with its
// surroundings: keeps a rarely taken branch a real branch instead of a select.
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define ORVANE_BRANCH_BARRIER() _ReadWriteBarrier()
#else
#define ORVANE_BRANCH_BARRIER() asm volatile("")
#endif
