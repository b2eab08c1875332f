// The command's passphrase callback: the terminal, or standard input when
// the run may take it from there, with the confirmation and the sealing
// rules of a new passphrase and every prompt and report of the command.
#pragma once

#include <exception>
#include <initializer_list>

#include "base/failure.hpp"
#include "keys/passphrase.hpp"

namespace kivo {

// True when none of a run's `inputs` (its paths, nullptr for one not given)
// is standard input, by its name "-" or by what it is (standard input the
// same file as a named input). Only then may a passphrase be read from
// standard input, so that it never competes with a key, message or
// container there; the prompt also passes standard input over when it is
// the same file as any input read by then. Otherwise the passphrase is asked
// on the terminal; without one, a regular file on standard input is not
// read for it and the passphrase is empty (anything else there, such as a
// pipe that the data has used up, the library reads).
bool stdin_is_free(std::initializer_list<const char*> inputs);

// One run's prompt: whether it may read standard input, and the failure of
// the prompt that declined, kept for the runner to report as it is.
class passphrase_prompt {
public:
    explicit passphrase_prompt(bool allow_stdin) : allow_stdin_(allow_stdin) {}
    passphrase_prompt(const passphrase_prompt&) = delete;
    passphrase_prompt& operator=(const passphrase_prompt&) = delete;

    // The source to hand the library: this prompt's callback.
    passphrase_source source() { return {&passphrase_prompt::callback, this}; }

    // Runs `body`; when it fails because this prompt declined, the prompt's
    // own failure ("passwords don't match", "unable to read passphrase", ...)
    // goes on in its place, so the run reports what the command always has.
    template <class Body>
    void run(Body&& body)
    {
        try {
            body();
        } catch (const failure& f) {
            if (f.status == KIVO_E_CANCELED && failed_)
                std::rethrow_exception(failed_);
            throw;
        }
    }

private:
    static int callback(void* ctx, int purpose, char* buf, size_t cap, size_t* len) noexcept;
    void ask(int purpose, char* buf, size_t cap, size_t& len);

    bool allow_stdin_;
    std::exception_ptr failed_;
};

}  // namespace kivo
