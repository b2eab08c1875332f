#include "keys/keyring.hpp"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "base/failure.hpp"
#include "base/growing_region.hpp"
#include "base/text.hpp"
#include "host/files.hpp"
#include "host/run_files.hpp"
#include "keys/armor.hpp"
#include "keys/line_reader.hpp"

namespace kivo {

namespace {

// The block's marker lines. A line ends as in a key file, in a line feed or
// a carriage return and a line feed, so that key files saved either way can
// be joined into a keyring; and the END line may end the file without its
// line feed, as the last key file appended with `cat` may. A blank line is
// skipped with either line end.
constexpr std::string_view begin_line = "-----BEGIN KIVO PUBLIC KEY-----\n";
constexpr std::string_view end_line = "-----END KIVO PUBLIC KEY-----\n";
static_assert(begin_line.size() == 32 && end_line.size() == 30);

// The capacity that holds the block after the last one allowed: 4 doubled
// 18 times. No array grows past it, since that block is refused.
constexpr int32_t largest_capacity = 4 << 18;
static_assert(largest_capacity > keyring_limit && largest_capacity / 2 <= keyring_limit);
// The least a block can take in the file: its BEGIN line, "ident:", one
// character and a line end, the 104 characters of a record, and its END line.
// The line end after the record, not counted, makes up for the line feed
// that the END line at the end of the file may lack.
constexpr size_t smallest_block = 32 + 8 + 104 + 30;

// The entries being loaded. They become the keyring only once the whole
// file has been read, so a failed load never leaves half a keyring behind.
// The capacity doubles from 4, which keeps loading linear in the number of
// keys.
struct entry_array {
    growing_region region;
    int32_t count = 0;
    int32_t capacity = 0;

    keyring_entry* data() const { return static_cast<keyring_entry*>(region.data()); }

    // Room for one more entry; `expected` is the most entries the keyring
    // can hold, judged by its size.
    keyring_entry& next(int32_t expected)
    {
        if (count == capacity) {
            capacity = capacity == 0 ? 4 : 2 * capacity;
            region.grow(static_cast<size_t>(capacity) * sizeof(keyring_entry),
                        static_cast<size_t>(count) * sizeof(keyring_entry),
                        static_cast<size_t>(expected) * sizeof(keyring_entry), "realloc keyring");
        }
        region.prepare(static_cast<size_t>(count + 1) * sizeof(keyring_entry));
        return data()[count];
    }
};

struct keyring_state {
    bool loaded = false;
    entry_array entries;
};

// The keyring of this run, kept until the process ends.
keyring_state keyring;

}  // namespace

int32_t load_keyring(const char* ident)
{
    keyring.loaded = true;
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
    line_reader lines(std::move(owned), path.c_str());
    int32_t expected = largest_capacity;
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) / smallest_block < largest_capacity)
        expected = static_cast<int32_t>(st.st_size / smallest_block + 1);

    entry_array entries;
    int32_t match = -1;
    std::string_view line;
    for (;;) {
        if (!lines.take_line(begin_line)) {
            if (!lines.next_piece(line))
                break;
            if (line.empty() || line[0] == '\n' || line == "\r\n")
                continue;
            fail(KIVO_E_FORMAT, "invalid keyring line: %s", echo_line(line).c_str());
        }
        keyring_entry& entry = entries.next(expected);
        if (!lines.next_piece(line))
            fail(KIVO_E_FORMAT, "premature pubkeyring EOF");
        // The piece is one line, so the identity is taken from it alone,
        // and its base64 body follows in the lines up to the END line.
        read_ident_line(line, entry.ident);
        // The first entry for the identity sought is noted while its name is
        // at hand, which spares a second walk over the whole array.
        if (match < 0 && std::strcmp(entry.ident.c_str(), ident) == 0)
            match = entries.count;

        char b64[1024];
        std::string_view text;
        if (!lines.read_lines_until(end_line, b64, text))
            fail(KIVO_E_FORMAT, "premature pubkeyring EOF");
        ptrdiff_t n = b64_decode(text, bytes_of(entry.key));
        if (n != static_cast<ptrdiff_t>(sizeof entry.key))
            fail(KIVO_E_FORMAT, "invalid keyring b64 encoding");
        if (entries.count >= keyring_limit)
            fail(KIVO_E_FORMAT, "too many keys");
        ++entries.count;
    }

    keyring.entries = std::move(entries);  // kept until the process ends
    return match;
}

void find_public_key(const char* path, const char* ident, pubkey& out)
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
    int32_t match = -1;
    if (!keyring.loaded) {
        match = load_keyring(ident);
    } else {
        const entry_array& entries = keyring.entries;
        for (int32_t i = 0; i < entries.count && match < 0; ++i)
            if (std::strcmp(entries.data()[i].ident.c_str(), ident) == 0)
                match = i;
    }
    // The identity sought may come from a signature or message made by
    // somebody else, so it is echoed in printable form.
    if (match < 0)
        fail(KIVO_E_NO_KEY, "unable to find a pubkey for %s", printable(ident).c_str());
    out = keyring.entries.data()[match].key;
}

namespace detail {

void reset_keyring()
{
    keyring.loaded = false;
    keyring.entries = entry_array{};
}

}  // namespace detail

}  // namespace kivo
