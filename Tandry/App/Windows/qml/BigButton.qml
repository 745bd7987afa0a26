import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "Fonts.js" as Fonts

// The prominent full-width button of a screen.
Button {
    property bool prominent: true
    highlighted: prominent
    font.bold: true
    font.pointSize: Fonts.pt(14)
    topPadding: 10
    bottomPadding: 10
    Layout.fillWidth: true
    FocusRing {}
}
