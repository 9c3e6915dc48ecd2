// The viewer's picture on the software scene graph: the newest decoded picture drawn fitted into the item
// with its aspect kept (the item is laid out and turned as the video output is). An image is drawn as an
// image node; a picture kept from the decoder is converted by a node of its own straight into the
// window's backing store as the window is drawn, so no image is made for it and none is copied into the
// window. The OpenGL scene graph keeps the video output instead.
#pragma once

#include "Subsystems/IvraVideo/Decoder/Ivra_VideoDecoder.h"

#include <QImage>
#include <QQuickItem>

#include <memory>

namespace Ivra::Video::Viewer {

class Ivra_ViewerPictureItem : public QQuickItem {
    Q_OBJECT
public:
    explicit Ivra_ViewerPictureItem(QQuickItem* parent = nullptr);

    // The picture to show from the next frame on (GUI thread); it is shared, not copied.
    void setPicture(const QImage& picture);
    const QImage& picture() const { return m_picture; }
    // A decoder's picture to show from the next frame on (GUI thread), converted as it is drawn.
    void setHeldPicture(std::shared_ptr<Decoder::Ivra_HeldPicture> picture);
    // How the held pictures were drawn: straight into the backing store, or through an image first (a
    // turned window, a partial repaint, a backing store that is not an image of 32-bit pixels).
    uint64_t directDraws() const;
    uint64_t imageDraws() const;

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;

private:
    QRectF FittedRect(int width, int height) const;

    QImage m_picture;
    std::shared_ptr<Decoder::Ivra_HeldPicture> m_held;
    bool m_changed = false;
    class HeldPictureNode;
    std::shared_ptr<std::pair<uint64_t, uint64_t>> m_draws;  // direct and image draws, shared with the node
};

}  // namespace Ivra::Video::Viewer
