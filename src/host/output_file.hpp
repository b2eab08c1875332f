// An output of the run, and how it comes to stand under its name.
//
// Where an output must appear whole or not at all (a key file, or a file
// that replaces an input of the run), it is written to a temporary file in
// the output's own directory, named ".kivo-XXXXXXXX.tmp" (eight random
// letters and digits), synced, and only then put under its name. The
// temporary file is removed on every failure, and by every signal that ends
// the run (see signals.hpp), an abort included; only SIGKILL or a crash can
// leave one behind.
#pragma once

#include <string>
#include <sys/types.h>

#include "host/files.hpp"

namespace kivo {

enum class output_kind {
    // A key file: it appears whole under a name where nothing stood, or not
    // at all. The temporary file is linked to its name, which fails on an
    // existing entry just as an exclusive create does; where the file system
    // has no hard links, the name is created exclusively and filled from the
    // temporary file. Mode: the one given, less the umask.
    new_file,
    // Created or truncated (0666 less the umask). When it is the same file
    // as a message or container that the run has read, it is written to a
    // temporary file (0600) instead, which takes the replaced file's
    // permission bits once complete and is renamed over it.
    replace,
    // Created or truncated like `replace`, but never the same file as any
    // input of the run: a detached signature.
    separate,
};

class output_file {
public:
    // Names the output; nothing is created yet. From here on, an input that
    // this output may not replace is refused as soon as it is read.
    output_file(const char* path, output_kind kind, mode_t mode = 0666);
    // An output not committed leaves nothing that the run created: its
    // temporary file, or a new file placed but not committed, is removed.
    ~output_file();
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    // Creates the file, or its temporary file; what is written to fd() goes
    // there. "-" is standard output, written directly.
    void open();
    int fd() const { return fd_.get(); }
    const char* path() const { return path_.c_str(); }

    // A new file only: puts it under its name, where it is still removed if
    // the run fails before commit(). Key generation places the secret key
    // first, so an existing one is found before the public key is written.
    void place();
    // Puts the output under its name for good.
    void commit();

private:
    void create_temporary(mode_t mode);
    void link_into_place();
    void remove_temporary();
    void sync_directory();

    const std::string path_;  // a copy: a default path's buffer may be reused meanwhile
    output_kind kind_;
    mode_t mode_;
    unique_fd fd_;
    std::string temporary_;   // the temporary file, while it exists
    int temporary_slot_ = -1; // its place among the names a signal removes
    int placed_slot_ = -1;    // a new file placed and not committed
    dev_t placed_dev_ = 0;
    ino_t placed_ino_ = 0;
    mode_t replaced_mode_ = 0;  // in place: the permission bits (0777) of the file replaced
    bool in_place_ = false;
};

}  // namespace kivo
