import QtQuick 2.15
import com.ivra.globals 1.0

DialogPlaceholder {
    property bool needsInstall: false
    title: qsTranslate("AMDSAlertDialog", "Ivra cannot detect Apple devices via USB")
    height: 240 * Globals.displayScale
    onWindowIDChanged: uiSignalsBridge.setAmdsDialogId(windowID)
}
