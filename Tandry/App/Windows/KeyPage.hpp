#pragma once
// The printable recovery-key page: black on white whatever the desktop's theme, on one page.

#include <QIODevice>
#include <QPagedPaintDevice>
#include <QString>

namespace zarvo {

// Draws the page (title, key, today's date, closing line) onto `device`.
void drawKeyPage(QPagedPaintDevice& device, const QString& key);
// Writes the page as a one-page PDF; false when the file could not be written.
[[nodiscard]] bool writeKeyPagePdf(const QString& path, const QString& key);
// Writes the page as a one-page PDF into an open device (a file handed to the print portal).
void writeKeyPagePdf(QIODevice& device, const QString& key);

inline constexpr const char* keyPageNotSavedText =
    "The PDF couldn’t be saved there. Choose another folder, or copy the key instead.";

}  // namespace zarvo
