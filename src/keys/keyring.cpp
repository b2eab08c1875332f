#include "keys/keyring.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <sys/mman.h>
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
constexpr size_t read_size = size_t{256} << 10;
constexpr size_t margin = 16;  // zero bytes kept after the data, for whole-vector reads
constexpr size_t none = SIZE_MAX;

struct line_stream {
    unique_fd fd;
    const char* path;
    char* buffer;  // read_size bytes, then the margin
    size_t pos = 0;
    size_t end = 0;
    size_t keep = none;  // data from here on survives a refill, though before pos
    bool at_eof = false;
};

// The offset of the first line end or zero byte in p[0, limit), or limit.
// Lines are short, so 16 bytes at a time inline beats a library call per
// line; the last vector may reach up to 15 bytes past the limit, into the
// stream's margin.
size_t find_line_stop(const char* p, size_t limit)
{
    using bytes16 = char __attribute__((vector_size(16)));
    const bytes16 line_ends = bytes16{} + '\n';
    const bytes16 zeros = bytes16{};
    for (size_t i = 0; i < limit; i += 16) {
        bytes16 v;
        std::memcpy(&v, p + i, sizeof v);
        bytes16 hits = (v == line_ends) | (v == zeros);  // 0xff in every such byte
        uint64_t half[2];
        std::memcpy(half, &hits, sizeof half);
        for (size_t h = 0; h < 2; ++h) {
            if (half[h]) {
                int skip = std::endian::native == std::endian::little ? std::countr_zero(half[h])
                                                                      : std::countl_zero(half[h]);
                return std::min(i + 8 * h + static_cast<size_t>(skip) / 8, limit);
            }
        }
    }
    return limit;
}

void refill(line_stream& s)
{
    size_t from = std::min(s.pos, s.keep);
    std::memmove(s.buffer, s.buffer + from, s.end - from);
    s.end -= from;
    s.pos -= from;
    if (s.keep != none)
        s.keep -= from;
    while (s.end - s.pos < piece_max && !s.at_eof) {
        ssize_t n = ::read(s.fd.get(), s.buffer + s.end, read_size - s.end);
        if (n == -1)
            fail_sys("read from %s", s.path);
        if (n == 0)
            s.at_eof = true;
        s.end += static_cast<size_t>(n);
    }
    std::memset(s.buffer + s.end, 0, margin);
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
    size_t stop = find_line_stop(p, available);
    size_t length = available;
    if (stop == available) {
        text = std::string_view(p, length);
    } else if (p[stop] == '\n') {
        length = stop + 1;  // the line end belongs to the piece
        text = std::string_view(p, length);
    } else {
        text = std::string_view(p, stop);  // a zero byte ends the text, not the piece
        if (const void* line_end = std::memchr(p + stop, '\n', available - stop))
            length = static_cast<size_t>(static_cast<const char*>(line_end) - p) + 1;
    }
    s.pos += length;
    return true;
}

// Takes the next piece when it is exactly `line` (a whole line, no zero byte
// in it), the common case of the BEGIN and END lines, without looking for
// its line end first.
bool take_line(line_stream& s, std::string_view line)
{
    if (s.end - s.pos < piece_max && !s.at_eof)
        refill(s);
    if (s.end - s.pos < line.size() || std::memcmp(s.buffer + s.pos, line.data(), line.size()) != 0)
        return false;
    s.pos += line.size();
    return true;
}

// Reads the lines of a block up to its END line and returns them joined,
// line ends included, cut at 1023 characters: what a bounded append of every
// line into `b64` makes. As long as the lines lie unbroken in the stream's
// buffer (no zero byte cuts one short, 1023 characters not yet passed), the
// join is that stretch of the buffer itself, kept across refills; otherwise
// they are copied into `b64`. The text holds until the next read.
std::string_view read_base64_lines(line_stream& s, char (&b64)[1024])
{
    size_t copied = 0;
    bool in_place = true;
    size_t run = 0;  // in place: the length of the join, from s.keep
    s.keep = none;
    std::string_view line;
    for (;;) {
        if (take_line(s, end_line))
            break;
        if (!next_piece(s, line))
            fail("premature pubkeyring EOF");
        auto offset = static_cast<size_t>(line.data() - s.buffer);
        size_t length = s.pos - offset;
        if (in_place) {
            if (s.keep == none)
                s.keep = offset;
            if (offset == s.keep + run && line.size() == length && run + length <= piece_max) {
                run += length;
                continue;
            }
            std::memcpy(b64, s.buffer + s.keep, run);
            copied = run;
            in_place = false;
            s.keep = none;
        }
        size_t take = std::min(line.size(), piece_max - copied);
        std::memcpy(b64 + copied, line.data(), take);
        copied += take;
    }
    if (!in_place)
        return std::string_view(b64, copied);
    std::string_view text(run ? s.buffer + s.keep : b64, run);
    s.keep = none;
    return text;
}

// The entries being loaded. They become the keyring only once the whole
// file has been read, so a failed load never leaves half a keyring behind.
//
// A small array lives on the heap. A large one moves to a reservation of
// address space of its own, aligned for 2 MiB pages: it then grows in
// place (no copy, no move), and a million entries take a hundred or so
// page faults instead of tens of thousands. Either way the capacity doubles
// from 4, and only what it covers is made writable.
struct entry_array {
    keyring_entry* data = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
    size_t prefaulted = 0;   // bytes from `data` known to be in memory
    void* mapping = nullptr; // the reservation, once the entries live there
    size_t mapping_size = 0;
    int32_t reserved = 0;    // entries the reservation can hold
    size_t writable = 0;     // bytes of it made writable, from `data`

    entry_array() = default;
    entry_array(entry_array&& other) noexcept { swap(other); }
    entry_array& operator=(entry_array&& other) noexcept
    {
        entry_array gone(std::move(*this));
        swap(other);
        return *this;
    }
    ~entry_array()
    {
        if (mapping)
            ::munmap(mapping, mapping_size);
        else
            std::free(data);
    }
    void swap(entry_array& other) noexcept
    {
        std::swap(data, other.data);
        std::swap(count, other.count);
        std::swap(capacity, other.capacity);
        std::swap(prefaulted, other.prefaulted);
        std::swap(mapping, other.mapping);
        std::swap(mapping_size, other.mapping_size);
        std::swap(reserved, other.reserved);
        std::swap(writable, other.writable);
    }
};

constexpr size_t huge_page = size_t{2} << 20;
// The capacity that holds the block after the last one allowed: 4 doubled
// 18 times. No array grows past it, since that block is refused.
constexpr int32_t largest_capacity = 4 << 18;
static_assert(largest_capacity > keyring_limit && largest_capacity / 2 <= keyring_limit);
// The least a block can take in the file: its BEGIN line, "ident:", one
// character and a line end, the 104 characters of a record, and its END line.
constexpr size_t smallest_block = 32 + 8 + 104 + 30;

size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

// Moves the entries into a new reservation for `entries` entries.
void move_to_reservation(entry_array& a, int32_t entries)
{
    size_t size = round_up(static_cast<size_t>(entries) * sizeof(keyring_entry), huge_page) + huge_page;
    void* mapping = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED)
        fail_sys("realloc keyring");
    entry_array moved;
    moved.mapping = mapping;
    moved.mapping_size = size;
    moved.data = reinterpret_cast<keyring_entry*>(round_up(reinterpret_cast<uintptr_t>(mapping), huge_page));
    moved.reserved = entries;
    moved.capacity = a.capacity;
    moved.count = a.count;
#ifdef MADV_HUGEPAGE
    ::madvise(moved.data, size - huge_page, MADV_HUGEPAGE);  // only a hint
#endif
    size_t used = static_cast<size_t>(a.count) * sizeof(keyring_entry);
    moved.writable = round_up(used, static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
    if (::mprotect(moved.data, moved.writable, PROT_READ | PROT_WRITE) != 0)
        fail_sys("realloc keyring");
    if (used)
        std::memcpy(moved.data, a.data, used);
    moved.prefaulted = used;
    a = std::move(moved);
}

// Geometric growth from 4 keeps loading linear in the number of keys.
// `expected` is the most entries the keyring can hold, judged by its size.
void grow(entry_array& a, int32_t expected)
{
    int32_t capacity = a.capacity == 0 ? 4 : 2 * a.capacity;
    size_t bytes = static_cast<size_t>(capacity) * sizeof(keyring_entry);
    if (!a.mapping && bytes <= huge_page) {
        void* grown = std::realloc(a.data, bytes);
        if (!grown)
            fail_sys("realloc keyring");
        a.data = static_cast<keyring_entry*>(grown);
        a.capacity = capacity;
        return;
    }
    // A keyring that grew while it was read may need a larger reservation.
    if (!a.mapping || capacity > a.reserved)
        move_to_reservation(a, std::min(largest_capacity, std::max(capacity, expected)));
    size_t writable = round_up(bytes, static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
    if (::mprotect(reinterpret_cast<char*>(a.data) + a.writable, writable - a.writable, PROT_READ | PROT_WRITE) != 0)
        fail_sys("realloc keyring");
    a.writable = writable;
    a.capacity = capacity;
}

// A large keyring writes its entries at a steady pace into fresh memory:
// asking for the next 2 MiB of pages in one call costs far less than taking
// a fault on every page where 2 MiB pages are not to be had. Only a hint;
// where it is not understood, the pages come one fault at a time.
void prefault_next(entry_array& a)
{
    size_t need = static_cast<size_t>(a.count + 1) * sizeof(keyring_entry);
    if (!a.mapping || need <= a.prefaulted)
        return;
    auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto base = reinterpret_cast<uintptr_t>(a.data);
    uintptr_t from = (base + need - 1) & ~(page - 1);
    uintptr_t to = base + std::min(need + huge_page, a.writable);
#ifdef MADV_POPULATE_WRITE
    if (to > from)
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#endif
    // Whether or not the hint was taken, it is not given again for these pages.
    a.prefaulted = std::max(need, static_cast<size_t>(to - base));
}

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
        fail("unable to find a pubkey for %s", printable(ident).c_str());
    line_stream s{unique_fd(fd), path.c_str(), nullptr};
    struct stat st;
    if (::fstat(fd, &st) != 0)
        st.st_mode = 0;  // nothing known of it: read it as it comes
    if (S_ISDIR(st.st_mode))
        fail("unable to find a pubkey for %s", printable(ident).c_str());  // holds no lines to read
    note_input(st, path.c_str(), input_role::key);
    std::unique_ptr<char[]> buffer(new char[read_size + margin]);
    s.buffer = buffer.get();
    int32_t expected = largest_capacity;
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) / smallest_block < largest_capacity)
        expected = static_cast<int32_t>(st.st_size / smallest_block + 1);

    entry_array entries;
    int32_t match = -1;
    std::string_view line;
    for (;;) {
        if (!take_line(s, begin_line)) {
            if (!next_piece(s, line))
                break;
            if (line.empty() || line[0] == '\n')
                continue;
            fail("invalid keyring line: %s", echo_line(line).c_str());
        }
        if (entries.count == entries.capacity)
            grow(entries, expected);
        prefault_next(entries);
        keyring_entry& entry = entries.data[entries.count];

        if (!next_piece(s, line))
            fail("premature pubkeyring EOF");
        if (!scan_ident(line, entry.ident))
            fail("no ident found: %s", echo_line(line).c_str());
        if (line.find('\n', 1) == std::string_view::npos)
            fail("invalid header");
        // The first entry for the identity sought is noted while its name is
        // at hand, which spares a second walk over the whole array.
        if (match < 0 && std::strcmp(entry.ident, ident) == 0)
            match = entries.count;

        char b64[1024];
        std::string_view text = read_base64_lines(s, b64);
        ptrdiff_t n = b64_decode(text, bytes_of(entry.key));
        if (n != static_cast<ptrdiff_t>(sizeof entry.key))
            fail("invalid keyring b64 encoding");
        if (entries.count >= keyring_limit)
            fail("too many keys");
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
        char scratch[64];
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
            if (std::strcmp(entries.data[i].ident, ident) == 0)
                match = i;
    }
    // The identity sought may come from a signature or message made by
    // somebody else, so it is echoed in printable form.
    if (match < 0)
        fail("unable to find a pubkey for %s", printable(ident).c_str());
    out = keyring.entries.data[match].key;
}

namespace detail {

void reset_keyring()
{
    keyring.loaded = false;
    keyring.entries = entry_array{};
}

}  // namespace detail

}  // namespace kivo
