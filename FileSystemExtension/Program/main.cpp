#include "FileSystemExtension/ZarvoFSExtension.hpp"
#include "ZarvoCore/Foundation/Executor.hpp"

#include <malloc.h>

int main(int argc, char** argv) {
    // One heap for all the drive's threads: with a heap per thread (or four, or two) an idle drive
    // kept what each of them held at its busiest moment, pages the idle trim can't give back
    // while a few small records still sit in them (over 100,000 items: 75 MiB resident at rest
    // with one, 82 MiB with two, 101 MiB with four). Cold reads through the mount kept their speed.
    mallopt(M_ARENA_MAX, 1);
    // Read buffers (1 MiB pieces and replies) come back from the heap already mapped. Left to
    // itself, the allocator maps the first ones apart and hands the heap's top back as soon as it is
    // free, so a stream kept faulting fresh pages in: a cold read ran about a quarter slower. The
    // idle trim still gives the pages back once the drive is quiet.
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    zarvo::ZarvoFSExtension extension;
    const int status = extension.main(std::vector<std::string>(argv + 1, argv + argc));
    // The volume has stopped its own lanes; what is left (preview jobs) is cancelled and joined.
    zarvo::Executor::process().stop();
    return status;
}
