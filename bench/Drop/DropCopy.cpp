// The copy a drop makes: the app's plan (free names) and copy of the given items into a folder,
// as `AppModel::drop` runs them. Prints the seconds taken; fails when an item was not copied.
//
// Usage: bench_Drop TARGET_FOLDER SOURCE...

#include "ZarvoCore/Foundation/AddToZarvo/AddToZarvo.hpp"

#include <chrono>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_Drop TARGET_FOLDER SOURCE...\n");
        return 2;
    }
    std::vector<std::filesystem::path> sources(argv + 2, argv + argc);
    const auto start = std::chrono::steady_clock::now();
    const auto plan = zarvo::AddToZarvo::plan(sources, argv[1]);
    const auto result = zarvo::AddToZarvo::copy(plan);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.3f\n", took.count());
    for (const auto& name : result.failed)
        std::fprintf(stderr, "bench_Drop: %s was not copied\n", name.c_str());
    return result.failed.empty() ? 0 : 1;
}
