// How the command reports a failure: the usage text, the usage errors of the
// command line, and the text written to standard error.
#pragma once

#include <string>
#include <string_view>

#include "base/failure.hpp"

namespace kivo {

// The fixed usage text, 288 bytes, always naming the program "kivo".
extern const std::string_view usage_text;

// Usage error when a message is given, plain usage otherwise.
[[noreturn]] void usage(const char* message = nullptr);

// The exact text that `main` writes to standard error for a failure.
std::string failure_text(const failure& f, std::string_view program_name);
// Writes failure_text to standard error (the usage text in one write).
void report(const failure& f, std::string_view program_name);

}  // namespace kivo
