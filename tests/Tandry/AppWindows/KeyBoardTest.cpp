// The recovery key on the desktop's clipboard, through Qt.

#include "QtWindowsTest.hpp"
#include "Tandry/App/Windows/WindowAdapters.hpp"
#include "tests/ZarvoCore/Privacy/ApprovalSupport.hpp"

#include <QGuiApplication>
#include <QMimeData>

#include <gtest/gtest.h>

namespace zarvo::testing {
namespace {

// Events are processed after each step so that the clipboard's changes arrive before they are
// read. The first key is cleared on quitting because it is still there.
TEST(QtKeyBoardTest, TheKeyIsMarkedSecretAndOnlyOurCopyIsCleared) {
    qtApp();
    QClipboard* clipboard = QGuiApplication::clipboard();
    QtKeyBoard board(clipboard);
    ManualExecutor executor;
    auto keys = KeyClipboard::make(executor, board);

    keys->copy("KEY-1");
    QCoreApplication::processEvents();
    const QMimeData* data = clipboard->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->text(), "KEY-1");
    EXPECT_EQ(data->data(QtKeyBoard::secretHint), "secret");
    keys->quitting();
    QCoreApplication::processEvents();
    EXPECT_FALSE(board.text().has_value());

    keys->copy("KEY-2");
    QCoreApplication::processEvents();
    // This replaces KEY-2, so neither quitting nor the end of the hold time may clear the
    // clipboard now. Advancing the executor gives a clearing timer left over from the copy its
    // chance to do harm.
    clipboard->setText("the user's own text");
    QCoreApplication::processEvents();
    keys->quitting();
    executor.advance(KeyClipboard::holdTime);
    QCoreApplication::processEvents();
    EXPECT_EQ(clipboard->text(), "the user's own text");
    EXPECT_FALSE(clipboard->mimeData()->hasFormat(QtKeyBoard::secretHint));
}

}  // namespace
}  // namespace zarvo::testing
