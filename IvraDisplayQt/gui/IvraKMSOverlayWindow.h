// The keyboard-and-mouse sharing's full-screen transparent window (Qt Widgets, on the GUI thread), the
// program's side of the sharing's overlay port.
#pragma once

#include <QPointer>

#include "Subsystems/sessions/kms/KMSManager.h"

class QWidget;

class IvraKMSOverlayWindow final : public Ivra::Sessions::KMSOverlayWindow {
public:
    // Made on any thread; the window lives on the GUI thread (none without a widget application).
    IvraKMSOverlayWindow();
    ~IvraKMSOverlayWindow() override;
    IvraKMSOverlayWindow(const IvraKMSOverlayWindow&) = delete;
    IvraKMSOverlayWindow& operator=(const IvraKMSOverlayWindow&) = delete;

    void show(bool visible) override;

private:
    QPointer<QWidget> m_widget;
};
