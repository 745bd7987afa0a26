/*
 * Turns the app model into the view a panel shows and carries out what the user does there.
 * Observers call scheduleRefresh(), which gathers changes into one refresh(): state() takes a
 * snapshot, build() makes nested maps from it, and only the groups that differ from view_ are
 * signalled. While the pointer is inside, holding_ makes heldInPlace() keep items where they are;
 * letGo(), a leaving pointer or panelClosed() ends that. trigger() maps an id to a model call or a
 * callback, then refreshes. Hovering and the upload card's open or confirming state are kept here,
 * not in the model.
 */
#include "Tandry/App/Panel/PanelModel.hpp"

#include "Platform/Log/Log.hpp"
#include "Tandry/Panel/MenuBarIcon.hpp"
#include "Tandry/Panel/UploadCard.hpp"
#include "Tandry/Panel/WebUploadCard.hpp"
#include "ZarvoCore/Foundation/SharedContainer.hpp"
#include "ZarvoCore/Status/FailedCopyNotice.hpp"
#include "ZarvoCore/Transfers/UploadSettings.hpp"

#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace zarvo {
namespace {

using namespace std::chrono_literals;

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

const char* rowKind(MenuBarMenu::Row row) {
    // There is no default case, so that a compiler can warn about a new Row without a name.
    // build() needs a case for it too.
    switch (row) {
        case MenuBarMenu::Row::dropTargets:
            return "dropTargets";
        case MenuBarMenu::Row::addMessage:
            return "addMessage";
        case MenuBarMenu::Row::stopNotice:
            return "stopNotice";
        case MenuBarMenu::Row::failedCopies:
            return "failedCopies";
        case MenuBarMenu::Row::uploadCard:
            return "uploadCard";
        case MenuBarMenu::Row::webUpload:
            return "webUpload";
        case MenuBarMenu::Row::privacyProgress:
            return "privacyProgress";
        case MenuBarMenu::Row::keyReminder:
            return "keyReminder";
        case MenuBarMenu::Row::stoppedLeftovers:
            return "stoppedLeftovers";
        case MenuBarMenu::Row::almostFull:
            return "almostFull";
    }
    return "";
}

// Only web uploads get an id in build(), so their keys look like `webUpload:7`, while others end
// in the colon, as `stopNotice:` does. Keys have to be unique within a list, since keepPlaces()
// takes the first match.
QString rowKey(const QVariantMap& row) {
    return row.value("kind").toString() + ":" + row.value("id").toString();
}

QString buttonKey(const QVariantMap& button) {
    return button.value("id").toString();
}

// The items of `latest` in the places of `shown`: one that went stays as a blank of its own
// size ("gone"), a new one waits.
QVariantList keepPlaces(const QVariantList& shown, const QVariantList& latest,
                        QString (*key)(const QVariantMap&)) {
    // With A, B, C shown and B, D, A as the latest, the result is A, B, C: A and B with their new
    // values, C marked as gone, and D left out until the hold ends.
    QVariantList out;
    for (const auto& item : shown) {
        const QVariantMap was = item.toMap();
        const QString k = key(was);
        const auto now = std::find_if(latest.begin(), latest.end(),
                                      [&](const QVariant& other) { return key(other.toMap()) == k; });
        if (now != latest.end()) {
            out.push_back(*now);
        } else {
            // The marked copy becomes part of view_, so it keeps its place through further held
            // refreshes. If the item comes back, its fresh map has no mark and takes the same
            // place again.
            QVariantMap gone = was;
            gone["gone"] = true;
            out.push_back(gone);
        }
    }
    return out;
}

// `latest` shown without moving what is on screen: what the pointer is over stays where it is.
QVariantMap heldInPlace(const QVariantMap& shown, const QVariantMap& latest) {
    // Signing in or out changes what every place means; drop targets come and go with the drag.
    if (shown.value("signedIn") != latest.value("signedIn")) return latest;
    // The key is the one rowKey() makes for a row without an id.
    auto dropping = [](const QVariantMap& v) {
        return v.value("rowKeys").toStringList().contains("dropTargets:");
    };
    if (dropping(shown) != dropping(latest)) return latest;
    QVariantMap out = latest;
    // Held like the places, since the flag changing under the pointer could move things as well.
    out["hasActivity"] = shown.value("hasActivity");
    const QVariantMap was = shown.value("header").toMap();
    const QVariantMap now = latest.value("header").toMap();
    const bool wasShown = was.value("shown").toBool(), nowShown = now.value("shown").toBool();
    // A header that went stays as a blank, and its old "shown" remains true, so the next held
    // refresh comes to the same result. A header that is new stays hidden for now. When both
    // agree, the latest one is used, so its text still follows the model.
    if (wasShown && !nowShown) {
        QVariantMap gone = was;
        gone["gone"] = true;
        out["header"] = gone;
    } else if (wasShown != nowShown) {
        out["header"] = was;
    }
    const QVariantList rows = keepPlaces(shown.value("rows").toList(), latest.value("rows").toList(), rowKey);
    // Rebuilt from the kept rows, so that keys and rows stay equal in number and order. The gone
    // mark is not part of a key, so the keys do not change during a hold.
    QStringList keys;
    for (const auto& r : rows) keys.push_back(rowKey(r.toMap()));
    out["rows"] = rows;
    out["rowKeys"] = keys;
    for (const char* list : {"buttonsA", "buttonsB", "bottom"})
        out[list] = keepPlaces(shown.value(list).toList(), latest.value(list).toList(), buttonKey);
    return out;
}

}  // namespace

PanelModel::PanelModel(AppModel& model, Actions actions, std::string appVersion, QObject* parent)
    : QObject(parent), model_(model), actions_(std::move(actions)), appVersion_(std::move(appVersion)) {
    // Later code calls now() unchecked, so it gets the system clock when the caller gave none.
    if (!actions_.now) actions_.now = [] { return std::chrono::system_clock::now(); };
    auto changed = [this](const auto&) { scheduleRefresh(); };
    model_.phase.observe(changed);
    model_.account.observe(changed);
    model_.driveStatus.observe(changed);
    model_.sync.observe(changed);
    model_.uploads.observe(changed);
    model_.errorMessage.observe(changed);
    model_.needsAppUpdate.observe(changed);
    model_.webUploads.observe(changed);
    model_.isDropping.observe(changed);
    model_.addMessage.observe(changed);
    model_.stopNotice.observe(changed);
    model_.failedCopies.observe(changed);
    model_.leftoverBytes.observe(changed);
    model_.puttingBack.observe(changed);
    model_.uploadsPausedUntil.observe(changed);
    // The model may have no privacy part; then there is nothing more to watch.
    if (const auto& privacy = model_.privacy()) {
        privacy->step.observe(changed);
        privacy->dismissed.observe(changed);
        privacy->recoverySaved.observe(changed);
    }
    // Called directly rather than posted, so that the view is filled when the constructor returns.
    refresh();
}

// Gathers the values in one go, so that the icon and the rows of one refresh work from the same
// figures.
PanelState PanelModel::state() const {
    PanelState s;
    s.phase = model_.phase.get();
    s.drive = model_.driveStatus.get();
    s.sync = model_.sync.get();
    s.uploads = model_.uploads.get();
    s.needsAppUpdate = model_.needsAppUpdate.get();
    s.needsAttention = model_.needsAttention();
    s.errorMessage = model_.errorMessage.get();
    s.account = model_.account.get();
    s.webUploads = model_.webUploads.get();
    s.needsRecoveryKey = model_.needsRecoveryKey();
    // Without a privacy part the two fields keep PanelState's defaults.
    if (const auto& privacy = model_.privacy()) {
        s.recoverySaved = privacy->recoverySaved.get();
        s.privacyStepNone = privacy->step.get().kind == PrivacyStep::Kind::none;
    }
    s.isDropping = model_.isDropping.get();
    s.addMessage = model_.addMessage.get();
    if (const auto& notice = model_.stopNotice.get()) s.stopNotice = notice->text;
    s.failedCopies = model_.failedCopies.get();
    s.leftoverBytes = model_.leftoverBytes.get();
    if (const auto& p = model_.puttingBack.get()) s.puttingBack = std::pair(p->done, p->total);
    s.uploadsPausedUntil = model_.uploadsPausedUntil.get();
    s.appVersion = appVersion_;
    s.finderActionsOn = finderActionsOn_;
    return s;
}

void PanelModel::setFinderActionsOn(bool on) {
    if (finderActionsOn_ == on) return;
    finderActionsOn_ = on;
    scheduleRefresh();
}

void PanelModel::scheduleRefresh() {
    // Several fields change in one status read: build once after them.
    if (refreshPosted_) return;
    refreshPosted_ = true;
    // Runs from the event loop, once the code that changed the fields has returned. Passing this
    // as the context drops the call if the object is gone by then.
    QTimer::singleShot(0, this, [this] {
        // Cleared before the refresh, so that a change arriving during it posts a new one instead
        // of being lost.
        refreshPosted_ = false;
        refresh();
    });
}

// Handles two outputs, each with its own comparison: the icon's look, then the panel's view.
// Calling it without a change raises no signal, so a direct call followed by a posted one does no
// harm.
void PanelModel::refresh() {
    // One point in time for the whole build, so that pause, progress and time left agree with each
    // other.
    const Date now = actions_.now();
    const PanelState s = state();

    MenuBarIcon::Inputs in;
    in.offline = s.sync.offline;
    in.drive = s.drive;
    in.phase = s.phase;
    in.hasErrorMessage = s.errorMessage.has_value();
    in.needsAttention = s.needsAttention;
    in.uploads = s.uploads;
    in.webUploads = s.webUploads;
    const std::string name = MenuBarIcon::iconName(in);
    // Stays 0 under other icons, so that progress they do not show raises no lookChanged(). For
    // the busy icon the stepped value is compared, not the raw one.
    const double fraction =
        name == MenuBarIcon::busy ? MenuBarIcon::stepped(MenuBarIcon::busyFraction(in)) : 0;
    if (name != iconName_ || fraction != busyFraction_) {
        iconName_ = name;
        busyFraction_ = fraction;
        ++emits_;
        Q_EMIT lookChanged();
    }

    // Built during a hold as well, because build() also updates the card's and the privacy row's
    // own state.
    QVariantMap next = build(s, now);
    // Under the pointer, a change the user did not make here leaves everything in its place until
    // the pointer leaves, the panel closes or the user acts here, so that a click lands on what
    // it was aimed at.
    if (holding_ && !view_.isEmpty()) next = heldInPlace(view_, next);
    if (next == view_) return;
    // Compares next with view_, so it has to be used before next is moved into view_ below.
    auto differs = [&](std::initializer_list<const char*> keys) {
        for (const char* k : keys) {
            if (next.value(k) != view_.value(k)) return true;
        }
        return false;
    };
    // Split so that a small change wakes few bindings: an upload going from 40 to 41 percent
    // alters "rows" but not "rowKeys", so the list of rows itself is left alone.
    const bool flags = differs({"signedIn", "hasActivity"}), header = differs({"header"}),
               keys = differs({"rowKeys"}), rows = differs({"rows"}),
               buttons = differs({"buttonsA", "buttonsB", "bottom"});
    // Replaced before the signals go out, so that a handler reading the view finds the new one.
    // emits_ goes up by one here, however many signals follow.
    view_ = std::move(next);
    ++emits_;
    if (flags) Q_EMIT flagsChanged();
    if (header) Q_EMIT headerChanged();
    if (keys) Q_EMIT rowKeysChanged();
    if (rows) Q_EMIT rowsChanged();
    if (buttons) Q_EMIT buttonsChanged();
}

// The id is what trigger() branches on and what buttonKey() matches by during a hold.
QVariant PanelModel::buttons(const std::vector<PanelButton>& list) const {
    QVariantList out;
    for (const auto& b : list) {
        out.push_back(QVariantMap{{"id", q(b.id)},
                                  {"icon", q(b.icon)},
                                  {"title", q(b.title)},
                                  {"shortcut", q(b.shortcut)},
                                  {"external", b.external},
                                  {"enabled", b.enabled}});
    }
    return out;
}

// Picks one of three layouts: "done" with nothing pending, "confirm" while the stop question is
// open, else "progress". It also changes state, closing the question when the headline file
// changes. A pause until 15:00 counts at 14:59 and is over at 15:00, unless the drive itself still
// reports uploads as paused.
QVariantMap PanelModel::uploadCard(const PanelState& s, Date now) {
    const auto& batch = s.uploads;
    const auto& st = batch.status;
    // Paused for a while from here, or held back with no end (the drive says so): Resume either way.
    const bool paused = (s.uploadsPausedUntil && *s.uploadsPausedUntil > now) || batch.status.uploadsPaused;
    QVariantMap card;
    if (st.pendingUploads < 1) {
        card["layout"] = "done";
        card["title"] = q(UploadCard::doneTitle(batch));
        card["fileName"] = q(UploadCard::doneIconName(batch));
        return card;
    }
    const auto headline = UploadCard::headlineFile(st);
    // Can be empty although files are pending; the card is then titled "Uploading" and offers no
    // Stop.
    std::optional<std::string> path = headline ? std::optional(headline->path) : std::nullopt;
    if (path != headlinePath_) {
        // Another headline file closes the confirmation.
        headlinePath_ = path;
        confirming_ = false;
    }
    // The question names the file, so it needs a headline as well as the flag.
    if (confirming_ && headline) {
        card["layout"] = "confirm";
        card["question"] = q(UploadCard::stopQuestion(*headline));
        if (stopNoteShown_) card["note"] = UploadCard::downloadsNote;
        card["stopAll"] = q(UploadCard::stopAllText(st).value_or(""));
        return card;
    }
    // Pause is offered only when the drive's version matches the app's, and Stop only when the
    // headline file is new.
    const bool matches = UploadCard::driveMatchesApp(s.sync.driveVersion, appVersion_);
    const bool headlineNew = headline && headline->isNew;
    card["layout"] = "progress";
    card["fileName"] = q(headline ? headline->name : "");
    card["title"] = q(headline ? headline->name : "Uploading");
    card["fraction"] = batch.fraction();
    card["muted"] = st.offline || paused;
    card["statusText"] =
        q(paused ? UploadCard::pausedText(s.uploadsPausedUntil, now) : batch.progressText(now));
    // The map starts out empty in each build, so a branch sets just the keys its own control uses
    // and none is left over from another.
    switch (UploadCard::titleControl(hovering_.contains("uploadCard"), matches, headlineNew, paused)) {
        case UploadCard::TitleControl::hoverControls:
            card["control"] = "hover";
            card["showsPause"] = matches;
            card["showsStop"] = headlineNew;
            card["paused"] = paused;
            break;
        case UploadCard::TitleControl::resume:
            card["control"] = "resume";
            card["paused"] = paused;
            // The Stop the pointer brings takes its place beside Resume now, so that Resume
            // stays where it was aimed at.
            card["reservesStop"] = headlineNew;
            break;
        case UploadCard::TitleControl::counter:
            card["control"] = "counter";
            card["counter"] = q(UploadCard::counterText(batch));
            break;
    }
    const auto rows = UploadCard::waitingRows(st);
    if (!rows.empty()) {
        card["moreText"] = q(UploadCard::moreButtonText(st));
        card["showsMore"] = showsMore_;
        // The rows are built only while the list is open; closed, the card carries just the
        // button's text.
        if (showsMore_) {
            QVariantList list;
            for (const auto& f : rows) {
                // The key has to be spelled as the one given to setHovering(). "showsStop" follows
                // the pointer, while "stoppable" says that the file can be stopped whether or not
                // it is hovered.
                const bool stop = hovering_.contains("waiting:" + f.path) && f.isNew;
                list.push_back(QVariantMap{{"name", q(f.name)},
                                           {"path", q(f.path)},
                                           {"size", q(fileSizeText(f.size))},
                                           {"showsStop", stop},
                                           {"stoppable", f.isNew}});
            }
            card["waiting"] = list;
            card["moreWaiting"] = q(UploadCard::moreWaitingText(st).value_or(""));
        }
    }
    return card;
}

// Makes the complete view from the snapshot. It is not a pure function: it starts and clears
// privacyStart_ and resets the card's state, so the order inside matters. Rows come in the order
// MenuBarMenu::rows() gives.
QVariantMap PanelModel::build(const PanelState& s, Date now) {
    QVariantMap v;
    const bool signedIn = s.phase == AppModel::Phase::signedIn;
    const auto status = MenuBarMenu::status(s, now);
    v["signedIn"] = signedIn;
    v["hasActivity"] = MenuBarMenu::hasActivity(s, now);
    v["header"] = QVariantMap{{"shown", MenuBarMenu::showsStatusHeader(s, now)},
                              {"icon", q(status.icon)},
                              {"color", q(std::string(colorName(status.color)))},
                              {"title", q(status.title)},
                              {"detail", q(status.detail.value_or(""))}};
    QVariantList rows;
    QStringList rowKeys;
    // Counts the web rows passed so far: the second webUpload row shows s.webUploads[1]. This
    // relies on rows() listing no more of them than the snapshot holds, in the same order.
    std::size_t web = 0;
    bool privacyShown = false;
    for (const auto row : MenuBarMenu::rows(s)) {
        QVariantMap r{{"kind", rowKind(row)}};
        switch (row) {
            case MenuBarMenu::Row::dropTargets:
                r["key"] = "drop";
                break;
            case MenuBarMenu::Row::addMessage: {
                // Read without a check, as are the stop notice and the account below: rows() must
                // list such a row only when its value is present.
                const auto mark = AddMessageRow::mark(*s.addMessage);
                r["mark"] = mark == AddMessageRow::Mark::spinner ? "spinner"
                            : mark == AddMessageRow::Mark::added ? "added"
                                                                 : "warning";
                r["text"] = q(*s.addMessage);
                break;
            }
            case MenuBarMenu::Row::stopNotice:
                r["text"] = q(*s.stopNotice);
                break;
            case MenuBarMenu::Row::failedCopies:
                r["title"] = q(FailedCopyNotice::title(s.failedCopies));
                r["detail"] = q(FailedCopyNotice::advice(s.failedCopies));
                break;
            case MenuBarMenu::Row::uploadCard:
                r["card"] = uploadCard(s, now);
                break;
            case MenuBarMenu::Row::webUpload: {
                const auto& w = s.webUploads[web++];
                const bool hover = hovering_.contains("web:" + w.id);
                const auto right = WebUploadCard::rightItem(w.state, hover);
                r["id"] = q(w.id);
                r["symbol"] = q(WebUploadCard::deviceSymbol(w.device));
                r["title"] = q(w.title());
                r["muted"] = w.state == WebUpload::State::paused;
                r["right"] = right == WebUploadCard::RightItem::check    ? "check"
                             : right == WebUploadCard::RightItem::remove ? "remove"
                                                                         : "counter";
                r["counter"] = q(w.counter());
                // What shows under the pointer is there for the keys too.
                r["removable"] = WebUploadCard::rightItem(w.state, true) == WebUploadCard::RightItem::remove;
                r["showsBar"] = w.state != WebUpload::State::done;
                r["fraction"] = w.fraction();
                r["caption"] = q(w.caption());
                r["highlighted"] = WebUploadCard::highlighted(w.state, hover);
                break;
            }
            case MenuBarMenu::Row::privacyProgress: {
                const auto p = *MenuBarMenu::privacyProgress(s);
                // The rate is measured from when the row last appeared.
                if (!privacyStart_) privacyStart_ = PrivacyProgressRow::Start{now, p.doneBytes};
                privacyShown = true;
                // Capped, so that more bytes done than expected cannot push the bar past its end.
                r["fraction"] = std::min(PrivacyProgressRow::fraction(p), 1.0);
                // Lets a bar that has just begun be seen: a fraction of 0 gives 0, and one of
                // 0.001 already gives 4.
                r["minimum"] = PrivacyProgressRow::fraction(p) > 0 ? 4 : 0;
                r["count"] = q(PrivacyProgressRow::countText(p));
                r["timeLeft"] = q(PrivacyProgressRow::timeLeftText(p, privacyStart_, now).value_or(""));
                break;
            }
            case MenuBarMenu::Row::keyReminder:
                r["title"] = KeyReminderRow::title;
                r["detail"] = KeyReminderRow::detail;
                r["tint"] = KeyReminderRow::tintOpacity(hovering_.contains("keyReminder"));
                break;
            case MenuBarMenu::Row::stoppedLeftovers:
                r["title"] = StoppedLeftoversRow::title;
                r["detail"] = q(StoppedLeftoversRow::detail(s.leftoverBytes, s.puttingBack));
                r["showsButton"] = StoppedLeftoversRow::showsButton(s.puttingBack);
                break;
            case MenuBarMenu::Row::almostFull:
                r["title"] = q(AlmostFullRow::title(s.account->usedBytes, s.account->quotaBytes));
                r["detail"] = q(AlmostFullRow::detail(s.account->usedBytes, s.account->quotaBytes));
                break;
        }
        // Has to give the same text as rowKey(), since a held view gets its keys from there and
        // the two are compared.
        rowKeys.push_back(r.value("kind").toString() + ":" + r.value("id").toString());
        rows.push_back(r);
    }
    // Forgotten once the row is gone. If it returns with 500 bytes done, the rate counts from that
    // moment and those 500, not from the first showing.
    if (!privacyShown) privacyStart_.reset();
    // Comes after the loop, where uploadCard() may have just used and set these fields.
    if (!MenuBarMenu::showsUploadCard(s)) {
        // A new card starts with its own state.
        confirming_ = false;
        showsMore_ = false;
        headlinePath_.reset();
    }
    v["rows"] = rows;
    v["rowKeys"] = rowKeys;
    v["buttonsA"] = buttons(MenuBarMenu::buttonsA(s));
    v["buttonsB"] = buttons(MenuBarMenu::buttonsB(s));
    v["bottom"] = buttons(MenuBarMenu::bottomButtons(s));
    return v;
}

// Takes the keys build() looks up: "uploadCard", "keyReminder", "waiting:" with a path and "web:"
// with an id. Entering a part twice, or leaving one that was not entered, changes nothing and
// posts no refresh.
void PanelModel::setHovering(const QString& part, bool on) {
    const auto key = part.toStdString();
    // Posted: the keys moving on can tell of it while the rows' bindings are being evaluated.
    if (on ? hovering_.insert(key).second : hovering_.erase(key) > 0) scheduleRefresh();
}

void PanelModel::setPointerInside(bool inside) {
    // Each move over the panel holds what it shows as it is now.
    const bool changed = inside != pointerInside_;
    // holding_ is set even when the pointer was already inside: letGo() clears it after a click,
    // and the next move starts a new hold on the view as it then is.
    pointerInside_ = inside;
    holding_ = inside;
    if (changed) Q_EMIT pointerInsideChanged();
    // Leaving ends the hold, and refreshing at once clears the blanks and brings in the items that
    // waited.
    if (!inside) refresh();
}

// Ends the hold without refreshing; trigger() does that once the action is done. pointerInside_
// stays as it is, since the pointer has not moved.
void PanelModel::letGo() {
    holding_ = false;
    Q_EMIT acted();
}

// Clears the hover keys and the pointer state itself rather than waiting for the parts to report
// that the pointer left. The hold has to be off before refresh(), or the blanks would stay in the
// view for the next opening.
void PanelModel::panelClosed() {
    hovering_.clear();
    holding_ = false;
    if (pointerInside_) {
        pointerInside_ = false;
        Q_EMIT pointerInsideChanged();
    }
    model_.endDrag();
    refresh();
}

// Runs one action in a fixed order: end the hold, close the panel if the id calls for it, act,
// refresh. The argument is used only by "removeWebUpload", as an id, and by "stopWaiting", as a
// path.
void PanelModel::trigger(const QString& idText, const QString& argument) {
    const std::string id = idText.toStdString();
    const Date now = actions_.now();
    // A callback that was not supplied is skipped, so its button then does nothing.
    auto call = [](const auto& f, auto&&... a) {
        if (f) f(std::forward<decltype(a)>(a)...);
    };
    // What pauseUploads() returns goes into the model, whose observers then redraw the card.
    // nullopt stands for no pause, which is how "resume" uses it.
    auto pause = [this](std::optional<Date> until) {
        model_.uploadsPausedUntil.set(UploadCard::pauseUploads(until, SharedContainer::uploadSettingsFile()));
    };
    // What the user does here shows at once, wherever it moves things.
    letGo();
    // Comes before the action, so that the panel is told to close before a window or page is
    // opened.
    if (MenuBarMenu::closesPanel(id) || id == "close") call(actions_.closePanel);
    const auto headline = UploadCard::headlineFile(model_.uploads.get().status);
    if (id == "search") {
        call(actions_.showSearch);
    } else if (id == "openInFinder") {
        call(actions_.openInFinder);
    } else if (id == "account") {
        call(actions_.openWebPage, std::string("app"));
    } else if (id == "getMore") {
        call(actions_.openWebPage, std::string("app/plan"));
    } else if (id == "feedback") {
        call(actions_.openWindow, std::string("feedback"));
    } else if (id == "finishSetup") {
        // A step put off with Not Now is what is left to finish.
        model_.finishSettingUp();
        call(actions_.openWindow, std::string("main"));
    } else if (id == "settings") {
        call(actions_.openSettings);
    } else if (id == "keyReminder") {
        call(actions_.openSettingsAt, std::string("privacy"));
    } else if (id == "updateApp") {
        model_.openUpdatePage();
    } else if (id == "softwareUpdate") {
        model_.openSoftwareUpdates();
    } else if (id == "restartMac") {
        call(actions_.confirmRestart);
    } else if (id == "finderActions") {
        call(actions_.showFileManagerHelp);
    } else if (id == "quit") {
        call(actions_.quit);
    } else if (id == "tryAgain") {
        model_.connect();
    } else if (id == "undo") {
        model_.undoStop();
    } else if (id == "ok") {
        model_.dismissFailedCopies();
    } else if (id == "putBack") {
        model_.putBackLeftovers();
    } else if (id == "pauseHour") {
        // An hour from the click: at 14:20 this pauses until 15:20.
        pause(now + 3600s);
    } else if (id == "pauseTomorrow") {
        pause(UploadSettings::tomorrowMorning(now));
    } else if (id == "resume") {
        pause(std::nullopt);
    } else if (id == "removeWebUpload") {
        const auto& list = model_.webUploads.get();
        // Looked up by id in the current list, as the upload may have gone since the row was
        // drawn; then nothing is removed.
        const auto it = std::find_if(list.begin(), list.end(),
                                     [&](const WebUpload& u) { return u.id == argument.toStdString(); });
        if (it != list.end()) model_.removeWebUpload(*it);
    } else if (id == "stopAsk") {
        // The Downloads note is shown only when no dropped original holds the same bytes, which
        // takes a look at the disk: the confirmation opens once that answer is in.
        if (headline) {
            // The answer may come after this object is gone, so the callback holds a guarded
            // pointer rather than this.
            QPointer<PanelModel> self(this);
            model_.droppedOriginal(
                headline->path, [self, path = headline->path](std::optional<std::filesystem::path> original) {
                    // An answer for a file that is no longer the headline is dropped, or the
                    // question would open over another file with the wrong note.
                    if (!self || self->headlinePath_ != path) return;
                    self->confirming_ = true;
                    self->stopNoteShown_ = !original;
                    // Needed here because the refresh at the end of trigger() may have run before
                    // the answer came.
                    self->scheduleRefresh();
                });
        }
    } else if (id == "keepUploading") {
        confirming_ = false;
    } else if (id == "stop") {
        confirming_ = false;
        if (headline) model_.stopUploads({headline->path});
    } else if (id == "stopAll") {
        confirming_ = false;
        // Takes the paths from the model's status at the time of the click, not from the card as
        // it was drawn.
        model_.stopUploads(model_.uploads.get().status.stoppablePaths);
    } else if (id == "stopWaiting") {
        model_.stopUploads({argument.toStdString()});
    } else if (id == "toggleMore") {
        showsMore_ = !showsMore_;
    } else {
        // "close" was dealt with at the top, so only an id that no branch knows is logged.
        if (id != "close") log::logger("App").error("panel: no action for {}", id);
    }
    // Direct, so that changes to the card's own flags, which have no observer, show as well. The
    // observers may post another refresh, which finds nothing new if the view is already up to
    // date.
    refresh();
}

}  // namespace zarvo
