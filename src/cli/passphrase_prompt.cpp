#include "cli/passphrase_prompt.hpp"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bsd/readpassphrase.h>

#include "base/failure.hpp"
#include "base/locked.hpp"
#include "host/files.hpp"
#include "host/run_files.hpp"
#include "host/terminal.hpp"

namespace kivo {

namespace {

// The line buffer of a typed passphrase: at most 1023 bytes and a
// terminating zero, as it always was.
constexpr size_t line_buffer = 1024;

// Standard input when it is a regular file, which may be an input's.
bool stdin_is_regular(struct stat& st)
{
    return ::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode);
}

void read_passphrase(const char* prompt, char* buffer, int flags)
{
    // Without a controlling terminal the library falls back to standard
    // input and leaves its echo alone. When that is a terminal, a passphrase
    // typed there would show on the screen: echo goes off here instead, and
    // the line end that the unechoed Enter did not show goes where the prompt
    // went.
    if (flags == 0 && ::isatty(STDIN_FILENO) && !has_controlling_terminal()) {
        bool read;
        {
            echo_off quiet(STDIN_FILENO);
            read = ::readpassphrase(prompt, buffer, line_buffer, flags) != nullptr;
        }
        (void)!::write(STDERR_FILENO, "\n", 1);
        if (!read)
            fail(KIVO_E_CANCELED, "unable to read passphrase");
        return;
    }
    // Standard input that is a regular file, when the passphrase is to be
    // asked on the terminal, is the file of an input of the run: named "-",
    // or the same file as one named. Without a terminal the library would
    // take the passphrase from it, the first line of the data or of a key;
    // nobody can be asked, so the prompt goes to standard error and the
    // passphrase is empty, as where the data has used standard input up.
    struct stat in;
    if (flags == 0 && stdin_is_regular(in)) {
        if (!has_controlling_terminal()) {
            (void)!::write(STDERR_FILENO, prompt, std::strlen(prompt));
            buffer[0] = '\0';
            return;
        }
        flags = RPP_REQUIRE_TTY;
    }
    bool read;
    if ((flags & RPP_STDIN) == 0) {
        // On the controlling terminal, a signal that the library does not
        // catch still finds the terminal's mode to put back.
        controlling_terminal_kept kept;
        read = ::readpassphrase(prompt, buffer, line_buffer, flags) != nullptr;
    } else {
        read = ::readpassphrase(prompt, buffer, line_buffer, flags) != nullptr;
    }
    if (!read)
        fail(KIVO_E_CANCELED, "unable to read passphrase");
}

// A new passphrase piped on standard input, read as the raw line it is. The
// library would cut it silently at a zero byte, a carriage return or 1023
// bytes, sealing the key under less than the script meant; here such a line
// is refused instead. One carriage return just before the line end is a CR LF
// line end and is dropped, as it always was.
void read_new_passphrase_line(char* line)
{
    const size_t room = line_buffer;  // 1023 bytes, then a carriage return
    size_t length = 0;
    for (;;) {
        char c;
        ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0)
            fail(KIVO_E_CANCELED, "unable to read passphrase");  // EINTR included, as every read of the program
        if (n == 0 || c == '\n')
            break;
        if (length == room)
            fail(KIVO_E_REFUSED, "new passphrase is longer than 1023 bytes");
        line[length++] = c;
    }
    if (length > 0 && line[length - 1] == '\r')
        --length;
    if (length == room)
        fail(KIVO_E_REFUSED, "new passphrase is longer than 1023 bytes");
    if (std::memchr(line, '\0', length))
        fail(KIVO_E_REFUSED, "new passphrase holds a zero byte");
    if (std::memchr(line, '\r', length))
        fail(KIVO_E_REFUSED, "new passphrase holds a carriage return");
    line[length] = '\0';
}

}  // namespace

bool stdin_is_free(std::initializer_list<const char*> inputs)
{
    struct stat in;
    const bool regular = stdin_is_regular(in);
    for (const char* path : inputs) {
        if (!path)
            continue;
        if (standard_stream(path, O_RDONLY) >= 0)
            return false;
        // By what it is: `kivo -E -m letter < letter` must not seal the
        // letter under its own first line.
        struct stat st;
        if (regular && ::stat(path, &st) == 0 && same_file(in.st_dev, in.st_ino, st))
            return false;
    }
    return true;
}

int passphrase_prompt::callback(void* ctx, int purpose, char* buf, size_t cap, size_t* len) noexcept
{
    auto* prompt = static_cast<passphrase_prompt*>(ctx);
    try {
        prompt->ask(purpose, buf, cap, *len);
        return 0;
    } catch (...) {
        // The library sees a refusal; the run reports this failure itself.
        prompt->failed_ = std::current_exception();
        return 1;
    }
}

void passphrase_prompt::ask(int purpose, char* buf, size_t cap, size_t& len)
{
    (void)cap;  // at least 1024 bytes, the line buffer's
    const bool confirm = purpose == KIVO_PASSPHRASE_NEW;

    // Standard input is taken only when the run allows it, it is not a
    // terminal, and it is none of the files read so far (a key file found by
    // default, which the run could not name); otherwise the library asks on
    // the controlling terminal.
    struct stat in;
    bool from_stdin = allow_stdin_ && !::isatty(STDIN_FILENO) && !(stdin_is_regular(in) && is_run_input(in));
    int flags = from_stdin ? RPP_STDIN : 0;

    if (from_stdin && confirm)
        read_new_passphrase_line(buf);
    else
        read_passphrase("passphrase: ", buf, flags);
    len = std::strlen(buf);
    // An empty passphrase is the library's to refuse ("please provide a
    // password"), before anyone is asked to confirm it.
    if (len == 0)
        return;

    // A line from standard input has nobody to retype it, so only a
    // passphrase typed on the terminal is confirmed.
    if (confirm && !from_stdin) {
        locked<std::array<char, line_buffer>> second;
        read_passphrase("confirm passphrase: ", second->data(), flags);
        if (std::strcmp(buf, second->data()) != 0)
            fail(KIVO_E_CANCELED, "passwords don't match");
    }
}

}  // namespace kivo
