#include <cstring>
#include <new>
#include <string_view>
#include <unistd.h>

#include <sodium.h>

#include "base/failure.hpp"
#include "cli/help.hpp"
#include "cli/options.hpp"
#include "cli/report.hpp"
#include "host/files.hpp"
#include "host/process.hpp"
#include "host/signals.hpp"

int main(int argc, char** argv)
{
    // First of all, before any passphrase, key or message is read.
    kivo::keep_out_of_core_dumps();
    kivo::handle_ending_signals();
    // Reports name the program by the last component of argv[0], exactly as
    // the C library's option parser and errx do: an empty argv[0] (or none)
    // gives an empty name, so that every report of a run agrees.
    std::string_view program;
    if (argc > 0 && argv[0]) {
        const char* slash = std::strrchr(argv[0], '/');
        program = slash ? slash + 1 : argv[0];
        // getopt names the program by argv[0] in its own diagnostics; give it
        // the same short name that every other report carries.
        argv[0] += program.data() - argv[0];
    }
    try {
        std::string_view information = kivo::information_for(argc, argv);
        if (!information.empty()) {
            kivo::write_all(STDOUT_FILENO, information.data(), information.size(), "-");
            return 0;
        }
        kivo::command cmd = kivo::parse_command_line(argc, argv);
        if (sodium_init() < 0)
            kivo::fail(KIVO_E_INTERNAL, "unable to initialize libsodium");
        kivo::dispatch(cmd);
        return 0;
    } catch (const kivo::failure& f) {
        kivo::report(f, program);
    } catch (const std::bad_alloc&) {
        kivo::report(kivo::failure{kivo::failure_form::plain, KIVO_E_NOMEM, "out of memory", 0}, program);
    }
    return 1;
}
