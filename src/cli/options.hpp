// The command line: one mode letter and its options.
#pragma once

#include <variant>

#include "cli/run_decrypt.hpp"
#include "cli/run_encrypt.hpp"
#include "cli/run_generate.hpp"
#include "cli/run_sign.hpp"
#include "cli/run_verify.hpp"

namespace kivo {

// The chosen operation with its options. Text values point into argv,
// except a default -x name, which the options hold themselves.
using command = std::variant<generate_options, sign_options, verify_options, encrypt_options, decrypt_options>;

// Parses the arguments and makes every check of the front end, the usage
// checks of the operations included; every refusal is a thrown failure.
command parse_command_line(int argc, char** argv);

// Calls the chosen operation.
void dispatch(const command& cmd);

}  // namespace kivo
