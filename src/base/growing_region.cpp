#include "base/growing_region.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

#include "base/failure.hpp"
#include "base/heap_buffer.hpp"

namespace kivo {

namespace {

constexpr size_t huge_page = size_t{2} << 20;

size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

size_t page_size() { return static_cast<size_t>(::sysconf(_SC_PAGESIZE)); }

}  // namespace

growing_region::~growing_region()
{
    if (mapping_)
        ::munmap(mapping_, mapping_size_);
    else
        std::free(data_);
}

void growing_region::swap(growing_region& other) noexcept
{
    std::swap(data_, other.data_);
    std::swap(prefaulted_, other.prefaulted_);
    std::swap(mapping_, other.mapping_);
    std::swap(mapping_size_, other.mapping_size_);
    std::swap(reserved_, other.reserved_);
    std::swap(writable_, other.writable_);
}

void growing_region::move_to_reservation(size_t size, size_t used, const char* what)
{
    size_t mapped = round_up(size, huge_page) + huge_page;
    void* mapping = ::mmap(nullptr, mapped, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED)
        fail_sys(KIVO_E_NOMEM, "%s", what);
    growing_region moved;
    moved.mapping_ = mapping;
    moved.mapping_size_ = mapped;
    moved.data_ = reinterpret_cast<void*>(round_up(reinterpret_cast<uintptr_t>(mapping), huge_page));
    moved.reserved_ = size;
    advise_huge_pages(moved.data_, mapped - huge_page);
    moved.writable_ = round_up(used, page_size());
    if (::mprotect(moved.data_, moved.writable_, PROT_READ | PROT_WRITE) != 0)
        fail_sys(KIVO_E_NOMEM, "%s", what);
    if (used)
        std::memcpy(moved.data_, data_, used);
    moved.prefaulted_ = used;
    *this = std::move(moved);
}

void growing_region::grow(size_t size, size_t used, size_t expected, const char* what)
{
    if (!mapping_ && size <= huge_page) {
        void* grown = std::realloc(data_, size);
        if (!grown)
            fail_sys(KIVO_E_NOMEM, "%s", what);
        data_ = grown;
        return;
    }
    // An array that grew past what was expected needs a larger reservation.
    if (!mapping_ || size > reserved_)
        move_to_reservation(std::max(size, expected), used, what);
    size_t writable = round_up(size, page_size());
    if (::mprotect(static_cast<char*>(data_) + writable_, writable - writable_, PROT_READ | PROT_WRITE) != 0)
        fail_sys(KIVO_E_NOMEM, "%s", what);
    writable_ = writable;
}

// A large array written at a steady pace into fresh memory: asking for the
// next 2 MiB of pages in one call costs far less than taking a fault on
// every page where 2 MiB pages are not to be had. Only a hint; where it is
// not understood, the pages come one fault at a time.
void growing_region::prepare(size_t used)
{
    if (!mapping_ || used <= prefaulted_)
        return;
    auto page = static_cast<uintptr_t>(page_size());
    auto base = reinterpret_cast<uintptr_t>(data_);
    uintptr_t from = (base + used - 1) & ~(page - 1);
    uintptr_t to = base + std::min(used + huge_page, writable_);
#ifdef MADV_POPULATE_WRITE
    if (to > from)
        ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#endif
    // Whether or not the hint was taken, it is not given again for these pages.
    prefaulted_ = std::max(used, static_cast<size_t>(to - base));
}

}  // namespace kivo
