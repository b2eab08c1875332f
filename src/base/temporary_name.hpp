// The names of the temporary files that an output is written to before it
// stands under its own name: in the output's own directory, so that the
// rename that puts it in place stays on one file system.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// The directory of a path as a prefix of it: "" or ending in "/".
std::string_view directory_of(std::string_view path);

// A fresh name in `directory` (a prefix as directory_of gives it):
// ".kivo-XXXXXXXX.tmp", eight random letters and digits. The caller creates
// it exclusively and draws another when the name is taken.
std::string temporary_name(std::string_view directory);

}  // namespace kivo
