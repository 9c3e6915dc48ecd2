import QtQuick 2.15

// The right half of the View | Control split button.
CwcViewButton {
    roundLeft: false
}
