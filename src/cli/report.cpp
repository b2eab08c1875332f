#include "cli/report.hpp"

#include <cstring>
#include <initializer_list>
#include <new>
#include <unistd.h>

namespace kivo {

const std::string_view usage_text =
    "usage:\tkivo -G [-n] [-i ident] [-p pubkey -s seckey]\n"
    "\tkivo -D [-i ident] [-p pubkey -s seckey] -m message [-x encfile]\n"
    "\tkivo -E [-1b] [-i ident] [-p pubkey -s seckey] -m message [-x encfile]\n"
    "\tkivo -S [-e] [-x sigfile] -s seckey -m message\n"
    "\tkivo -V [-eq] [-x sigfile] -p pubkey -m message\n";

namespace {

void write_stderr(std::string_view text)
{
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n <= 0)
            return;  // nowhere left to report to
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// A report made without allocating: its pieces gathered in a buffer on the
// stack and written at once, or one by one when they do not fit.
void write_pieces(std::initializer_list<std::string_view> pieces)
{
    char line[4096];
    size_t used = 0;
    for (std::string_view piece : pieces) {
        if (piece.size() > sizeof line - used) {
            for (std::string_view p : pieces)
                write_stderr(p);
            return;
        }
        std::memcpy(line + used, piece.data(), piece.size());
        used += piece.size();
    }
    write_stderr(std::string_view(line, used));
}

}  // namespace

// A usage error is an argument the command cannot take.
void usage(const char* message)
{
    if (message)
        throw failure{failure_form::usage_error, KIVO_E_ARGUMENT, message, 0};
    throw failure{failure_form::usage, KIVO_E_ARGUMENT, {}, 0};
}

std::string failure_text(const failure& f, std::string_view program_name)
{
    std::string text;
    switch (f.form) {
    case failure_form::plain:
    case failure_form::system:
        text.append(program_name).append(": ").append(report_line(f)).append("\n");
        break;
    case failure_form::usage_error:
        text.append(f.message).append("\n").append(usage_text);
        break;
    case failure_form::usage:
        text.append(usage_text);
        break;
    }
    return text;
}

void report(const failure& f, std::string_view program_name)
{
    try {
        if (f.form == failure_form::usage_error) {
            write_stderr(f.message + "\n");
            write_stderr(usage_text);
        } else {
            write_stderr(failure_text(f, program_name));
        }
    } catch (const std::bad_alloc&) {
        // Memory ran out while the text was put together, before any of it
        // was written: the same text goes out from its pieces instead.
        switch (f.form) {
        case failure_form::plain:
            write_pieces({program_name, ": ", f.message, "\n"});
            break;
        case failure_form::system: {
            char buffer[256];
            write_pieces({program_name, ": ", f.message, ": ", error_text(f.sys_errno, buffer, sizeof buffer), "\n"});
            break;
        }
        case failure_form::usage_error:
            write_pieces({f.message, "\n"});
            write_stderr(usage_text);
            break;
        case failure_form::usage:
            write_stderr(usage_text);
            break;
        }
    }
}

}  // namespace kivo
