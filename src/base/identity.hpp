// An identity as kivo's formats carry it: at most 63 bytes, kept
// zero-terminated in 64.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace kivo {

struct identity {
    static constexpr size_t max_length = 63;
    char text[max_length + 1] = {};

    const char* c_str() const { return text; }
    std::string_view view() const { return {text, std::strlen(text)}; }
    // Sets it to the first max_length bytes of `s` at most.
    void assign(std::string_view s)
    {
        size_t n = s.size() < max_length ? s.size() : max_length;
        std::memcpy(text, s.data(), n);
        text[n] = '\0';
    }
};
static_assert(sizeof(identity) == 64 && alignof(identity) == 1);

}  // namespace kivo
