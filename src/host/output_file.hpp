// An output of the run, and how it comes to stand under its name.
//
// Every output that is a regular file is written to a temporary file in the
// output's own directory, named ".kivo-XXXXXXXX.tmp" (eight random letters
// and digits), readable by its owner only, and only put under its name once
// it is complete: a failed or interrupted run leaves the old file, or no
// file, never a part of one. The temporary file is removed on every
// failure, and by every signal that ends the run (see signals.hpp), an
// abort included; only SIGKILL or a crash can leave one behind. Standard
// output, pipes and devices are written directly.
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
    // A new file gets 0666 less the umask (or what the directory's default
    // ACL gives), as if created there directly; a file it replaces passes
    // on its permission bits, its group and its access ACL. When it is the
    // same file as a message or container that the run has read, that input
    // is replaced whole, synced, whatever other names it has. Any other
    // existing file is written in place, as it was, where a replacement
    // would change what it is: one with other hard links, one of another
    // owner, one in a directory that takes no new file (EACCES, EPERM,
    // EROFS), or one that cannot be renamed over (EBUSY: a bind mount).
    replace,
    // Written like `replace`, but never the same file as any input of the
    // run: a detached signature.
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

    // Creates the temporary file, or opens the output itself where it is
    // written directly; what is written to fd() goes there. "-" is standard
    // output. A file that the user may not write is refused here, as an
    // open of it for writing would be ("can't open PATH for writing").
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
    void open_replacement(bool input);
    bool create_temporary(mode_t mode, bool may_write_in_place);
    void link_into_place();
    void rename_into_place();
    void set_access();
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
    bool in_place_ = false;     // the output replaces an input of the run
    bool replacing_ = false;    // a temporary file is renamed over an existing file
    mode_t final_mode_ = 0;     // the permission bits (0777) that the temporary file takes
    gid_t replaced_gid_ = 0;    // the group of the file replaced
    std::string replaced_acl_;  // its access ACL as stored ("" for none), passed on as it is
};

}  // namespace kivo
