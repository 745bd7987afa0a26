#pragma once
// The search panel: a frameless window near the top of the screen over the one search model.
// It shows from the tray's menu, the hot key or `tandry --toggle-search`, and hides on Escape,
// the hot key, an open or reveal, or when it loses the keyboard (a click elsewhere). This object
// is also the view's adapter: the model's fields as properties, its actions as invokables.

#include "Tandry/Search/SearchModel.hpp"
#include "Tandry/Search/SearchView.hpp"

#include <QObject>
#include <QPointer>
#include <QVariantList>

#include <chrono>
#include <memory>
#include <optional>

class QQmlEngine;
#include <QQuickWindow>

namespace zarvo {

class GlobalHotKey;

class SearchPanel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString query READ query NOTIFY queryChanged)
    Q_PROPERTY(int kindIndex READ kindIndex NOTIFY kindChanged)
    Q_PROPERTY(QStringList kindLabels READ kindLabels CONSTANT)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY rowsChanged)
    Q_PROPERTY(int selectedIndex READ selectedIndex NOTIFY selectionChanged)
    Q_PROPERTY(int scrollIndex READ scrollIndex NOTIFY scrollTargetChanged)
    Q_PROPERTY(QString countText READ countText NOTIFY countChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(bool showsRecent READ showsRecent NOTIFY rowsChanged)
    Q_PROPERTY(bool showsResultArea READ showsResultArea NOTIFY messageChanged)
    Q_PROPERTY(double listHeight READ listHeight NOTIFY rowsChanged)
    Q_PROPERTY(QString placeholder READ placeholder CONSTANT)
    Q_PROPERTY(QString recentHeading READ recentHeading CONSTANT)
    Q_PROPERTY(QString openText READ openText CONSTANT)
    Q_PROPERTY(QString revealText READ revealText CONSTANT)
    Q_PROPERTY(double panelWidth READ panelWidth CONSTANT)
    Q_PROPERTY(bool focusField READ focusField NOTIFY focusFieldChanged)

  public:
    SearchPanel(MainExecutor& executor, SearchModel::Options options, QObject* parent = nullptr);
    ~SearchPanel() override;

    // Grabs Ctrl+Alt+O; false where the desktop gives none.
    bool registerHotKey();
    void show(const QString& query);
    void hide();
    void toggle();
    bool isVisible() const;
    QQuickWindow* window() const { return window_; }
    SearchModel& model() { return *model_; }

    QString query() const;
    int kindIndex() const;
    QStringList kindLabels() const;
    QVariantList rows() const { return rows_; }
    int selectedIndex() const;
    int scrollIndex() const;
    QString countText() const;
    QString message() const;
    bool showsRecent() const;
    bool showsResultArea() const;
    double listHeight() const;
    QString placeholder() const { return SearchView::placeholderText; }
    QString recentHeading() const { return SearchView::recentHeading; }
    QString openText() const { return SearchView::openText; }
    QString revealText() const { return SearchView::revealText; }
    double panelWidth() const { return SearchView::width; }
    bool focusField() const;

    Q_INVOKABLE void edit(const QString& text);
    Q_INVOKABLE void choose(int kindIndex);
    Q_INVOKABLE void move(int delta);
    Q_INVOKABLE void openSelected();
    Q_INVOKABLE void revealSelected();
    Q_INVOKABLE void openRow(int index);
    Q_INVOKABLE void revealRow(int index);
    Q_INVOKABLE void hoverRow(int index);
    Q_INVOKABLE void close() { hide(); }
    // The field holds the keyboard now (for the timing of the hot key).
    Q_INVOKABLE void fieldFocused();

  Q_SIGNALS:
    void queryChanged();
    void kindChanged();
    void rowsChanged();
    void selectionChanged();
    void scrollTargetChanged();
    void countChanged();
    void messageChanged();
    void focusFieldChanged();

  private:
    class Desktop;
    void makeWindow();
    // Shows the window that show() made ready, at the height of its rows.
    void reveal();
    void place();
    std::optional<SearchResult> rowAt(int index) const;
    int indexOf(std::optional<std::uint64_t> id) const;

    std::unique_ptr<Desktop> desktop_;
    std::shared_ptr<SearchModel> model_;
    std::unique_ptr<SearchView> view_;
    QVariantList rows_;
    std::unique_ptr<QQmlEngine> engine_;
    QPointer<QQuickWindow> window_;
    GlobalHotKey* hotKey_ = nullptr;
    bool timingShow_ = false;
    // Shown, but not yet on the screen.
    bool revealing_ = false;
    // When the hot key's event reached the app, for the time to a focused field.
    std::optional<std::chrono::steady_clock::time_point> keyAt_;
};

}  // namespace zarvo
