// The keyring parser, through kivo_keyring_parse on memory and as the
// command reads its file (as it comes, noting the entry sought), against a
// plain model of the keyring format written here: lines read as through a
// 1024-byte line buffer, a BEGIN line, an ident line, base64 lines joined up
// to 1023 characters, an END line, and the resolver's b64_pton to decode. A
// marker line or a blank line ends in LF or CR LF, and an END line also at
// the end of the file, after a CR or not. All must fail with the same
// report, or load keyrings in which every identity finds the same key.
//
// The loader reads its text through a 256 KiB buffer of its own. An input whose first
// byte has its top bit set (no keyring text starts so) is put behind a
// prefix of valid blocks and blank lines that ends up to 2 KiB before the
// buffer's end, so that the fuzzed text straddles a refill: the low seven
// bits of that byte choose where.

#include <netinet/in.h>
#include <resolv.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kivo.h"
#include "base/failure.hpp"
#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "keys/keyring.hpp"
#include "keys/records.hpp"

using namespace kivo;
using kivo_fuzz::succeeds;

namespace {

constexpr std::string_view begin_marker = "-----BEGIN KIVO PUBLIC KEY-----";
constexpr std::string_view end_marker = "-----END KIVO PUBLIC KEY-----";
constexpr std::string_view begin_line = "-----BEGIN KIVO PUBLIC KEY-----\n";
constexpr std::string_view end_line = "-----END KIVO PUBLIC KEY-----\n";
constexpr size_t read_buffer = size_t{256} << 10;

struct model_entry {
    std::string ident;
    pubkey key;
};

// The model's outcome: the entries, or the report it fails with.
struct model_result {
    std::vector<model_entry> entries;
    std::optional<std::string> failure;
};

// A valid block for the prefix, as key generation writes it.
const std::string& filler_block()
{
    static const std::string block = std::string(begin_line) + "ident:filler\n" +
                                     "RWRDUwECAwQFBgcIEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8\n" +
                                     "PT4/QEFCQ0RFRkdISUpLTE1OTw==\n" + std::string(end_line);
    return block;
}

// The filler's entry, as the model holds it.
const model_entry& filler_entry()
{
    static const model_entry entry = [] {
        model_entry e{"filler", {}};
        std::string_view block = filler_block();
        size_t start = begin_line.size() + std::string_view("ident:filler\n").size();
        std::string b64(block.substr(start, block.size() - start - end_line.size()));
        uint8_t decoded[sizeof(pubkey) + 1];
        if (b64_pton(b64.c_str(), decoded, sizeof decoded) != static_cast<int>(sizeof(pubkey)))
            std::abort();
        std::memcpy(&e.key, decoded, sizeof e.key);
        return e;
    }();
    return entry;
}

// Blocks of the filler, then blank lines, `length` bytes in all; returns
// the number of blocks. The model starts after it: the prefix is valid and
// ends at a line boundary.
size_t append_prefix(std::string& file, size_t length)
{
    size_t blocks = length / filler_block().size();
    file.reserve(length + 4096);
    for (size_t i = 0; i < blocks; ++i)
        file += filler_block();
    file.append(length - file.size(), '\n');
    return blocks;
}

// The next line as the C library's line reader gives it with a 1024-byte
// buffer: at most 1023 bytes, up to and including a line end.
bool next_line(std::string_view file, size_t& pos, std::string_view& line)
{
    if (pos >= file.size())
        return false;
    size_t n = 0;
    while (pos + n < file.size() && n < 1023) {
        char c = file[pos + n++];
        if (c == '\n')
            break;
    }
    line = file.substr(pos, n);
    pos += n;
    return true;
}

// The line as a C string: up to its first zero byte.
std::string_view c_text(std::string_view line) { return line.substr(0, line.find('\0')); }

// Whether the whole line `raw` is `marker` and its line end; `last` when
// it is the last line of the file, which an END line may end unterminated.
bool is_marker(std::string_view raw, std::string_view marker, bool may_end_file, bool last)
{
    std::string_view end = raw.substr(0, marker.size()) == marker ? raw.substr(marker.size()) : "?";
    return end == "\n" || end == "\r\n" || (may_end_file && last && (end.empty() || end == "\r"));
}

// Loads `file` from `pos` on, after `prefix_keys` blocks of the filler.
model_result model_load(std::string_view file, size_t pos, size_t prefix_keys)
{
    model_result r;
    r.entries.assign(prefix_keys, filler_entry());
    auto fail_with = [&](std::string message) {
        r.failure = std::move(message);
        return r;
    };
    std::string_view raw;
    while (next_line(file, pos, raw)) {
        std::string_view line = c_text(raw);
        if (line.empty() || line[0] == '\n' || raw == "\r\n")
            continue;
        if (!is_marker(raw, begin_marker, false, pos == file.size()))
            return fail_with("invalid keyring line: " + echo_line(line));

        if (!next_line(file, pos, raw))
            return fail_with("premature pubkeyring EOF");
        line = c_text(raw);
        identity ident;
        if (!scan_ident(line, ident))
            return fail_with("no ident found: " + echo_line(line));
        if (line.find('\n', 1) == std::string_view::npos)
            return fail_with("invalid header");

        std::string b64;
        for (;;) {
            if (!next_line(file, pos, raw))
                return fail_with("premature pubkeyring EOF");
            if (is_marker(raw, end_marker, true, pos == file.size()))
                break;
            line = c_text(raw);
            b64.append(line.substr(0, 1023 - b64.size()));
        }
        // One spare byte, which the resolver needs for a length that is not
        // a multiple of 3; a 77th byte is one too many.
        model_entry e{ident.c_str(), {}};
        uint8_t decoded[sizeof(pubkey) + 1];
        if (b64_pton(b64.c_str(), decoded, sizeof decoded) != static_cast<int>(sizeof(pubkey)))
            return fail_with("invalid keyring b64 encoding");
        std::memcpy(&e.key, decoded, sizeof e.key);
        r.entries.push_back(e);
    }
    return r;
}

void compare(std::string_view file, size_t prefix_length, size_t prefix_keys)
{
    const char* sought = "alice";
    model_result want = model_load(file, prefix_length, prefix_keys);
    const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());

    // The C call, on the text in memory; and the keyring read as it comes,
    // as the command reads its file, noting the entry sought on the way.
    kivo_keyring* ring = nullptr;
    kivo_error err = {};
    kivo_status status = kivo_keyring_parse(bytes, file.size(), "pubkeyring", &ring, &err);
    bool loaded = status == KIVO_OK;
    FUZZ_CHECK(loaded == (ring != nullptr));
    std::optional<keyring> read;
    failure caught;
    memory_source source(std::span(bytes, file.size()));
    bool read_too = succeeds([&] { read.emplace(source.source(), file.size(), "pubkeyring", sought); }, &caught);
    FUZZ_CHECK(read_too == loaded);

    if (want.failure) {
        if (loaded || status != KIVO_E_FORMAT || !err.message || err.message != *want.failure ||
            caught.form != failure_form::plain || caught.message != *want.failure) {
            std::fprintf(stderr, "model: \"%s\"; loader: %s \"%s\"\n", want.failure->c_str(),
                         loaded ? "loaded" : "failed", loaded || !err.message ? "" : err.message);
            FUZZ_CHECK(!"the loader and the model disagree");
        }
        kivo_error_clear(&err);
        return;
    }
    if (!loaded) {
        std::fprintf(stderr, "model: loaded %zu keys; loader: \"%s\"\n", want.entries.size(),
                     err.message ? err.message : "");
        FUZZ_CHECK(!"the loader and the model disagree");
    }

    // Every identity finds its first entry; one that is absent finds none.
    std::map<std::string, size_t> first;
    for (size_t i = 0; i < want.entries.size(); ++i)
        first.emplace(want.entries[i].ident, i);
    FUZZ_CHECK(kivo_keyring_count(ring) == want.entries.size() && read->size() == want.entries.size());
    auto found = first.find(sought);
    FUZZ_CHECK(read->find(sought) == (found == first.end() ? nullptr : read->begin() + found->second));
    size_t looked = 0;
    for (const auto& entry : first) {
        if (++looked > 16)
            break;
        const model_entry& model = want.entries[entry.second];
        const kivo_pubkey* pk = kivo_keyring_find(ring, entry.first.c_str());
        FUZZ_CHECK(pk != nullptr && std::strcmp(kivo_pubkey_ident(pk), model.ident.c_str()) == 0);
        uint8_t fp[8];
        kivo_pubkey_fingerprint(pk, fp);
        FUZZ_CHECK(std::memcmp(fp, model.key.fingerprint.data(), sizeof fp) == 0);
        const keyring_entry* e = read->find(entry.first);
        FUZZ_CHECK(e == read->begin() + entry.second);
        FUZZ_CHECK(std::memcmp(&e->key, &model.key, sizeof e->key) == 0);
    }
    if (!first.contains("nobody"))
        FUZZ_CHECK(kivo_keyring_find(ring, "nobody") == nullptr && read->find("nobody") == nullptr);
    kivo_keyring_free(ring);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    kivo_fuzz::init_sodium();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string file;
    size_t prefix_keys = 0;
    if (size > 0 && (data[0] & 0x80)) {
        size_t before_end = 1 + (data[0] & 0x7f) * 16;
        prefix_keys = append_prefix(file, read_buffer - before_end);
        ++data;
        --size;
    }
    size_t prefix_length = file.size();
    file.append(reinterpret_cast<const char*>(data), size);
    compare(file, prefix_length, prefix_keys);
    return 0;
}
