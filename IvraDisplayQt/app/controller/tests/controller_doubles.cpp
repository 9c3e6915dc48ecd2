#include "controller_doubles.h"

#include <QPainter>

namespace ControllerTest {

void RecordingViewer::PresentImage(QImage* image) {
    std::unique_ptr<QImage> owned(image);
    std::lock_guard<std::mutex> l(lock);
    ++presented;
    if (paint) {
        if (canvas.size() != owned->size()) canvas = QImage(owned->size(), QImage::Format_RGB32);
        QPainter p(&canvas);
        p.drawImage(0, 0, *owned);
    } else {
        last = *owned;
    }
}

}  // namespace ControllerTest
