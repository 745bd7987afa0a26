// The Settings window's view over a real app model: the highlighted tab and the shown page agree
// whatever the account does meanwhile.

#include "AppModelSupport.hpp"
#include "QtWindowsTest.hpp"

#include "Tandry/App/Settings/SettingsWindow.hpp"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

// Qt Quick's text leaves fontconfig's caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

namespace zarvo::testing {
namespace {

class SettingsWindowTest : public ::testing::Test, protected SilentAppModel {
  protected:
    SettingsWindowTest() {
        qtApp();
        const auto home = std::filesystem::path(std::getenv("ZARVO_CONTAINER")).parent_path();
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        // Made after the test's own home is set: the window's settings file is found through it,
        // and another test's process must not share it.
        window = std::make_unique<SettingsWindow>(model, "1.0 (1)", [] {});
    }
    ~SettingsWindowTest() override {
        window.reset();
        executor.drain();
    }

    QQuickItem* find(const char* name) const { return window->window()->findChild<QQuickItem*>(name); }
    QString highlightedTab() const {
        auto* bar = find("tabs");
        if (!bar) return "(no tab bar)";
        auto* current = bar->property("currentItem").value<QQuickItem*>();
        return current ? current->property("text").toString() : QString();
    }
    QString shownPage() const {
        QString shown;
        for (const char* page : {"generalPage", "storagePage", "privacyPage", "accountPage"}) {
            auto* item = find(page);
            if (item && item->isVisible()) shown += QString(page).remove("Page");
        }
        return shown;
    }

    std::unique_ptr<SettingsWindow> window;
};

TEST_F(SettingsWindowTest, TheShownPageFollowsTheHighlightedTabWhenTheEncryptionTabGoes) {
    model->account.set(Account{"acct-1", "ada@example.com", 10, 100, 1, PrivateFiles::on, std::nullopt});
    window->setTab("privacy");
    window->show();
    ASSERT_NE(window->window(), nullptr);
    ASSERT_TRUE(settle([&] { return highlightedTab() == "Encryption" && shownPage() == "privacy"; }))
        << highlightedTab().toStdString() << " / " << shownPage().toStdString();

    // Signed out from the tray: the Encryption tab is gone, and so is its page.
    model->account.set(std::nullopt);
    EXPECT_TRUE(settle([&] { return highlightedTab() == "General" && shownPage() == "general"; }))
        << "highlighted " << highlightedTab().toStdString() << ", shown " << shownPage().toStdString();

    // Signed in again: the stored choice comes back on both.
    model->account.set(Account{"acct-1", "ada@example.com", 10, 100, 1, PrivateFiles::on, std::nullopt});
    EXPECT_TRUE(settle([&] { return highlightedTab() == "Encryption" && shownPage() == "privacy"; }))
        << "highlighted " << highlightedTab().toStdString() << ", shown " << shownPage().toStdString();
}

TEST_F(SettingsWindowTest, ArrowsMoveAlongTheTabsFromTheFocusedOne) {
    // Signed out: General, Storage, Account; Account is the selected one.
    window->setTab("account");
    window->show();
    ASSERT_NE(window->window(), nullptr);
    ASSERT_TRUE(settle([&] { return highlightedTab() == "Account" && window->window()->isExposed(); }));

    // Tab has taken the focus back to General, away from the selected tab.
    QQuickItem* general = nullptr;
    QMetaObject::invokeMethod(find("tabs"), "itemAt", Q_RETURN_ARG(QQuickItem*, general), Q_ARG(int, 0));
    ASSERT_NE(general, nullptr);
    general->forceActiveFocus(Qt::TabFocusReason);
    ASSERT_TRUE(settle([&] { return general->hasActiveFocus(); }));

    QKeyEvent right(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier);
    QCoreApplication::sendEvent(window->window(), &right);
    EXPECT_TRUE(settle([&] { return highlightedTab() == "Storage" && shownPage() == "storage"; }))
        << "highlighted " << highlightedTab().toStdString() << ", shown " << shownPage().toStdString();
}

}  // namespace
}  // namespace zarvo::testing
