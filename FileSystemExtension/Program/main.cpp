#include "FileSystemExtension/ZarvoFSExtension.hpp"

#include <malloc.h>

int main(int argc, char** argv) {
    // Each of the drive's many threads would otherwise get a heap of its own, and an idle drive
    // would keep what every one of them held at its busiest moment.
    mallopt(M_ARENA_MAX, 4);
    // Transfer buffers and answers of a quarter megabyte and more get mappings of their own, given
    // back whole when freed: left to itself the allocator raises this bar after the first big
    // free, and those buffers then fragment the heaps for the life of the drive.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    zarvo::ZarvoFSExtension extension;
    return extension.main(std::vector<std::string>(argv + 1, argv + argc));
}
