// The interface's item tree written to a file for diagnosis: every window of the program, and in each the
// Qt Quick items with their type, object name, effective visibility, scene rectangle and the texts they
// show. Asked for by removing the file: while the report is on, the program writes the file anew (whole,
// by a rename) whenever it is absent, looking about five times a second. It is on only when the
// environment variable IVRA_UI_TREE_FILE names the file ("%p" in it
// stands for the process id); otherwise nothing is made.
#pragma once

#include <QObject>
#include <QString>

class QTimer;

class IvraUiTreeReport : public QObject {
public:
    static constexpr int kPollMs = 200;

    // The report the environment asks for, or none.
    static IvraUiTreeReport* startFromEnvironment(QObject* parent);
    IvraUiTreeReport(const QString& path, QObject* parent);

    // The tree of every window now, one item a line.
    static QString treeText();

private:
    void poll();

    QString m_path;
    QTimer* m_timer = nullptr;
};
