import QtQuick
import QtQuick.Layouts

// The app or the system needs an update.
ColumnLayout {
    property var t: main.texts
    property bool system: false
    spacing: 24
    Header {
        title: system ? t.systemUpdateTitle : t.appUpdateTitle
        subtitle: system ? t.systemUpdateText : t.appUpdateText
    }
}
