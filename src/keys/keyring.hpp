// A keyring: public key blocks one after the other, each filed under the
// identity on its "ident:" line, parsed whole into memory of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/growing_region.hpp"
#include "base/identity.hpp"
#include "keys/line_reader.hpp"
#include "keys/records.hpp"

namespace kivo {

// One key of the keyring as held in memory: 140 bytes.
struct keyring_entry {
    identity ident;
    pubkey key;
};
static_assert(sizeof(keyring_entry) == 140 && offsetof(keyring_entry, key) == 64);

// Reads a public key file's text (the rules of parse_armored_block) into
// `out`: its identity and its record. `out` is set only when the whole text
// reads.
void parse_public_key(std::span<const uint8_t> text, const char* name, keyring_entry& out);

// At most this many keys are loaded; one more block is refused.
constexpr int32_t keyring_limit = 1'000'001;

class keyring {
public:
    // A keyring of no entries.
    keyring() = default;

    // Parses the whole of `text`; `name` names it for the reports that name
    // their input. A zero byte ends the line it is on, and nothing past the
    // span is read.
    keyring(std::span<const uint8_t> text, const char* name);

    // Parses what `source` gives, up to its end: for a keyring read as it
    // comes, so that it never stands whole in memory. `size` is its length
    // when known (unknown_size: not known), which sizes the entries' memory
    // at once.
    // The first entry of `sought` is noted on the way (find then returns it
    // without a walk over every entry).
    keyring(byte_source source, uint64_t size, const char* name, std::string_view sought);
    static constexpr uint64_t unknown_size = UINT64_MAX;

    keyring(keyring&&) noexcept = default;
    keyring& operator=(keyring&&) noexcept = default;
    keyring(const keyring&) = delete;
    keyring& operator=(const keyring&) = delete;

    // The first entry whose identity is `ident`, compared exactly; nullptr
    // when there is none.
    const keyring_entry* find(std::string_view ident) const;

    // find, failing with "unable to find a pubkey for IDENT" (the identity
    // echoed printable: it may come from somebody else's file).
    const keyring_entry& require(std::string_view ident) const;

    size_t size() const { return count_; }
    const keyring_entry* begin() const { return entries(); }
    const keyring_entry* end() const { return entries() + count_; }

private:
    const keyring_entry* entries() const { return static_cast<const keyring_entry*>(region_.data()); }
    void parse(byte_source source, uint64_t size, std::string_view sought);

    growing_region region_;
    size_t count_ = 0;
    std::string sought_;  // noted while parsing, when sought_noted_
    bool sought_noted_ = false;
    int32_t match_ = -1;  // the first entry of sought_, or -1
};

}  // namespace kivo
