#include "Subsystems/sessions/delegate/Ivra_DelegateVideoSession.h"

#include "Subsystems/sessions/delegate/Ivra_MainAppConnectionDelegate.h"

void Ivra_DelegateVideoSession::sendVideoData(const uint8_t* data, int32_t length, VideoCodec codec,
                                              uint64_t captureMs, int32_t width, int32_t height) {
    m_delegate.sendVideoData(data, length, static_cast<uint32_t>(codec), captureMs, width, height);
}

void Ivra_DelegateVideoSession::setCursorHidden(int32_t hidden) { m_delegate.setPointerHiddenByCapture(hidden); }

std::wstring Ivra_DelegateVideoSession::connectionId() { return m_delegate.connectionId(); }

bool Ivra_DelegateVideoSession::sendCursorImageUpdate(const Ivra::Video::CursorImage& image, int32_t hotX,
                                                      int32_t hotY) {
    return m_delegate.SendCursorImageUpdate(image, hotX, hotY);
}

bool Ivra_DelegateVideoSession::updateCursorScale(int32_t x, int32_t y, bool visible) {
    m_delegate.updateCursorPosition(x, y, visible);
    return true;
}
