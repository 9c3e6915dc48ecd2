#include "Subsystems/IvraVideo/Viewer/Ivra_ViewerPictureItem.h"

#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGTexture>

namespace Ivra::Video::Viewer {

Ivra_ViewerPictureItem::Ivra_ViewerPictureItem(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemHasContents, true);
}

void Ivra_ViewerPictureItem::setPicture(const QImage& picture) {
    m_picture = picture;
    m_changed = true;
    update();
}

QSGNode* Ivra_ViewerPictureItem::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    auto* node = static_cast<QSGImageNode*>(old);
    if (m_picture.isNull() || width() <= 0 || height() <= 0 || !window()) {
        delete node;
        return nullptr;
    }
    if (!node) {
        node = window()->createImageNode();
        node->setOwnsTexture(true);
        node->setFiltering(QSGTexture::Linear);
        m_changed = true;
    }
    if (m_changed || !node->texture()) {
        node->setTexture(window()->createTextureFromImage(m_picture));
        m_changed = false;
    }
    // Fitted with the aspect kept, centred.
    const qreal scale = std::min(width() / m_picture.width(), height() / m_picture.height());
    const qreal w = m_picture.width() * scale, h = m_picture.height() * scale;
    node->setRect(QRectF((width() - w) / 2, (height() - h) / 2, w, h));
    node->setSourceRect(QRectF(0, 0, m_picture.width(), m_picture.height()));
    return node;
}

}  // namespace Ivra::Video::Viewer
