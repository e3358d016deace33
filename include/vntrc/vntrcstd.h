// Every public header of VnTrc includes this first: the headers use C++20 (std::atomic_ref
// in the trace-point macros, among others) and say so instead of failing further down.
#pragma once

#if !defined(__cplusplus) || __cplusplus < 202002L
#error                                                                                             \
    "VnTrc's headers need C++20: compile with -std=c++20 (CMake: cxx_std_20, which find_package(VnTrc) brings; pkg-config --cflags vntrc has it)"
#endif
