// The files of one run, known by identity (device and inode), so that an
// output never destroys an input of the same run whatever name, hard link
// or "-" spells either of them.
//
// Inputs are noted as they are read; outputs as soon as the operation
// names them, before it reads anything. The two meet in both orders: an
// input read after an output was named is checked at once, so a refusal
// comes before any passphrase prompt that follows the read; an output is
// checked again when it is opened.
#pragma once

#include <sys/stat.h>

namespace kivo {

// One file: the same inode on the same device (inode numbers repeat from
// one file system to the next). Every test of the run's files is this one.
bool same_file(dev_t dev, ino_t ino, const struct stat& st);

// What an input is to the run. A key file (secret key, public key, the
// keyring) is never overwritten; a message or container may be replaced
// by the run's own output, which is then written aside and renamed over it.
enum class input_role { data, key };

// Notes an input that is being read; `st` is the status of its open
// descriptor. Only regular files are noted: nothing else can be replaced.
void note_input(const struct stat& st, const char* path, input_role role);

// How an output may meet an input of the run.
enum class output_policy {
    may_replace_data,  // a message or container read by the run may be replaced
    never_an_input,    // a detached signature: never over any input
};

// The input that is the same file as `st`, or nullptr. An input that the
// policy does not allow `output` to replace is refused here ("output %s is
// the same file as input %s"), and so is every input when `output` is "-":
// standard output is never written aside.
struct run_input {
    dev_t dev;
    ino_t ino;
    input_role role;
    const char* path;
};
const run_input* input_replaced_by(const struct stat& st, const char* output, output_policy policy);

// True when `st` is the same file as an input read by the run so far.
bool is_run_input(const struct stat& st);

// Names an output of the run (its status now, when it exists), so that an
// input read later is checked against it; forgotten when the output is done.
void note_output(const char* path, output_policy policy);
void forget_output(const char* path);

namespace detail {
// Forgets every input and output, so that one process can test many runs.
void reset_run_files();
}  // namespace detail

}  // namespace kivo
