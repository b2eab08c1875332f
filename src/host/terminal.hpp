// The terminal a passphrase is typed on, when it is not the controlling one.
#pragma once

#include <termios.h>

namespace kivo {

// True when the process has a controlling terminal that it can open.
bool has_controlling_terminal();

// Turns echo off on the terminal `fd` for as long as it lives, and puts the
// terminal's mode back when it goes, also when the process is ended by a
// signal meanwhile (the mode is restored, then the signal takes its course).
// Fails with a plain report, leaving the terminal as it was, when echo
// cannot be turned off. At most one lives at a time.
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

}  // namespace kivo
