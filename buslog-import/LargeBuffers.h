#pragma once

#include <cstddef>
#include <vector>

namespace karv::canlog {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes)
// with huge pages. A large log's frame and message lists are filled once,
// front to back: with small pages every 4 KiB of them costs a page fault and
// a TLB entry, which outweighs the parsing itself. Only a hint: failures (no
// transparent huge pages here) change nothing.
void adviseHugePages(const void* data, size_t bytes);

// `reserve`, then the hint for the reserved storage of a large list.
template <class T>
void reserveLarge(std::vector<T>& list, size_t count) {
    list.reserve(count);
    adviseHugePages(list.data(), list.capacity() * sizeof(T));
}

}  // namespace karv::canlog
