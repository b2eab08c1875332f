// The sizes that kivo reads and writes: an input is at most 2^30 bytes.
#pragma once

#include <cstddef>

namespace kivo {

constexpr size_t max_input = size_t{1} << 30;
// The largest output that reads back in every way an input is read: a
// regular file, named or on standard input, may hold max_input bytes, but
// from a pipe, FIFO, terminal or device read_all refuses the input that
// fills max_input bytes. Writers of containers and signed messages refuse a
// message whose output would be larger.
constexpr size_t max_output = max_input - 1;

}  // namespace kivo
