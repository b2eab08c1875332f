// Small secrets in locked memory: kept out of core dumps and swap, aligned,
// wiped on every way out of their scope.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "base/locked.hpp"
#include "keys/records.hpp"
#include "wipe_log.hpp"

using namespace kivo;
using namespace kivo_test;

namespace {

// The flags of the mapping that holds `address`, from /proc/self/smaps
// ("lo": locked, "dd": left out of core dumps).
std::string mapping_flags(const void* address)
{
    auto at = reinterpret_cast<uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        uintptr_t begin, end;
        char dash;
        std::istringstream fields(line);
        if (fields >> std::hex >> begin >> dash >> end && dash == '-')
            inside = begin <= at && at < end;
        else if (inside && line.starts_with("VmFlags:"))
            return line + " ";
    }
    return "(no mapping)";
}

// AddressSanitizer turns mlock into a no-op; elsewhere a page can be locked
// by a privileged process or within the locked-memory limit.
bool may_lock_a_page()
{
#if defined(__SANITIZE_ADDRESS__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return false;
#endif
#endif
    struct rlimit limit;
    return ::geteuid() == 0 ||
           (::getrlimit(RLIMIT_MEMLOCK, &limit) == 0 && limit.rlim_cur >= 4 * static_cast<rlim_t>(::getpagesize()));
}

}  // namespace

TEST(Locked, SecretsAreLockedAndLeftOutOfCoreDumps)
{
    locked<seckey> key;
    locked<std::array<char, 1024>> passphrase;
    for (const void* p : {static_cast<const void*>(&key.get()), static_cast<const void*>(passphrase->data())}) {
        std::string flags = mapping_flags(p);
        EXPECT_NE(flags.find(" dd "), std::string::npos) << flags;
        if (may_lock_a_page()) {
            EXPECT_NE(flags.find(" lo "), std::string::npos) << flags;
        }
    }
    // Each in pages of its own, so that releasing one unlocks nothing else.
    EXPECT_NE(reinterpret_cast<uintptr_t>(&key.get()) / ::getpagesize(),
              reinterpret_cast<uintptr_t>(passphrase->data()) / ::getpagesize());
}

TEST(Locked, StartsZeroAndStaysAligned)
{
    locked<std::array<uint64_t, 3>> words;  // 24 bytes, not a multiple of 16
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&words.get()) % alignof(std::max_align_t), 0u);
    EXPECT_EQ(words.get(), (std::array<uint64_t, 3>{}));
    locked<seckey> key;
    EXPECT_EQ(std::memcmp(&key.get(), std::array<uint8_t, sizeof(seckey)>{}.data(), sizeof(seckey)), 0);
}

TEST(Locked, WipedOnTheWayOutAndByWipe)
{
    wipe_log log;
    try {
        locked<std::array<char, 64>> secret;
        std::strcpy(secret->data(), "thrown past");
        throw std::runtime_error("failure");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(log.wiped_starting_with("thrown past"));

    locked<std::array<char, 64>> early;
    std::strcpy(early->data(), "served early");
    early.wipe();
    EXPECT_TRUE(log.wiped_starting_with("served early"));
    EXPECT_EQ(early->front(), '\0');
}
