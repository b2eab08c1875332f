#include "cli/keyfiles.hpp"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/failure.hpp"
#include "host/files.hpp"
#include "host/run_files.hpp"
#include "keys/armor.hpp"
#include "keys/protect.hpp"

namespace kivo {

namespace {

// The keyring file as it comes, for the line reader: reads of at most the
// reader's room, a failed one reported with the file's path.
struct file_source {
    int fd;
    const char* path;

    static size_t fill(void* ctx, char* to, size_t room)
    {
        auto* self = static_cast<file_source*>(ctx);
        ssize_t n = ::read(self->fd, to, room);
        if (n == -1)
            fail_sys(KIVO_E_SYSTEM, "read from %s", self->path);
        return static_cast<size_t>(n);
    }
};

keyring read_keyring_file(const char* ident)
{
    const std::string path = default_path("pubkeyring");

    // A symbolic link is followed here: the keyring is the user's own file
    // in the user's own key directory.
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd == -1)
        fail(KIVO_E_NO_KEY, "unable to find a pubkey for %s", printable(ident).c_str());
    unique_fd owned(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0)
        st.st_mode = 0;  // nothing known of it: read it as it comes
    if (S_ISDIR(st.st_mode))
        fail(KIVO_E_NO_KEY, "unable to find a pubkey for %s", printable(ident).c_str());  // holds no lines to read
    note_input(st, path.c_str(), input_role::key);
    // Read as it comes rather than whole: a keyring of a million keys never
    // stands in memory beside its entries.
    file_source file{fd, path.c_str()};
    uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : keyring::unknown_size;
    return keyring(byte_source{&file_source::fill, &file}, size, path.c_str(), ident);
}

}  // namespace

void read_armored_block(const char* path, std::span<uint8_t> record, identity& ident)
{
    heap_buffer file = read_all(path, secrecy::secret, input_role::key);  // it may hold a secret key
    parse_armored_block(file.span(), path, record, ident);
}

void write_armored_block(output_file& out, const char* label, std::span<const uint8_t> record, const char* ident)
{
    // Made before the file is opened: an identity too long for the header
    // is refused while nothing has been touched.
    heap_buffer text = armored_block_text(label, record, ident, secrecy::secret);
    out.open();
    write_all(out.fd(), text.data(), text.size(), out.path());
}

const keyring& run_keyring::load(const char* ident)
{
    if (!tried_) {
        tried_ = true;
        ring_.emplace(read_keyring_file(ident));
    }
    if (!ring_)
        fail(KIVO_E_NO_KEY, "unable to find a pubkey for %s", printable(ident).c_str());
    return *ring_;
}

void find_public_key(const char* path, const char* ident, pubkey& out, run_keyring& ring)
{
    if (path) {
        // The file's own identity is read and dropped: a key named with -p is
        // used whoever it claims to belong to.
        // The record is decoded aside, so a failed read leaves `out` as it was.
        identity scratch;
        pubkey key;
        read_armored_block(path, bytes_of(key), scratch);
        out = key;
        return;
    }
    if (!ident)
        ident = "";
    // The identity sought may come from a signature or message made by
    // somebody else, so it is echoed in printable form.
    out = ring.load(ident).require(ident).key;
}

void find_public_key(const char* path, const char* ident, pubkey& out)
{
    run_keyring ring;
    find_public_key(path, ident, out, ring);
}

void read_secret_key(const char* path, seckey& key, identity& ident)
{
    std::string default_seckey;
    if (!path) {
        default_seckey = default_path("seckey");
        path = default_seckey.c_str();
    }
    // The file is read and its kind checked before anyone is asked: a
    // missing or foreign file fails without a prompt.
    heap_buffer file = read_all(path, secrecy::secret, input_role::key);
    parse_secret_key(file.span(), path, key, ident);
}

void unlock_secret_key(const char* path, seckey& key, identity* ident, const passphrase_source& source)
{
    identity unwanted;
    read_secret_key(path, key, ident ? *ident : unwanted);
    open_secret_key(key, source);
}

}  // namespace kivo
