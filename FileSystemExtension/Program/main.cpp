#include "FileSystemExtension/ZarvoFSExtension.hpp"

#include <malloc.h>

int main(int argc, char** argv) {
    // One heap for all the drive's threads: with a heap per thread (or four, or two) an idle drive
    // kept what each of them held at its busiest moment, pages the idle trim can't give back
    // while a few small records still sit in them (over 100,000 items: 75 MiB resident at rest
    // with one, 82 MiB with two, 101 MiB with four). Cold reads through the mount kept their speed.
    mallopt(M_ARENA_MAX, 1);
    zarvo::ZarvoFSExtension extension;
    return extension.main(std::vector<std::string>(argv + 1, argv + argc));
}
