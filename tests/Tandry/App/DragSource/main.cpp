// A drag source for the drop window's tests: a small window that, pressed, drags the files named
// on its command line as text/uri-list (as a file manager does), so xdotool can drop them.
//
// Usage: tandry-drag-source FILE...

#include <QApplication>
#include <QDrag>
#include <QFileInfo>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QUrl>

namespace {

class Source final : public QLabel {
  public:
    explicit Source(QList<QUrl> urls) : urls_(std::move(urls)) {
        setText(QString("Drag %1 file(s)").arg(urls_.size()));
        setAlignment(Qt::AlignCenter);
        setStyleSheet("background: #fff3c4; font-size: 14px;");
        resize(200, 80);
    }

  protected:
    void mousePressEvent(QMouseEvent*) override {
        auto* drag = new QDrag(this);
        auto* data = new QMimeData;
        data->setUrls(urls_);
        drag->setMimeData(data);
        drag->exec(Qt::CopyAction);
    }

  private:
    QList<QUrl> urls_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QList<QUrl> urls;
    for (int i = 1; i < argc; ++i)
        urls << QUrl::fromLocalFile(QFileInfo(QString::fromLocal8Bit(argv[i])).absoluteFilePath());
    Source source(urls);
    source.setWindowTitle("drag source");
    source.move(400, 300);
    source.show();
    return app.exec();
}
