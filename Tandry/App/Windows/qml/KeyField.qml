import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A single-line field for a recovery key: monospaced, no formatting while typing.
TextField {
    placeholderText: main.texts.keyPlaceholder
    font.family: "monospace"
    font.pixelSize: 14
    inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhSensitiveData
    Layout.fillWidth: true
}
