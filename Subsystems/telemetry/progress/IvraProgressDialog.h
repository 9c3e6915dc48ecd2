// The small modeless progress dialog: one line of text while a long operation runs on the thread that
// owns it (the interface thread), and a run of the diagnostics report behind it. One dialog per process.
#pragma once

#include "Subsystems/telemetry/IvraDiagnosticsReport.h"

#include <string>

class QWidget;

namespace Ivra::Diagnostics {

// Creates the dialog (titled, owned by the window, centred on the primary screen) unless one exists.
void ShowProgressDialog(const std::wstring& title, QWidget* owner);
// Shows the text and lets the dialog repaint; nothing without a dialog.
void SetProgressText(const std::wstring& text);
void CloseProgressDialog();
QWidget* GetProgressDialogWindow();

// Where the dialog's top-left corner goes: the screen's halves less the dialog's (its size plus one
// pixel each way).
void CentredPosition(int screenWidth, int screenHeight, int dialogWidth, int dialogHeight, int* x, int* y);

// The progress of a report run, shown in the dialog.
class IvraDialogProgress : public IvraDiagnosticsProgress {
public:
    void SetProgressText(const std::wstring& text) override { Ivra::Diagnostics::SetProgressText(text); }
};

// Writes the whole report to the path with the dialog shown meanwhile (the interface's diagnostics
// command); false with *error.
bool RunDiagnosticsReportWithDialog(QWidget* owner, const std::string& path, const DiagnosticsOptions& options,
                                    std::string* error = nullptr);

}  // namespace Ivra::Diagnostics
