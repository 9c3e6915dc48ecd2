#include "Subsystems/telemetry/progress/IvraProgressDialog.h"

#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QScreen>

namespace Ivra::Diagnostics {

namespace {

constexpr int kLabelId = 19001;

// The dialog as its resource describes it: 270 by 40 dialog units with a label at 10, 10 of 250 by 30.
class ProgressDialog : public QDialog {
public:
    explicit ProgressDialog(QWidget* owner) : QDialog(owner, Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint) {
        setObjectName(QStringLiteral("IvraProgressDialog"));
        setModal(false);
        const QFontMetrics metrics(font());
        // A dialog unit is a quarter of the average character width across and an eighth of its height down.
        const int ux = std::max(1, metrics.averageCharWidth());
        const int uy = std::max(1, metrics.height());
        m_label = new QLabel(QStringLiteral("Operation in progress."), this);
        m_label->setObjectName(QStringLiteral("label%1").arg(kLabelId));
        m_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        m_label->setWordWrap(true);
        m_label->setGeometry(10 * ux / 4, 10 * uy / 8, 250 * ux / 4, 30 * uy / 8);
        setFixedSize(270 * ux / 4, 40 * uy / 8);
    }
    QLabel* Label() const { return m_label; }

protected:
    void showEvent(QShowEvent* event) override {
        QDialog::showEvent(event);
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            int x = 0, y = 0;
            const QRect frame = frameGeometry();
            CentredPosition(screen->geometry().width(), screen->geometry().height(), frame.width(), frame.height(), &x, &y);
            move(screen->geometry().x() + x, screen->geometry().y() + y);
        }
    }

private:
    QLabel* m_label = nullptr;
};

QPointer<ProgressDialog> g_dialog;

}  // namespace

void CentredPosition(int screenWidth, int screenHeight, int dialogWidth, int dialogHeight, int* x, int* y) {
    *x = screenWidth / 2 - (dialogWidth + 1) / 2;
    *y = screenHeight / 2 - (dialogHeight + 1) / 2;
}

void ShowProgressDialog(const std::wstring& title, QWidget* owner) {
    if (g_dialog || !qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    g_dialog = new ProgressDialog(owner);
    g_dialog->setAttribute(Qt::WA_DeleteOnClose, false);
    g_dialog->setWindowTitle(QString::fromStdWString(title));
    g_dialog->show();
    QCoreApplication::processEvents();
}

void SetProgressText(const std::wstring& text) {
    if (!g_dialog) return;
    g_dialog->Label()->setText(QString::fromStdWString(text));
    g_dialog->Label()->repaint();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void CloseProgressDialog() {
    if (!g_dialog) return;
    delete g_dialog.data();
    g_dialog = nullptr;
}

QWidget* GetProgressDialogWindow() { return g_dialog.data(); }

bool RunDiagnosticsReportWithDialog(QWidget* owner, const std::string& path, const DiagnosticsOptions& options,
                                    std::string* error) {
    ShowProgressDialog(L"Ivra Display diagnostics", owner);
    IvraDialogProgress progress;
    const bool ok = WriteDiagnosticsReport(path, options, progress, error);
    CloseProgressDialog();
    return ok;
}

}  // namespace Ivra::Diagnostics
