// The base64 codec against the resolver's b64_pton and b64_ntop.
//
// The input is the text to decode. It is decoded with several capacities:
// ample room, exactly the decoded length, one byte less and one byte more,
// each time into a heap block of exactly that size, so that a write past the
// capacity is an out-of-bounds write. The resolver decodes with one spare
// byte, which it needs whenever the decoded length is not a multiple of 3;
// apart from that the two must agree on accepting, on the length and on the
// bytes, and nothing may be written past the bytes decoded. The input is
// also encoded as data and decoded back.

#include <netinet/in.h>
#include <resolv.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "fuzz_support.hpp"

using namespace kivo;

namespace {

constexpr uint8_t unwritten = 0xa5;

// Decodes with both codecs at this capacity and checks that they agree.
void decode_both(const std::string& text, size_t capacity)
{
    // Our buffer ends exactly at the capacity.
    std::unique_ptr<uint8_t[]> ours(new uint8_t[capacity ? capacity : 1]);
    std::memset(ours.get(), unwritten, capacity);
    ptrdiff_t got = b64_decode(std::string_view(text.data(), text.size()), std::span(ours.get(), capacity));

    std::vector<uint8_t> theirs(capacity + 1);
    int oracle = b64_pton(text.c_str(), theirs.data(), theirs.size());
    ptrdiff_t want = oracle < 0 || static_cast<size_t>(oracle) > capacity ? -1 : oracle;

    if (got != want) {
        std::fprintf(stderr, "capacity %zu: kivo %td, resolver %d\n", capacity, got, oracle);
        FUZZ_CHECK(got == want);
    }
    if (got >= 0) {
        FUZZ_CHECK(std::memcmp(ours.get(), theirs.data(), static_cast<size_t>(got)) == 0);
        for (size_t i = static_cast<size_t>(got); i < capacity; ++i)
            FUZZ_CHECK(ours[i] == unwritten);
    }
}

void round_trip(const uint8_t* data, size_t size)
{
    std::span<const uint8_t> in(data, size);
    std::string ours(b64_encoded_length(size) + 1, '\0');
    FUZZ_CHECK(b64_encode(in, ours) == static_cast<ptrdiff_t>(b64_encoded_length(size)));
    FUZZ_CHECK(b64_encode(in, std::span(ours.data(), ours.size() - 1)) == -1);

    std::string theirs(b64_encoded_length(size) + 1, '\0');
    int n = b64_ntop(data, size, theirs.data(), theirs.size());
    FUZZ_CHECK(n == static_cast<int>(b64_encoded_length(size)));
    FUZZ_CHECK(ours == theirs);

    // In lines, as the writers lay it out: the same characters, a "\n"
    // after every 76 and after the last line, decoding to the data again.
    std::string lines(b64_lines_length(size), '\0');
    FUZZ_CHECK(b64_encode_lines(in, lines) == static_cast<ptrdiff_t>(lines.size()));
    std::string joined;
    for (size_t i = 0; i < lines.size(); i += 77) {
        size_t line = std::min<size_t>(77, lines.size() - i);
        FUZZ_CHECK(lines[i + line - 1] == '\n');
        joined.append(lines, i, line - 1);
    }
    FUZZ_CHECK(joined == ours.substr(0, b64_encoded_length(size)));
    std::vector<uint8_t> back(size);
    FUZZ_CHECK(b64_decode(lines, back) == static_cast<ptrdiff_t>(size));
    FUZZ_CHECK(size == 0 || std::memcmp(back.data(), data, size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);

    size_t ample = b64_decoded_capacity(size) + 3;
    std::vector<uint8_t> scratch(ample + 1);
    int n = b64_pton(text.c_str(), scratch.data(), scratch.size());

    decode_both(text, ample);
    decode_both(text, 0);
    if (n > 0) {
        auto exact = static_cast<size_t>(n);
        decode_both(text, exact - 1);
        decode_both(text, exact);
        decode_both(text, exact + 1);
    }
    round_trip(data, size);
    return 0;
}
