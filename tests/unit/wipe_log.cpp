/*
 * Wipes are appended to one shared vector while a file-wide pointer is set, and the queries read
 * that vector.
 */
#include "wipe_log.hpp"

#include <algorithm>
#include <string.h>

namespace {
std::vector<kivo_test::wiped_buffer>* open_log = nullptr;
}

// Takes the place of libsodium's, for every caller in this program.
extern "C" void sodium_memzero(void* const pnt, const size_t len)
{
    // Must precede the wipe; 300 bytes give size 300 and a 256-byte head.
    if (open_log && len > 0)
        open_log->push_back({len, std::string(static_cast<const char*>(pnt), std::min<size_t>(len, 256))});
    explicit_bzero(pnt, len);
}

namespace kivo_test {

namespace {
std::vector<wiped_buffer> entries;
}

wipe_log::wipe_log()
{
    // Logs share this vector, so a second live one would empty the first.
    entries.clear();
    open_log = &entries;
}

wipe_log::~wipe_log() { open_log = nullptr; }

const std::vector<wiped_buffer>& wipe_log::buffers() const { return entries; }

bool wipe_log::wiped_starting_with(std::string_view text) const
{
    // Empty text matches any entry, but with no entries the result is false.
    return std::any_of(entries.begin(), entries.end(),
                       [&](const wiped_buffer& b) { return std::string_view(b.head).starts_with(text); });
}

}  // namespace kivo_test
