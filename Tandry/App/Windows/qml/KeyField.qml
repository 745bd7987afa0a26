import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "Fonts.js" as Fonts

// A single-line field for a recovery key: monospaced, no formatting while typing. Return hands
// over the text as it stands, with any text still being composed committed first.
TextField {
    id: field
    signal submitted(string typed)
    placeholderText: main.texts.keyPlaceholder
    font.family: "monospace"
    font.pointSize: Fonts.pt(14)
    inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhSensitiveData
    Layout.fillWidth: true
    function submit(event) {
        event.accepted = true
        if (event.isAutoRepeat) return
        Qt.inputMethod.commit()
        field.submitted(field.text)
    }
    Keys.onReturnPressed: (event) => submit(event)
    Keys.onEnterPressed: (event) => submit(event)
    FocusRing { forAnyFocus: true }
}
