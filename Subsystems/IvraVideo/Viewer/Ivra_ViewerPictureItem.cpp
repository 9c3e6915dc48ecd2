#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerPictureItem.h"

#include <QPainter>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGRenderNode>
#include <QSGRendererInterface>
#include <QSGTexture>

#include <algorithm>
#include <cmath>

namespace Ivra::Video::Viewer {

// Draws a held picture on the software scene graph. The window's painter paints into its backing store;
// where that is an image of 32-bit pixels, the node's rectangle maps onto whole device pixels without
// turning or scaling, and the repaint covers all of it, the picture is converted right there. Anywhere
// else it is converted into an image once and painted as an image is.
class Ivra_ViewerPictureItem::HeldPictureNode : public QSGRenderNode {
public:
    HeldPictureNode(QQuickWindow* window, std::shared_ptr<std::pair<uint64_t, uint64_t>> draws)
        : m_window(window), m_draws(std::move(draws)) {}

    void Set(std::shared_ptr<Decoder::Ivra_HeldPicture> picture, const QRectF& rect) {
        if (picture != m_picture) m_converted = QImage();
        m_picture = std::move(picture);
        m_rect = rect;
        markDirty(QSGNode::DirtyMaterial);
    }

    StateFlags changedStates() const override { return {}; }
    // Opaque: what lies under the picture (the window's background) is not painted first.
    RenderingFlags flags() const override { return BoundedRectRendering | OpaqueRendering; }
    QRectF rect() const override { return m_rect; }

    void render(const RenderState* state) override {
        if (!m_picture || m_rect.isEmpty() || !m_window) return;
        QSGRendererInterface* ri = m_window->rendererInterface();
        auto* painter = static_cast<QPainter*>(ri ? ri->getResource(m_window, QSGRendererInterface::PainterResource)
                                                  : nullptr);
        if (!painter) return;
        const QTransform transform = matrix() ? matrix()->toTransform() : QTransform();
        if (DrawDirect(painter, transform, state)) {
            ++m_draws->first;
            return;
        }
        // Through an image of the rectangle's size (made once per picture).
        const QSize size(std::max(1, int(std::lround(m_rect.width()))), std::max(1, int(std::lround(m_rect.height()))));
        if (m_converted.size() != size) {
            m_converted = QImage(size, QImage::Format_RGB32);
            if (m_converted.isNull() || !m_picture->ConvertTo(m_converted.bits(), int32_t(m_converted.bytesPerLine()),
                                                              size.width(), size.height())) {
                m_converted = QImage();
                return;
            }
        }
        painter->save();
        painter->setTransform(transform);
        if (state && state->clipRegion()) painter->setClipRegion(transform.inverted().map(*state->clipRegion()));
        painter->setOpacity(inheritedOpacity());
        painter->setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter->drawImage(m_rect, m_converted);
        painter->restore();
        ++m_draws->second;
    }

private:
    bool DrawDirect(QPainter* painter, const QTransform& transform, const RenderState* state) {
        QPaintDevice* device = painter->device();
        if (!device || device->devType() != QInternal::Image || transform.type() > QTransform::TxTranslate ||
            inheritedOpacity() < 1.0)
            return false;
        auto* image = static_cast<QImage*>(device);
        if (image->format() != QImage::Format_RGB32 && image->format() != QImage::Format_ARGB32_Premultiplied &&
            image->format() != QImage::Format_ARGB32)
            return false;
        if (image->devicePixelRatio() != 1.0) return false;
        const QRectF mapped = transform.mapRect(m_rect);
        const QRect target(int(std::lround(mapped.x())), int(std::lround(mapped.y())), int(std::lround(mapped.width())),
                           int(std::lround(mapped.height())));
        if (target.isEmpty() || !image->rect().contains(target)) return false;
        // A repaint of a part only (the rest of the window keeps what it shows over the picture).
        if (state && state->clipRegion() && !(QRegion(target) - *state->clipRegion()).isEmpty()) return false;
        if (painter->hasClipping() && !(QRegion(target) - painter->clipRegion() * painter->transform()).isEmpty())
            return false;
        uchar* bits = image->bits() + ptrdiff_t(target.y()) * image->bytesPerLine() + ptrdiff_t(target.x()) * 4;
        return m_picture->ConvertTo(bits, int32_t(image->bytesPerLine()), target.width(), target.height());
    }

    QQuickWindow* const m_window;
    const std::shared_ptr<std::pair<uint64_t, uint64_t>> m_draws;
    std::shared_ptr<Decoder::Ivra_HeldPicture> m_picture;
    QRectF m_rect;
    QImage m_converted;
};

Ivra_ViewerPictureItem::Ivra_ViewerPictureItem(QQuickItem* parent)
    : QQuickItem(parent), m_draws(std::make_shared<std::pair<uint64_t, uint64_t>>(0, 0)) {
    setFlag(ItemHasContents, true);
}

void Ivra_ViewerPictureItem::setPicture(const QImage& picture) {
    m_picture = picture;
    m_held.reset();
    m_changed = true;
    update();
}

void Ivra_ViewerPictureItem::setHeldPicture(std::shared_ptr<Decoder::Ivra_HeldPicture> picture) {
    m_held = std::move(picture);
    m_picture = QImage();
    m_changed = true;
    update();
}

uint64_t Ivra_ViewerPictureItem::directDraws() const { return m_draws->first; }
uint64_t Ivra_ViewerPictureItem::imageDraws() const { return m_draws->second; }

QRectF Ivra_ViewerPictureItem::FittedRect(int w, int h) const {
    // Fitted with the aspect kept, centred.
    const qreal scale = std::min(width() / w, height() / h);
    const qreal fw = w * scale, fh = h * scale;
    return QRectF((width() - fw) / 2, (height() - fh) / 2, fw, fh);
}

QSGNode* Ivra_ViewerPictureItem::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    if (width() <= 0 || height() <= 0 || !window() || (m_picture.isNull() && !m_held)) {
        delete old;
        return nullptr;
    }
    if (m_held) {
        auto* node = old && old->type() == QSGNode::RenderNodeType ? static_cast<HeldPictureNode*>(old) : nullptr;
        if (!node) {
            delete old;
            node = new HeldPictureNode(window(), m_draws);
        }
        node->Set(m_held, FittedRect(m_held->Width(), m_held->Height()));
        m_changed = false;
        return node;
    }
    auto* node = old && old->type() == QSGNode::GeometryNodeType ? static_cast<QSGImageNode*>(old) : nullptr;
    if (!node) {
        delete old;
        node = window()->createImageNode();
        node->setOwnsTexture(true);
        node->setFiltering(QSGTexture::Linear);
        m_changed = true;
    }
    if (m_changed || !node->texture()) {
        node->setTexture(window()->createTextureFromImage(m_picture));
        m_changed = false;
    }
    node->setRect(FittedRect(m_picture.width(), m_picture.height()));
    node->setSourceRect(QRectF(0, 0, m_picture.width(), m_picture.height()));
    return node;
}

}  // namespace Ivra::Video::Viewer
