#pragma once
// The printable recovery-key page: black on white whatever the desktop's theme, on one page.

#include <QByteArray>
#include <QIODevice>
#include <QPagedPaintDevice>
#include <QString>

namespace zarvo {

// Draws the page (title, key, today's date, closing line) onto `device`.
void drawKeyPage(QPagedPaintDevice& device, const QString& key);
// The page as a one-page PDF, made in memory.
QByteArray keyPagePdf(const QString& key);
// Writes a made page to `path`, synced, readable by the user only and in place only when whole;
// false when it could not be written. Safe off the main thread.
[[nodiscard]] bool writeKeyPageFile(const QString& path, const QByteArray& pdf);
// Writes the page as a one-page PDF into an open device (a file handed to the print portal).
void writeKeyPagePdf(QIODevice& device, const QString& key);

inline constexpr const char* keyPageNotSavedText =
    "The PDF couldn’t be saved there. Choose another folder, or copy the key instead.";

}  // namespace zarvo
