#pragma once
// Open and reveal on the desktop: the default application through xdg-open (Qt's desktop
// services where xdg-open is missing), and the file manager's
// org.freedesktop.FileManager1.ShowItems on the session bus.

#include <QString>

#include <filesystem>

namespace zarvo {

struct FileManager {
    static void open(const std::filesystem::path& item);
    // Asks the file manager to show the item selected in its folder; returns at once.
    static void reveal(const std::filesystem::path& item);
};

}  // namespace zarvo
