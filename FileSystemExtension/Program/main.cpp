#include "FileSystemExtension/ZarvoFSExtension.hpp"

#include <malloc.h>

int main(int argc, char** argv) {
    // Each of the drive's many threads would otherwise get a heap of its own, and an idle drive
    // would keep what every one of them held at its busiest moment.
    mallopt(M_ARENA_MAX, 4);
    zarvo::ZarvoFSExtension extension;
    return extension.main(std::vector<std::string>(argv + 1, argv + argc));
}
