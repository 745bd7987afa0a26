#include "Tandry/App/Search/FileManager.hpp"

#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QObject>
#include <QStringList>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;

// Stands in for the desktop's file manager on the session bus.
class StandInFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

  public:
    QStringList shown;
    QString startupId;

  public Q_SLOTS:
    void ShowItems(const QStringList& uris, const QString& startup) {
        shown << uris;
        startupId = startup;
    }
};

bool eventually(const std::function<bool()>& check) {
    QDeadlineTimer deadline(30000);
    while (!check()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

TEST(FileManagerTest, RevealAsksTheFileManagerOverDBusAndOpenRunsXdgOpen) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no session bus (run under dbus-run-session)";
    // An xdg-open of the test's own, first on the path, that writes down what it was asked.
    const fs::path folder = fs::temp_directory_path() / ("file-manager-test-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const fs::path asked = folder / "asked";
    {
        std::ofstream script(folder / "xdg-open");
        // printf repeats its format for each argument, so each one gets a line. The rename from
        // .part comes last, so a test waiting for the file to exist can't read it half written.
        script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << asked.string() << ".part' && mv '"
               << asked.string() << ".part' '" << asked.string() << "'\n";
    }
    fs::permissions(folder / "xdg-open", fs::perms::owner_all);
    ::setenv("PATH", (folder.string() + ":" + std::getenv("PATH")).c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("DESKTOP_SESSION");

    int argc = 1;
    char name[] = "tests_SearchPanel";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);

    StandInFileManager standIn;
    auto bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "stand-in");
    // Fails when the name already has an owner on this bus, such as a running file manager.
    ASSERT_TRUE(bus.registerService("org.freedesktop.FileManager1"));
    ASSERT_TRUE(
        bus.registerObject("/org/freedesktop/FileManager1", &standIn, QDBusConnection::ExportAllSlots));

    const fs::path item = "/media/Tandry/Work 2024/Q3 report (final).pdf";
    zarvo::FileManager::reveal(item);
    ASSERT_TRUE(eventually([&] { return !standIn.shown.isEmpty(); }));
    EXPECT_EQ(standIn.shown, QStringList{"file:///media/Tandry/Work%202024/Q3%20report%20(final).pdf"});

    zarvo::FileManager::open(item);
    ASSERT_TRUE(eventually([&] { return fs::exists(asked); }));
    std::ifstream in(asked);
    std::string line;
    std::getline(in, line);
    // One argument naming the item on the drive, whichever form the desktop services chose.
    EXPECT_TRUE(line == "file:///media/Tandry/Work%202024/Q3%20report%20(final).pdf" || line == item.string())
        << line;
    EXPECT_FALSE(std::getline(in, line)) << "more than one argument";
    fs::remove_all(folder);
}

}  // namespace

#include "FileManagerTest.moc"
