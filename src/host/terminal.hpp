// The terminal a passphrase is typed on, and its mode put back when a signal
// ends the run at the prompt (see signals.hpp).
#pragma once

#include <termios.h>

namespace kivo {

// True when the process has a controlling terminal that it can open.
bool has_controlling_terminal();

// Turns echo off on the terminal `fd` for as long as it lives, and puts the
// terminal's mode back when it goes, also when the process is ended by a
// signal meanwhile (the mode is restored, then the signal takes its course).
// Fails with a plain report, leaving the terminal as it was and nothing for
// a signal to restore, when echo cannot be turned off. At most one of these
// and controlling_terminal_kept lives at a time.
class echo_off {
public:
    explicit echo_off(int fd);
    ~echo_off();
    echo_off(const echo_off&) = delete;
    echo_off& operator=(const echo_off&) = delete;

private:
    int fd_;
    termios saved_;
};

// Keeps the controlling terminal's mode for as long as it lives, for a signal
// that ends the run to put back. The prompt's reader turns echo off there
// and back on itself, also for the signals it catches (SIGHUP, SIGINT,
// SIGQUIT, SIGTERM, SIGALRM, SIGPIPE), but not for the others that end a
// run. Without a controlling terminal it keeps nothing.
class controlling_terminal_kept {
public:
    controlling_terminal_kept();
    ~controlling_terminal_kept();
    controlling_terminal_kept(const controlling_terminal_kept&) = delete;
    controlling_terminal_kept& operator=(const controlling_terminal_kept&) = delete;

private:
    int fd_;
    termios saved_;
    bool kept_ = false;
};

}  // namespace kivo
