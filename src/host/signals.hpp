// The signals that end a run, and what each undoes first.
//
// One handler serves every signal whose default action ends the process
// and that may come from outside while kivo waits or writes: SIGHUP,
// SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
// SIGXCPU and SIGPIPE, and SIGABRT, by which the cryptographic library ends
// a run that can draw no random bytes. It removes the names that the run
// must not leave behind, puts the terminal's mode back, and then lets the
// signal take its default course, so the run still ends by that signal. A
// signal that kivo was started with ignored (nohup) stays ignored. The
// signals of a crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS) are
// left alone: nothing a crashed process holds can be trusted.
#pragma once

#include <climits>
#include <csignal>
#include <sys/types.h>
#include <termios.h>

namespace kivo {

// Made once at start-up, before anything is read or written: the handler
// for the signals above, and SIGXFSZ ignored, so that a write beyond the
// file size limit fails with EFBIG and is reported like any failed write.
// Each later registration below makes sure of the handler too.
void handle_ending_signals();

// Holds off the signals above while it lives: a step and the record of what
// it left to undo change together, never one without the other.
class signals_held {
public:
    signals_held();
    ~signals_held();
    signals_held(const signals_held&) = delete;
    signals_held& operator=(const signals_held&) = delete;

private:
    sigset_t old_;
};

// The longest name a signal can remove, with its terminating zero.
inline constexpr size_t pending_name_room = PATH_MAX + 32;

// Records a name for a signal to remove, and returns its slot. A placed
// name (`placed`) is removed only while it is still the file `dev`/`ino`:
// somebody may have put another file there meanwhile. `name` is shorter
// than pending_name_room. Called, like withdraw_pending_name, with the
// signals held, in the same section as the step that made the name.
int record_pending_name(const char* name, bool placed, dev_t dev, ino_t ino);
// Forgets the name in `slot` (if any), and sets `slot` to -1.
void withdraw_pending_name(int& slot);

// Records the mode that terminal `fd` is to be put back to, should a signal
// end the run; until forget_terminal_mode. One terminal at a time.
void record_terminal_mode(int fd, const termios& mode);
void forget_terminal_mode();

}  // namespace kivo
