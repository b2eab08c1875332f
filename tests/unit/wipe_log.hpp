// A record of the buffers wiped while a `wipe_log` is alive.
//
// The unit test program carries its own sodium_memzero (wipe_log.cpp), which
// wipes as libsodium's does and, while a log is open, first notes the size and
// the leading bytes of every buffer it is given. A test can then tell whether a
// buffer holding some secret text was wiped on the way out of a failing call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kivo_test {

struct wiped_buffer {
    size_t size;
    std::string head;  // its first bytes (at most 256) just before the wipe
};

class wipe_log {
public:
    wipe_log();
    ~wipe_log();
    wipe_log(const wipe_log&) = delete;
    wipe_log& operator=(const wipe_log&) = delete;

    const std::vector<wiped_buffer>& buffers() const;
    // True when some buffer wiped so far began with `text`.
    bool wiped_starting_with(std::string_view text) const;
};

}  // namespace kivo_test
