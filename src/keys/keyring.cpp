#include "keys/keyring.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "base/base64.hpp"
#include "base/failure.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "base/wiped.hpp"
#include "keys/armor.hpp"

namespace kivo {

namespace {

constexpr std::string_view begin_line = "-----BEGIN KIVO PUBLIC KEY-----\n";
constexpr std::string_view end_line = "-----END KIVO PUBLIC KEY-----\n";
static_assert(begin_line.size() == 32 && end_line.size() == 30);

// The keyring is read as through a line buffer of 1024 bytes: a piece is at
// most 1023 bytes and ends after the first line end, so a longer line comes
// in several pieces, each handled as a line of its own.
constexpr size_t piece_max = 1023;
constexpr size_t read_size = size_t{1} << 20;

struct line_stream {
    unique_fd fd;
    const char* path;
    char* buffer;  // read_size bytes
    size_t pos = 0;
    size_t end = 0;
    bool at_eof = false;
};

void refill(line_stream& s)
{
    std::memmove(s.buffer, s.buffer + s.pos, s.end - s.pos);
    s.end -= s.pos;
    s.pos = 0;
    while (s.end < piece_max && !s.at_eof) {
        ssize_t n = ::read(s.fd.get(), s.buffer + s.end, read_size - s.end);
        if (n == -1)
            fail_sys("read from %s", s.path);
        if (n == 0)
            s.at_eof = true;
        s.end += static_cast<size_t>(n);
    }
}

// The next piece as text, which ends at a zero byte if the piece holds one
// (the piece itself still runs to its line end). False at end of file.
bool next_piece(line_stream& s, std::string_view& text)
{
    if (s.end - s.pos < piece_max && !s.at_eof)
        refill(s);
    if (s.pos == s.end)
        return false;
    const char* p = s.buffer + s.pos;
    size_t available = std::min(piece_max, s.end - s.pos);
    const void* line_end = std::memchr(p, '\n', available);
    size_t length = line_end ? static_cast<size_t>(static_cast<const char*>(line_end) - p) + 1 : available;
    s.pos += length;
    const void* zero = std::memchr(p, '\0', length);
    text = std::string_view(p, zero ? static_cast<size_t>(static_cast<const char*>(zero) - p) : length);
    return true;
}

// The entries being loaded. They become the keyring only once the whole
// file has been read, so a failed load never leaves half a keyring behind.
struct entry_array {
    keyring_entry* data = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;

    entry_array() = default;
    entry_array(const entry_array&) = delete;
    entry_array& operator=(const entry_array&) = delete;
    ~entry_array() { std::free(data); }
};

// Geometric growth from 4 keeps loading linear in the number of keys.
void grow(entry_array& a)
{
    int32_t capacity = a.capacity == 0 ? 4 : 2 * a.capacity;
    void* grown = std::realloc(a.data, static_cast<size_t>(capacity) * sizeof(keyring_entry));
    if (!grown)
        fail_sys("realloc keyring");
    a.data = static_cast<keyring_entry*>(grown);
    a.capacity = capacity;
}

struct keyring_state {
    bool loaded = false;
    keyring_entry* entries = nullptr;
    int32_t count = 0;
};

// The keyring of this run, kept until the process ends.
keyring_state keyring;

}  // namespace

void load_keyring(const char* ident)
{
    keyring.loaded = true;
    const char* path = default_path("pubkeyring");

    // A symbolic link is followed here: the keyring is the user's own file
    // in the user's own key directory.
    int fd = ::open(path, O_RDONLY);
    if (fd == -1)
        fail("unable to find a pubkey for %s", printable(ident).c_str());
    line_stream s{unique_fd(fd), path, nullptr};
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
        fail("unable to find a pubkey for %s", printable(ident).c_str());  // holds no lines to read
    std::unique_ptr<char[]> buffer(new char[read_size]);
    s.buffer = buffer.get();

    entry_array entries;
    char b64[1024];  // the joined base64 lines, at most 1023 characters
    std::string_view line;
    while (next_piece(s, line)) {
        size_t b64_length = 0;
        if (line.empty() || line[0] == '\n')
            continue;
        if (!line.starts_with(begin_line))
            fail("invalid keyring line: %s", echo_line(line).c_str());
        if (entries.count == entries.capacity)
            grow(entries);
        keyring_entry& entry = entries.data[entries.count];

        if (!next_piece(s, line))
            fail("premature pubkeyring EOF");
        if (!scan_ident(line, entry.ident))
            fail("no ident found: %s", echo_line(line).c_str());
        if (line.find('\n', 1) == std::string_view::npos)
            fail("invalid header");

        for (;;) {
            if (!next_piece(s, line))
                fail("premature pubkeyring EOF");
            if (line.starts_with(end_line))
                break;
            // Text beyond 1023 characters is dropped, as a bounded append would.
            size_t take = std::min(line.size(), sizeof b64 - 1 - b64_length);
            std::memcpy(b64 + b64_length, line.data(), take);
            b64_length += take;
        }
        ptrdiff_t n = b64_decode(std::string_view(b64, b64_length), bytes_of(entry.key));
        if (n != static_cast<ptrdiff_t>(sizeof entry.key))
            fail("invalid keyring b64 encoding");
        if (entries.count >= keyring_limit)
            fail("too many keys");
        ++entries.count;
    }

    keyring.entries = entries.data;
    keyring.count = entries.count;
    entries.data = nullptr;  // kept until the process ends
}

void find_public_key(const char* path, const char* ident, pubkey& out)
{
    if (path) {
        // The file's own identity is read and dropped: a key named with -p is
        // used whoever it claims to belong to.
        // The record is decoded aside, so a failed read leaves `out` as it was.
        char scratch[64];
        pubkey key;
        read_armored_block(path, bytes_of(key), scratch);
        out = key;
        return;
    }
    if (!ident)
        ident = "";
    if (!keyring.loaded)
        load_keyring(ident);
    for (int32_t i = 0; i < keyring.count; ++i) {
        if (std::strcmp(keyring.entries[i].ident, ident) == 0) {
            out = keyring.entries[i].key;
            return;
        }
    }
    // The identity sought may come from a signature or message made by
    // somebody else, so it is echoed in printable form.
    fail("unable to find a pubkey for %s", printable(ident).c_str());
}

namespace detail {

void reset_keyring()
{
    std::free(keyring.entries);
    keyring = keyring_state{};
}

}  // namespace detail

}  // namespace kivo
