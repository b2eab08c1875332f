#include "keys/keyring.hpp"

#include <cstring>
#include <string_view>
#include <utility>

#include "base/base64.hpp"
#include "base/bytes.hpp"
#include "base/failure.hpp"
#include "base/text.hpp"
#include "keys/armor.hpp"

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
// text has been read, so a failed parse never leaves half a keyring behind.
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

// True when `ident` is `wanted`, as strcmp finds it: no strlen of every
// entry's identity on the way.
inline bool same_ident(const identity& ident, std::string_view wanted)
{
    return wanted.size() <= identity::max_length &&
           (wanted.empty() || std::memcmp(ident.text, wanted.data(), wanted.size()) == 0) &&
           ident.text[wanted.size()] == '\0';
}

}  // namespace

void parse_public_key(std::span<const uint8_t> text, const char* name, keyring_entry& out)
{
    keyring_entry read;
    parse_armored_block(text, name, bytes_of(read.key), read.ident);
    out = read;
}

keyring::keyring(std::span<const uint8_t> text, const char* /*name: no report of the parse names it*/)
{
    memory_source bytes(text);
    parse(bytes.source(), text.size(), {});
}

keyring::keyring(byte_source source, uint64_t size, const char* /*name: the source's reports name it*/,
                 std::string_view sought)
    : sought_(sought), sought_noted_(true)
{
    parse(source, size, sought);
}

void keyring::parse(byte_source source, uint64_t size, std::string_view sought)
{
    line_reader lines(source);
    int32_t expected = largest_capacity;
    if (size != unknown_size && size / smallest_block < largest_capacity)
        expected = static_cast<int32_t>(size / smallest_block + 1);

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
        if (sought_noted_ && match < 0 && same_ident(entry.ident, sought))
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

    region_ = std::move(entries.region);
    count_ = static_cast<size_t>(entries.count);
    match_ = match;
}

const keyring_entry* keyring::find(std::string_view ident) const
{
    if (sought_noted_ && ident == sought_)
        return match_ < 0 ? nullptr : entries() + match_;
    for (const keyring_entry& entry : *this)
        if (same_ident(entry.ident, ident))
            return &entry;
    return nullptr;
}

const keyring_entry& keyring::require(std::string_view ident) const
{
    const keyring_entry* entry = find(ident);
    if (!entry)
        fail(KIVO_E_NO_KEY, "unable to find a pubkey for %s", printable(ident).c_str());
    return *entry;
}

}  // namespace kivo
