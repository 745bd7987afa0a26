#include "FileSystemExtension/ZarvoFSExtension.hpp"

int main(int argc, char** argv) {
    zarvo::ZarvoFSExtension extension;
    return extension.main(std::vector<std::string>(argv + 1, argv + argc));
}
