// `kivo --help` and `kivo --version`: each only as the sole argument, printed
// on standard output with exit status 0. Every other command line, -h
// included, is parsed as the options of a mode.
#pragma once

#include <string_view>

namespace kivo {

// The summary of every mode and option, with examples.
extern const std::string_view help_text;
// "kivo VERSION\n", the version being the project's.
extern const std::string_view version_text;

// The text that the command line asks for, or an empty view when it is not
// exactly "kivo --help" or "kivo --version".
std::string_view information_for(int argc, char** argv);

}  // namespace kivo
