/*
 * Joins the search model to a QML window: changes in the model go out as this object's signals,
 * and the window's calls come back to the model, directly or through the SearchView. Showing has
 * two halves: show() sets the query and state, then reveal() lays out, places and raises the
 * window, at once or, on Wayland while the file list loads, when results arrive or half a second
 * has passed. revealing_ ties the halves together, so whichever trigger comes first does the work
 * and hide() can call it off. A hot key press also leaves its time in keyAt_, from which the delay
 * to a focused field is logged.
 */
#include "Tandry/App/Search/SearchPanel.hpp"

#include "Platform/Log/Log.hpp"
#include "Tandry/App/Panel/FirstFrame.hpp"
#include "Tandry/App/Search/FileManager.hpp"
#include "Tandry/App/Search/GlobalHotKey.hpp"
#include "Tandry/App/Search/TypeIcons.hpp"
#include "ZarvoCore/Foundation/MountHelper/MountHelper.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTimer>

#include <chrono>

namespace zarvo {
namespace {

log::Logger& searchLog() {
    return log::logger("Search");
}

QString text(const std::optional<std::string>& s) {
    return s ? QString::fromStdString(*s) : QString();
}

// Children go first, so that a parent is laid out from sizes that are already up to date.
void polishTree(QQuickItem* item) {
    const auto children = item->childItems();
    for (QQuickItem* child : children) polishTree(child);
    item->ensurePolished();
}

// Lays the panel out now, as its next frame would, until its height holds: it shows at the
// height of what it shows. A compositor that places a window by its first size (sway centres it)
// would otherwise place a short one, whose list then grows off the screen's bottom.
void settle(QQuickWindow* window) {
    // No window has height -1, so at least one pass runs. If a pass takes the height from 60 to
    // 400, a second one finds it still 400 and the loop ends. The limit of ten stops a layout that
    // never comes to rest.
    int last = -1;
    for (int pass = 0; pass < 10 && window->height() != last; ++pass) {
        last = window->height();
        polishTree(window->contentItem());
    }
}

}  // namespace

// What the search model may ask of the desktop, answered by Qt, the mount helper and the file
// manager.
class SearchPanel::Desktop final : public SearchModel::Desktop {
  public:
    std::optional<SearchModel::Point> mouseLocation() override {
        const QPoint p = QCursor::pos();
        return SearchModel::Point{static_cast<double>(p.x()), static_cast<double>(p.y())};
    }
    // The mount table, never the volume itself.
    bool isMounted() override { return MountHelper::isMounted(); }
    void open(const std::filesystem::path& item) override { FileManager::open(item); }
    void reveal(const std::filesystem::path& item) override { FileManager::reveal(item); }
};

SearchPanel::SearchPanel(MainExecutor& executor, SearchModel::Options options, QObject* parent)
    : QObject(parent), desktop_(std::make_unique<Desktop>()) {
    // Row icons come from the desktop's theme; where it names none, from the common one.
    if (QIcon::fallbackThemeName().isEmpty() || QIcon::fallbackThemeName() == "hicolor")
        QIcon::setFallbackThemeName("Adwaita");
    // The model works on a reference to desktop_, so that is made first; being declared before
    // model_, it is also destroyed after this object lets go of the model.
    model_ = SearchModel::make(executor, *desktop_, std::move(options));
    view_ = std::make_unique<SearchView>(model_, [this] { hide(); });
    // The count text hangs on more than one field of the model, so each observer also announces
    // the derived properties that its field can change.
    model_->query.observe([this](const auto&) {
        Q_EMIT queryChanged();
        Q_EMIT countChanged();
    });
    model_->kind.observe([this](const auto&) {
        Q_EMIT kindChanged();
        Q_EMIT countChanged();
    });
    model_->moreResults.observe([this](const auto&) { Q_EMIT countChanged(); });
    model_->results.observe([this](const std::vector<SearchResult>& results) {
        // The rows are rebuilt whole from each new result list. rowsChanged also stands for the
        // list height and the recent heading, and messageChanged for the result area.
        rows_.clear();
        for (const auto& r : results) {
            QVariantMap row;
            row["name"] = QString::fromStdString(r.node.name);
            row["location"] = QString::fromStdString(SearchView::locationText(r));
            row["size"] = text(SearchView::sizeText(r));
            row["isFolder"] = r.node.isFolder;
            // The path tells the image provider the type and the name: a folder "Docs" asks for
            // "folder/Docs".
            row["icon"] = QString("image://typeicon/") + (r.node.isFolder ? "folder/" : "file/") +
                          QString::fromStdString(r.node.name);
            rows_.push_back(row);
        }
        Q_EMIT rowsChanged();
        Q_EMIT messageChanged();
        Q_EMIT countChanged();
        // Ends the wait that show() may have begun on Wayland. With no show pending, reveal()
        // returns at once.
        if (!model_->loading.get()) reveal();
    });
    model_->selection.observe([this](const auto&) { Q_EMIT selectionChanged(); });
    model_->scrollTarget.observe([this](const auto&) { Q_EMIT scrollTargetChanged(); });
    model_->fileCount.observe([this](const auto&) { Q_EMIT countChanged(); });
    model_->message.observe([this](const auto&) { Q_EMIT messageChanged(); });
    view_->notice.observe([this](const auto&) { Q_EMIT messageChanged(); });
    view_->focused.observe([this](const auto&) { Q_EMIT focusFieldChanged(); });
}

SearchPanel::~SearchPanel() {
    // The window goes before the members do, so the QML engine that made it is still alive.
    if (window_) delete window_.data();
}

bool SearchPanel::registerHotKey() {
    if (hotKey_) return true;
    auto* key = new GlobalHotKey(
        [this] {
            // Set before toggle(), as show() reads it; if the press hides the panel instead,
            // hide() clears it again.
            keyAt_ = std::chrono::steady_clock::now();
            toggle();
        },
        this);
    if (!key->registerKey()) {
        // hotKey_ is set only for a key that was grabbed, so a later call may try again.
        delete key;
        return false;
    }
    hotKey_ = key;
    // Made now, hidden, so that the first press shows it as fast as the later ones.
    if (!window_) makeWindow();
    return true;
}

void SearchPanel::makeWindow() {
    engine_ = std::make_unique<QQmlEngine>();
    engine_->addImageProvider("typeicon", new TypeIcons);
    // Set before the component is created, since its bindings look up "search" while they are
    // first evaluated. The engine owns the image provider added above.
    engine_->rootContext()->setContextProperty("search", this);
    QQmlComponent component(engine_.get(), QUrl("qrc:/Tandry/Search/SearchPanel.qml"));
    QObject* made = component.create();
    window_ = qobject_cast<QQuickWindow*>(made);
    // Also null when the QML made something other than a window; that object is then deleted.
    // window_ stays null, and the next show() tries once more.
    if (!window_) {
        searchLog().error("the search panel could not be made: {}", component.errorString().toStdString());
        delete made;
        return;
    }
    // A click in another program takes the keyboard away: the panel goes.
    connect(window_, &QWindow::activeChanged, this, [this] {
        if (window_ && !window_->isActive() && window_->isVisible()) hide();
    });
}

// Uses the window's present size, so reveal() calls it after the layout has settled. The available
// geometry leaves out the desktop's own bars and may not start at 0,0.
void SearchPanel::place() {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen || !window_) return;
    const QRect v = screen->availableGeometry();
    const auto at = SearchView::place({static_cast<double>(v.x()), static_cast<double>(v.y()),
                                       static_cast<double>(v.width()), static_cast<double>(v.height())},
                                      window_->width(), window_->height());
    window_->setPosition(static_cast<int>(at.x), static_cast<int>(at.y));
}

void SearchPanel::show(const QString& query) {
    // The first frame is timed from the key press if there was one, otherwise from this call.
    const auto asked = keyAt_.value_or(std::chrono::steady_clock::now());
    if (!window_) makeWindow();
    if (!window_) return;
    noteFirstFrame(window_, "search", asked);
    timingShow_ = true;
    model_->setQuery(query.toStdString());
    model_->recordPointer();
    view_->appeared();
    revealing_ = true;
    // Where the desktop places windows (Wayland), it places this one by its first size: one shown
    // before the file list is read would grow off the screen's bottom with its rows. It waits for
    // them, a moment at most.
    if (model_->loading.get() && QGuiApplication::platformName().startsWith("wayland")) {
        // If the results come sooner, they reveal the window and clear revealing_, and this timer
        // then finds nothing to do.
        QTimer::singleShot(std::chrono::milliseconds(500), this, &SearchPanel::reveal);
        return;
    }
    reveal();
}

// Callable at any time: it acts only between a show() and the first reveal or hide() after it.
void SearchPanel::reveal() {
    if (!revealing_ || !window_) return;
    revealing_ = false;
    settle(window_);
    place();
    window_->show();
    window_->raise();
    window_->requestActivate();
    // Reopened before the window noticed it had lost the keyboard: its field keeps the focus, so
    // no focus change will tell that it has it.
    if (window_->isActive()) {
        // Runs on the next turn of the event loop and checks again, as the window may be gone or
        // inactive by then. If the field has reported its focus meanwhile, fieldFocused() ignores
        // this second call.
        QTimer::singleShot(0, this, [this] {
            if (window_ && window_->isActive()) fieldFocused();
        });
    }
}

// Clearing keyAt_ keeps a later show from the menu from being timed from an old press; clearing
// revealing_ keeps a waiting reveal() from bringing the panel back.
void SearchPanel::hide() {
    keyAt_.reset();
    revealing_ = false;
    if (window_ && window_->isVisible()) window_->hide();
    view_->focused.set(false);
}

void SearchPanel::toggle() {
    if (isVisible()) {
        hide();
    } else {
        show({});
    }
}

bool SearchPanel::isVisible() const {
    return window_ && window_->isVisible();
}

// Logs once for each show(), however often the field gains the focus. The wall clock gives a time
// that can be set beside other logs; the elapsed time comes from the steady clock, which clock
// changes don't disturb.
void SearchPanel::fieldFocused() {
    if (!timingShow_) return;
    timingShow_ = false;
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    if (keyAt_) {
        const auto after =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - *keyAt_);
        searchLog().info("search field focused at {} us ({:.1f} ms after the key)", now, after.count());
    } else {
        searchLog().info("search field focused at {} us", now);
    }
    keyAt_.reset();
}

QString SearchPanel::query() const {
    return QString::fromStdString(model_->query.get());
}

// Falls back to the first kind if the model's kind is not in the list.
int SearchPanel::kindIndex() const {
    for (std::size_t i = 0; i < allSearchKinds.size(); ++i)
        if (allSearchKinds[i] == model_->kind.get()) return static_cast<int>(i);
    return 0;
}

QStringList SearchPanel::kindLabels() const {
    QStringList out;
    for (auto k : allSearchKinds)
        out << QString::fromUtf8(label(k).data(), static_cast<int>(label(k).size()));
    return out;
}

// Turns an id into a row number for the view, -1 for no id or one that is not among the results.
// With ids 7, 9, 4, the id 9 gives 1 and 5 gives -1.
int SearchPanel::indexOf(std::optional<std::uint64_t> id) const {
    if (!id) return -1;
    const auto& results = model_->results.get();
    for (std::size_t i = 0; i < results.size(); ++i)
        if (results[i].node.id == *id) return static_cast<int>(i);
    return -1;
}

int SearchPanel::selectedIndex() const {
    return indexOf(model_->selection.get());
}

int SearchPanel::scrollIndex() const {
    return indexOf(model_->scrollTarget.get());
}

QString SearchPanel::countText() const {
    return text(view_->shownCountText(QLocale().groupSeparator().toStdString()));
}

QString SearchPanel::message() const {
    return text(view_->shownMessage());
}

// Needs at least one result, so the heading doesn't stand over an empty list.
bool SearchPanel::showsRecent() const {
    return model_->showsRecent() && !model_->results.get().empty();
}

bool SearchPanel::showsResultArea() const {
    return view_->showsResultArea();
}

double SearchPanel::listHeight() const {
    return SearchView::listHeight(model_->results.get().size());
}

bool SearchPanel::focusField() const {
    return view_->focused.get();
}

// The view's index may be out of range for the present results, so it is checked here for all the
// row actions. The result is returned as a copy, which stays valid if the list is replaced while
// it is acted on.
std::optional<SearchResult> SearchPanel::rowAt(int index) const {
    const auto& results = model_->results.get();
    if (index < 0 || static_cast<std::size_t>(index) >= results.size()) return std::nullopt;
    return results[static_cast<std::size_t>(index)];
}

void SearchPanel::edit(const QString& text) {
    view_->queryEdited(text.toStdString());
}

void SearchPanel::choose(int kindIndex) {
    // An index outside the list of kinds is ignored and the present kind stays.
    if (kindIndex < 0 || static_cast<std::size_t>(kindIndex) >= allSearchKinds.size()) return;
    view_->choose(allSearchKinds[static_cast<std::size_t>(kindIndex)]);
}

void SearchPanel::move(int delta) {
    model_->move(delta);
}

void SearchPanel::openSelected() {
    view_->openSelected();
}

void SearchPanel::revealSelected() {
    view_->revealSelected();
}

void SearchPanel::openRow(int index) {
    if (auto r = rowAt(index)) view_->act(SearchView::Action::open, *r);
}

void SearchPanel::revealRow(int index) {
    if (auto r = rowAt(index)) view_->act(SearchView::Action::reveal, *r);
}

void SearchPanel::hoverRow(int index) {
    auto r = rowAt(index);
    // Rows can appear or scroll under a pointer at rest; only one that the model says has moved
    // may take the selection from the keyboard.
    if (r && model_->pointerMoved()) model_->select(r->node.id);
}

}  // namespace zarvo
