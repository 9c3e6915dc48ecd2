#include "Subsystems/sessions/delegate/Ivra_CursorPng.h"

#include <QBuffer>
#include <QImage>

std::vector<uint8_t> Ivra_EncodeCursorPng(const Ivra::Video::CursorImage& image) {
    if (image.width <= 0 || image.height <= 0 || image.width > 8192 || image.height > 8192) return {};
    if (image.bgra.size() < size_t(image.width) * size_t(image.height) * 4) return {};
    // Straight-alpha BGRA in memory is ARGB32 on a little-endian machine.
    const QImage view(image.bgra.data(), image.width, image.height, image.width * 4, QImage::Format_ARGB32);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly) || !view.save(&buffer, "PNG")) return {};
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}
