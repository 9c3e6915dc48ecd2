#include "Subsystems/IvraUI/IvraUiTreeReport.h"

#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRectF>
#include <QSaveFile>
#include <QTimer>
#include <QVariant>

#include <cstdlib>

namespace {

// The properties of an item that tell what a user sees of it, where the item has them.
const char* const kShownProperties[] = {"text",         "name",      "title",       "label",   "connectionID",
                                        "statusText",   "checked",   "currentIndex", "displayText", "source",
                                        "imageSource",  "value",     "enabled"};

QString Quoted(QString text) {
    text.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    text.replace(QLatin1Char('"'), QLatin1String("\\\""));
    text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QString TypeName(const QObject* o) {
    QString type = QString::fromLatin1(o->metaObject()->className());
    // QML types read "Name_QMLTYPE_12" or "Name_QML_3": the name is enough.
    const int mark = type.indexOf(QLatin1String("_QML"));
    if (mark > 0) type.truncate(mark);
    return type;
}

void Describe(QQuickItem* item, int depth, QString& out) {
    const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    out += QString(depth * 2, QLatin1Char(' '));
    out += TypeName(item);
    if (!item->objectName().isEmpty()) out += QLatin1String(" objectName=") + Quoted(item->objectName());
    out += QStringLiteral(" visible=%1 x=%2 y=%3 w=%4 h=%5")
               .arg(item->isVisible() ? 1 : 0)
               .arg(qRound(r.x()))
               .arg(qRound(r.y()))
               .arg(qRound(r.width()))
               .arg(qRound(r.height()));
    // What a password field holds is never written (echo mode other than normal).
    const bool hidden = item->metaObject()->indexOfProperty("echoMode") >= 0 && item->property("echoMode").toInt() != 0;
    for (const char* name : kShownProperties) {
        if (item->metaObject()->indexOfProperty(name) < 0) continue;
        if (hidden && (qstrcmp(name, "text") == 0 || qstrcmp(name, "displayText") == 0)) continue;
        const QVariant v = item->property(name);
        if (!v.isValid()) continue;
        if (v.type() == QVariant::String || v.type() == QVariant::Url)
            out += QLatin1Char(' ') + QLatin1String(name) + QLatin1Char('=') + Quoted(v.toString());
        else if (v.type() == QVariant::Bool || v.type() == QVariant::Int || v.type() == QVariant::Double)
            out += QLatin1Char(' ') + QLatin1String(name) + QLatin1Char('=') + v.toString();
    }
    out += QLatin1Char('\n');
    for (QQuickItem* child : item->childItems()) Describe(child, depth + 1, out);
}

}  // namespace

IvraUiTreeReport* IvraUiTreeReport::startFromEnvironment(QObject* parent) {
    const char* path = std::getenv("IVRA_UI_TREE_FILE");
    if (!path || !*path) return nullptr;
    // "%p" in the name stands for the process id (several programs of one environment).
    QString file = QString::fromLocal8Bit(path);
    file.replace(QLatin1String("%p"), QString::number(QCoreApplication::applicationPid()));
    return new IvraUiTreeReport(file, parent);
}

IvraUiTreeReport::IvraUiTreeReport(const QString& path, QObject* parent) : QObject(parent), m_path(path) {
    m_timer = new QTimer(this);
    m_timer->setInterval(kPollMs);
    connect(m_timer, &QTimer::timeout, this, [this] { poll(); });
    m_timer->start();
}

QString IvraUiTreeReport::treeText() {
    QString out;
    for (QWindow* w : QGuiApplication::allWindows()) {
        out += QStringLiteral("window %1 title=%2 visible=%3 x=%4 y=%5 w=%6 h=%7\n")
                   .arg(TypeName(w), Quoted(w->title()))
                   .arg(w->isVisible() ? 1 : 0)
                   .arg(w->x())
                   .arg(w->y())
                   .arg(w->width())
                   .arg(w->height());
        if (auto* quick = qobject_cast<QQuickWindow*>(w)) Describe(quick->contentItem(), 1, out);
    }
    return out;
}

void IvraUiTreeReport::poll() {
    if (QFile::exists(m_path)) return;
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(treeText().toUtf8());
    file.commit();
}
