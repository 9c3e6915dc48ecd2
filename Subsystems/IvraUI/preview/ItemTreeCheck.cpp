#include "Subsystems/IvraUI/preview/ItemTreeCheck.h"

#include <QColor>
#include <QFont>
#include <QHash>
#include <QQuickItem>
#include <QQuickWindow>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace Ivra::UI::Preview {

namespace {

enum class Kind { Other, Text, Input, Control, Image, Rectangle };

struct Node {
    QQuickItem* item = nullptr;
    Kind kind = Kind::Other;
    QRectF rect;        // scene rectangle of what the item paints (a text's glyphs, an image's picture)
    QRectF boxClip;     // clipping by ancestors that do not scroll
    QRectF scrollClip;  // clipping by flickables
    QRectF visible;     // rect within both clips
    QQuickItem* clipper = nullptr;  // the innermost clipping ancestor that does not scroll
    double opacity = 1;
    QQuickItem* layer = nullptr;  // the popup the item is in, or null for the window's own items
    int order = 0;      // paint order
    bool hidden = false;
};

const QRectF kEverywhere(-1e7, -1e7, 2e7, 2e7);

bool Inherits(const QObject* o, const char* name) { return o->inherits(name); }

QString TypeName(const QObject* o) {
    QString name = QString::fromLatin1(o->metaObject()->className());
    const int qml = name.indexOf(QLatin1String("_QMLTYPE"));
    if (qml > 0) name.truncate(qml);
    const int qmlAlt = name.indexOf(QLatin1String("_QML_"));
    if (qmlAlt > 0) name.truncate(qmlAlt);
    if (name.startsWith(QLatin1String("QQuick"))) name = name.mid(6);
    return name;
}

QString Describe(const Node& n) {
    QString d = TypeName(n.item);
    if (!n.item->objectName().isEmpty()) d += QLatin1Char('#') + n.item->objectName();
    const QVariant text = n.item->property("text");
    if (text.isValid() && !text.toString().isEmpty()) {
        QString t = text.toString().simplified();
        if (t.size() > 40) t = t.left(40) + QStringLiteral("...");
        d += QStringLiteral(" \"") + t + QLatin1Char('"');
    } else if (n.kind == Kind::Image) {
        d += QLatin1Char(' ') + n.item->property("source").toUrl().path();
    }
    const QRect r = n.rect.toAlignedRect();
    d += QStringLiteral(" at %1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    return d;
}

bool IsPopupItem(const QQuickItem* item) { return Inherits(item, "QQuickPopupItem"); }

bool IsControl(const QQuickItem* item) {
    if (Inherits(item, "QQuickControl"))
        return !IsPopupItem(item) && !Inherits(item, "QQuickPane") && !Inherits(item, "QQuickOverlay");
    return item->activeFocusOnTab();
}

Kind KindOf(const QQuickItem* item) {
    if (Inherits(item, "QQuickText")) return Kind::Text;
    if (Inherits(item, "QQuickTextInput") || Inherits(item, "QQuickTextEdit")) return Kind::Input;
    if (IsControl(item)) return Kind::Control;
    if (Inherits(item, "QQuickImage")) return Kind::Image;
    if (Inherits(item, "QQuickRectangle")) return Kind::Rectangle;
    return Kind::Other;
}

// What a text or an image paints within its item.
QRectF PaintedRect(const QQuickItem* item, Kind kind) {
    QRectF r(0, 0, item->width(), item->height());
    if (kind == Kind::Text) {
        const double cw = item->property("contentWidth").toDouble();
        const double ch = item->property("contentHeight").toDouble();
        const int h = item->property("effectiveHorizontalAlignment").toInt();
        const int v = item->property("verticalAlignment").toInt();
        double x = 0, y = 0;
        if (h & Qt::AlignRight) x = r.width() - cw;
        else if (h & Qt::AlignHCenter) x = (r.width() - cw) / 2;
        if (v & Qt::AlignBottom) y = r.height() - ch;
        else if (v & Qt::AlignVCenter) y = (r.height() - ch) / 2;
        r = QRectF(x, y, cw, ch);
    } else if (kind == Kind::Image) {
        const double pw = item->property("paintedWidth").toDouble();
        const double ph = item->property("paintedHeight").toDouble();
        if (pw > 0 && ph > 0 && (pw < r.width() || ph < r.height()))
            r = QRectF((r.width() - pw) / 2, (r.height() - ph) / 2, pw, ph);
    }
    return item->mapRectToScene(r);
}

void Collect(QQuickItem* item, const Node& parent, std::vector<Node>& out) {
    if (!item->isVisible() || item->opacity() <= 0.01) return;
    Node n;
    n.item = item;
    n.kind = KindOf(item);
    n.opacity = parent.opacity * item->opacity();
    n.layer = IsPopupItem(item) ? item : parent.layer;
    n.boxClip = parent.boxClip;
    n.scrollClip = parent.scrollClip;
    n.clipper = parent.clipper;
    n.rect = PaintedRect(item, n.kind);
    n.visible = n.rect & n.boxClip & n.scrollClip;
    n.order = int(out.size());
    out.push_back(n);
    if (item->clip()) {
        const QRectF own = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        if (Inherits(item, "QQuickFlickable")) {
            // It scrolls only where its content is larger: across the other way it is a box like others.
            n.scrollClip &= own;
            const bool across = item->property("contentWidth").toDouble() > item->width() + 1;
            const bool down = item->property("contentHeight").toDouble() > item->height() + 1;
            if (!across || !down) {
                QRectF box = kEverywhere;
                if (!across) box.setLeft(own.left()), box.setRight(own.right());
                if (!down) box.setTop(own.top()), box.setBottom(own.bottom());
                n.boxClip &= box;
                n.clipper = item;
            }
        } else {
            n.boxClip &= own;
            n.clipper = item;
        }
    }
    QList<QQuickItem*> children = item->childItems();
    std::stable_sort(children.begin(), children.end(), [](QQuickItem* a, QQuickItem* b) { return a->z() < b->z(); });
    for (QQuickItem* child : children) Collect(child, n, out);
}

double Channel(int c) {
    const double v = c / 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double Luminance(QRgb c) { return 0.2126 * Channel(qRed(c)) + 0.7152 * Channel(qGreen(c)) + 0.0722 * Channel(qBlue(c)); }

QRgb Over(const QColor& top, double opacity, QRgb below) {
    const double a = top.alphaF() * opacity;
    auto mix = [a](int t, int b) { return int(std::lround(t * a + b * (1 - a))); };
    return qRgb(mix(top.red(), qRed(below)), mix(top.green(), qGreen(below)), mix(top.blue(), qBlue(below)));
}

// The picture's pixels of a scene rectangle.
QRect PixelRect(const QRectF& scene, double dpr, const QImage& picture) {
    const QRectF device(scene.x() * dpr, scene.y() * dpr, scene.width() * dpr, scene.height() * dpr);
    return device.toAlignedRect() & picture.rect();
}

// The colour most pixels of r have: what is behind a text, whose glyphs cover few of them.
QRgb MostCommon(const QImage& picture, const QRect& r) {
    QHash<QRgb, int> counts;
    QRgb best = 0;
    int bestCount = -1;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
        for (int x = r.left(); x <= r.right(); ++x) {
            const int c = ++counts[line[x] | 0xff000000];
            if (c > bestCount) bestCount = c, best = line[x] | 0xff000000;
        }
    }
    return best;
}

// The colour around r: the most common one of a frame two pixels wide just outside it.
QRgb Around(const QImage& picture, const QRect& r) {
    QHash<QRgb, int> counts;
    const QRect outer = r.adjusted(-2, -2, 2, 2) & picture.rect();
    for (int y = outer.top(); y <= outer.bottom(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
        for (int x = outer.left(); x <= outer.right(); ++x)
            if (!r.contains(x, y)) ++counts[line[x] | 0xff000000];
    }
    QRgb best = MostCommon(picture, r);
    int bestCount = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > bestCount) bestCount = it.value(), best = it.key();
    return best;
}

double MaxContrastIn(const QImage& picture, const QRect& r, QRgb against) {
    double best = 1;
    for (int y = r.top(); y <= r.bottom(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
        for (int x = r.left(); x <= r.right(); ++x) best = std::max(best, ContrastRatio(line[x], against));
    }
    return best;
}

bool Large(const QQuickItem* item, double scale) {
    const QFont font = item->property("font").value<QFont>();
    const double px = (font.pixelSize() > 0 ? font.pixelSize() : font.pointSizeF() * 96 * scale / 72) / scale;
    return px >= 24 || (font.weight() >= QFont::Bold && px >= 18.66);
}

int ColourDistance(const QColor& a, const QColor& b) {
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

bool IsFocusMark(const QQuickItem* item) { return TypeName(item) == QLatin1String("FocusMark"); }

QString Fmt(double v) { return QString::number(v, 'f', 2); }

}  // namespace

double ContrastRatio(QRgb a, QRgb b) {
    const double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QStringList CheckItemTree(QQuickWindow* window, const QImage& grabbed, double scale) {
    QStringList faults;
    if (!window || grabbed.isNull()) return {QStringLiteral("no window or picture to check")};
    const QImage picture = grabbed.convertToFormat(QImage::Format_RGB32);
    const double dpr = double(picture.width()) / std::max(1, window->width());
    const QRectF windowRect(0, 0, window->width(), window->height());

    Node root;
    root.boxClip = root.scrollClip = kEverywhere;
    std::vector<Node> nodes;
    Collect(window->contentItem(), root, nodes);

    // Items a modal popup puts behind its dimmed backdrop are not read; items under an opaque box painted
    // later (a page over a page, a menu over a page) are not seen.
    bool modalOpen = false;
    for (const Node& n : nodes)
        if (n.layer == n.item && n.item->parent() && n.item->parent()->property("modal").toBool()) modalOpen = true;
    for (Node& n : nodes) {
        if (modalOpen && !n.layer) n.hidden = true;
        if (n.visible.isEmpty()) n.hidden = true;
    }
    for (const Node& cover : nodes) {
        const bool popup = cover.layer == cover.item;
        const bool opaqueBox = cover.kind == Kind::Rectangle && cover.opacity >= 0.99 &&
                               cover.item->property("color").value<QColor>().alpha() == 255;
        if (!popup && !opaqueBox) continue;
        for (Node& n : nodes) {
            if (n.hidden || n.order >= cover.order || cover.item->isAncestorOf(n.item)) continue;
            if (n.item->isAncestorOf(cover.item)) continue;
            if (cover.visible.contains(n.visible) || (popup && cover.visible.intersects(n.visible)))
                n.hidden = true;
        }
    }

    auto readable = [](const Node& n) {
        if (n.hidden) return false;
        if (n.kind == Kind::Text || n.kind == Kind::Input) return !n.item->property("text").toString().isEmpty();
        return n.kind == Kind::Control;
    };

    for (const Node& n : nodes) {
        if (n.hidden) continue;
        const bool isText = n.kind == Kind::Text || n.kind == Kind::Input;
        // Cut short.
        if (n.kind == Kind::Text && n.item->property("truncated").toBool() &&
            !n.item->property("elisionAllowed").toBool())
            faults << QStringLiteral("truncated text: ") + Describe(n);
        if (n.kind == Kind::Text && readable(n) && n.item->clip()) {
            const QRectF own = n.item->mapRectToScene(QRectF(0, 0, n.item->width(), n.item->height()));
            if (!own.adjusted(-1, -1, 1, 1).contains(n.rect))
                faults << QStringLiteral("cut by its own clipping: ") + Describe(n);
        }
        if ((isText && readable(n)) || n.kind == Kind::Control) {
            // What scrolling leaves in view must not be cut by a box that does not scroll.
            const QRectF inView = n.rect & n.scrollClip;
            const QRectF cut = inView & n.boxClip;
            if (n.clipper && (cut.width() < inView.width() - 1 || cut.height() < inView.height() - 1))
                faults << QStringLiteral("cut by the clipping of %1: %2").arg(TypeName(n.clipper), Describe(n));
        }
        // Outside the window.
        const bool paints = n.kind != Kind::Other &&
                            (n.kind != Kind::Rectangle || n.item->property("color").value<QColor>().alpha() > 0);
        if (paints && !IsPopupItem(n.item) && n.item != window->contentItem() &&
            !windowRect.adjusted(-1, -1, 1, 1).contains(n.visible) && (!isText || readable(n)))
            faults << QStringLiteral("outside the window: ") + Describe(n);
        // Outside the dialog or menu it belongs to.
        if (n.layer && n.layer != n.item && (n.kind == Kind::Control || n.kind == Kind::Image || (isText && readable(n)))) {
            const QRectF popup = n.layer->mapRectToScene(QRectF(0, 0, n.layer->width(), n.layer->height()));
            if (!popup.adjusted(-1, -1, 1, 1).contains(n.visible))
                faults << QStringLiteral("outside its dialog: ") + Describe(n);
        }
        // Contrast of text.
        if (isText && readable(n) && n.item->isEnabled()) {
            const QRect px = PixelRect(n.visible & windowRect, dpr, picture);
            if (px.width() >= 2 && px.height() >= 2) {
                const QRgb behind = MostCommon(picture, px);
                const QRgb ink = Over(n.item->property("color").value<QColor>(), n.opacity, behind);
                const double ratio = ContrastRatio(ink, behind);
                const double needed = Large(n.item, scale) ? 3.0 : 4.5;
                if (ratio < needed)
                    faults << QStringLiteral("text contrast %1 (needs %2) on %3: %4")
                                  .arg(Fmt(ratio), Fmt(needed), QColor(behind).name(), Describe(n));
            }
        }
        // Icons and pictures of the interface against what is around them.
        if (n.kind == Kind::Image) {
            const QUrl source = n.item->property("source").toUrl();
            const bool own = source.scheme() == QLatin1String("qrc") &&
                             (source.path().startsWith(QLatin1String("/Icons/")) ||
                              source.path().startsWith(QLatin1String("/Images/")));
            const QRect px = PixelRect(n.visible & windowRect, dpr, picture);
            if (own && px.width() >= 4 && px.height() >= 4) {
                const QRgb around = Around(picture, px);
                const double ratio = MaxContrastIn(picture, px, around);
                if (ratio < 3.0)
                    faults << QStringLiteral("icon contrast %1 (needs 3.00) on %2: %3")
                                  .arg(Fmt(ratio), QColor(around).name(), Describe(n));
            }
        }
    }

    // Text and controls over one another.
    for (size_t i = 0; i < nodes.size(); ++i) {
        const Node& a = nodes[i];
        if (!readable(a)) continue;
        for (size_t j = i + 1; j < nodes.size(); ++j) {
            const Node& b = nodes[j];
            if (!readable(b) || a.layer != b.layer) continue;
            if (a.item->isAncestorOf(b.item) || b.item->isAncestorOf(a.item)) continue;
            const QRectF both = a.visible & b.visible;
            if (both.width() > 1.5 * scale && both.height() > 1.5 * scale)
                faults << QStringLiteral("overlap: %1 and %2").arg(Describe(a), Describe(b));
        }
    }

    // The keyboard focus and its mark.
    QQuickItem* focus = window->activeFocusItem();
    const Node* focused = nullptr;
    for (const Node& n : nodes)
        if (n.item == focus) focused = &n;
    if (focus && !focused && (IsControl(focus) || KindOf(focus) == Kind::Input)) {
        Node lost;
        lost.item = focus;
        lost.rect = focus->mapRectToScene(QRectF(0, 0, focus->width(), focus->height()));
        faults << QStringLiteral("the keyboard focus is on a hidden control: ") + Describe(lost);
    }
    if (focused && !focused->hidden && (IsControl(focus) || focused->kind == Kind::Input)) {
        const QPointF centre = focused->visible.center();
        const QColor primaryBlues[] = {QColor(0x1a, 0x73, 0xd9), QColor(0x2f, 0x9b, 0xff)};  // the buttons, the frames
        QString problem = QStringLiteral("no visible focus mark");
        for (const Node& m : nodes) {
            if (m.hidden || !IsFocusMark(m.item)) continue;
            if (!m.rect.adjusted(-2, -2, 2, 2).contains(centre) && !focused->visible.contains(m.rect.center())) continue;
            QObject* border = m.item->property("border").value<QObject*>();
            const QColor colour = border ? border->property("color").value<QColor>() : QColor();
            const double width = border ? border->property("width").toDouble() : 0;
            if (!colour.isValid() || width < 1) continue;
            if (ColourDistance(colour, primaryBlues[0]) < 80 || ColourDistance(colour, primaryBlues[1]) < 80) {
                problem = QStringLiteral("focus mark %1 too close to the primary blue").arg(colour.name());
                continue;
            }
            // The mark's left, right, top and bottom edges in the picture, against what is just outside.
            const QRectF r = m.visible & windowRect;
            const double half = width / 2;
            const QPointF edges[][2] = {{{r.left() + half, r.center().y()}, {r.left() - 2, r.center().y()}},
                                        {{r.right() - half, r.center().y()}, {r.right() + 2, r.center().y()}},
                                        {{r.center().x(), r.top() + half}, {r.center().x(), r.top() - 2}},
                                        {{r.center().x(), r.bottom() - half}, {r.center().x(), r.bottom() + 2}}};
            // Seen on two edges at least, and standing out there from what is beside it (a neighbouring
            // control may touch one edge).
            int seen = 0, standingOut = 0;
            double best = 1;
            for (const auto& edge : edges) {
                const QPoint on = (edge[0] * dpr).toPoint(), off = (edge[1] * dpr).toPoint();
                if (!picture.rect().contains(on) || !picture.rect().contains(off)) continue;
                if (ColourDistance(QColor(picture.pixel(on)), colour) > 40) continue;
                ++seen;
                const double ratio = ContrastRatio(picture.pixel(on), picture.pixel(off));
                best = std::max(best, ratio);
                if (ratio >= 3.0) ++standingOut;
            }
            if (seen < 2) {
                problem = QStringLiteral("focus mark not drawn (%1 of 4 edges seen)").arg(seen);
                continue;
            }
            if (standingOut < 2) {
                problem = QStringLiteral("focus mark contrast %1 (needs 3.00)").arg(Fmt(best));
                continue;
            }
            problem.clear();
            break;
        }
        if (!problem.isEmpty()) faults << problem + QStringLiteral(": ") + Describe(*focused);
    }
    faults.removeDuplicates();
    return faults;
}

}  // namespace Ivra::UI::Preview
