// The command line: one mode letter and its options.
#pragma once

#include <cstdint>

namespace kivo {

enum class op_mode { none, decrypt, encrypt, generate, sign, verify };

struct command {
    op_mode mode = op_mode::none;
    const char* pubkey = nullptr;    // -p
    const char* seckey = nullptr;    // -s
    const char* message = nullptr;   // -m
    const char* sigfile = nullptr;   // -x, or the default name
    const char* ident = nullptr;     // -i
    uint32_t rounds = 42;            // -n: 0
    bool quiet = false;              // -q
    bool binary = false;             // -b
    bool embedded = false;           // -e
    bool static_key = false;         // -1
};

// Parses the arguments and makes the front end's checks; every refusal is a
// thrown failure. Text values point into argv, except a default -x name,
// which lives in a buffer of the process.
command parse_command_line(int argc, char** argv);

// Calls the chosen operation.
void dispatch(const command& cmd);

}  // namespace kivo
