// The viewer's picture on the software scene graph: the newest decoded picture drawn as an image node,
// fitted into the item with its aspect kept (the item is laid out and turned as the video output is).
// The OpenGL scene graph keeps the video output instead.
#pragma once

#include <QImage>
#include <QQuickItem>

namespace Ivra::Video::Viewer {

class Ivra_ViewerPictureItem : public QQuickItem {
    Q_OBJECT
public:
    explicit Ivra_ViewerPictureItem(QQuickItem* parent = nullptr);

    // The picture to show from the next frame on (GUI thread); it is shared, not copied.
    void setPicture(const QImage& picture);
    const QImage& picture() const { return m_picture; }

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;

private:
    QImage m_picture;
    bool m_changed = false;
};

}  // namespace Ivra::Video::Viewer
