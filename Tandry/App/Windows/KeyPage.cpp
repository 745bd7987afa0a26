/*
 * Lays out the recovery key with one routine, drawKeyPage, for printers and PDFs alike. keyPagePdf
 * runs it on a memory buffer, and both writers work from such finished bytes, so drawing and disk
 * work can happen on different threads.
 */
#include "Tandry/App/Windows/KeyPage.hpp"

#include "Tandry/Windows/PrivacyTexts.hpp"

#include <QBuffer>
#include <QDate>
#include <QFontDatabase>
#include <QLocale>
#include <QPainter>
#include <QPdfWriter>
#include <QSaveFile>

namespace zarvo {

void drawKeyPage(QPagedPaintDevice& device, const QString& key) {
    // Size and margins come before the painter, since a change made while painting would not reach
    // the first page.
    device.setPageSize(QPageSize(QPageSize::A4));
    device.setPageMargins(QMarginsF(18, 18, 18, 18), QPageLayout::Millimeter);
    QPainter p(&device);
    const QRect page = p.viewport();
    p.fillRect(page, Qt::white);
    // Points to device pixels, so that sizes read as on screen whatever the resolution.
    const double unit = device.logicalDpiY() / 72.0;
    // At 300 dpi, 540 points are about 2250 pixels, but A4 less its margins is about 2055 wide, so
    // there the page's width wins.
    const int width = std::min(page.width(), static_cast<int>(540 * unit));
    int y = 0;
    auto block = [&](const QFont& font, const QColor& color, const QString& text) {
        p.setFont(font);
        p.setPen(color);
        QRect area(0, y, width, page.height() - y);
        QRect used = p.boundingRect(area, Qt::TextWordWrap, text);
        p.drawText(area, Qt::TextWordWrap, text);
        // Moves down by the wrapped height plus 18 points, so the order of the calls is the order
        // on the page.
        y += used.height() + static_cast<int>(18 * unit);
    };
    QFont title;
    title.setPointSizeF(22);
    title.setBold(true);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(15);
    QFont body;
    body.setPointSizeF(12);
    block(title, Qt::black, QString::fromUtf8(keyPageTitle));
    block(mono, Qt::black, key);
    block(body, QColor(0x55, 0x55, 0x55), QLocale().toString(QDate::currentDate(), QLocale::LongFormat));
    block(body, Qt::black, QString::fromUtf8(keyPageClosing));
}

QByteArray keyPagePdf(const QString& key) {
    QByteArray pdf;
    QBuffer buffer(&pdf);
    if (!buffer.open(QIODevice::WriteOnly)) return {};
    {
        QPdfWriter writer(&buffer);
        writer.setTitle(QString::fromUtf8(keyPageTitle));
        writer.setCreator("Tandry");
        writer.setResolution(300);
        drawKeyPage(writer, key);
    }
    return pdf;
}

void writeKeyPagePdf(QIODevice& device, const QString& key) {
    const QByteArray pdf = keyPagePdf(key);
    device.write(pdf);
}

bool writeKeyPageFile(const QString& path, const QByteArray& pdf) {
    // keyPagePdf returns empty bytes when its buffer can't be opened; an empty file must not count
    // as a saved page.
    if (pdf.isEmpty()) return false;
    // The page is a secret: written aside, readable by the user only (also over an older copy of
    // wider modes), and in place only when whole.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    // Set before the first byte of the key is written.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        file.cancelWriting();
        return false;
    }
    if (file.write(pdf) != pdf.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

}  // namespace zarvo
