// The list of known companion devices: entries of three texts keyed by the device's UUID, kept in
// "dlist.dat" (a QDataStream of version 17) under <local application data>/Zaltor/Ivra Display/, or
// the program-data folder when running as SYSTEM.
//
// All operations are serialised by the list's lock, and the file is replaced atomically, so a crash
// while writing leaves the previous file whole.
#pragma once

#include <QString>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

class KnownDeviceList {
public:
    struct Entry {
        QString uuid;
        QString second;
        QString third;
    };

    // Loads the file of the current user (or of SYSTEM).
    KnownDeviceList();

    // Appends a new entry and writes the file; an existing UUID is left as it is.
    void addDevice(const QString& uuid, const QString& second, const QString& third);
    // Removes the entry (keeping the order of the others) and writes the file; false when absent.
    bool removeDevice(const QString& uuid);
    // The entry's third text, refreshing its second text (and the file) when it differs; "" when absent.
    QString findDevice(const QString& uuid, const QString& second);
    void writeDeviceFile();

    std::vector<Entry> entries() const;
    std::string filePath() const { return m_path; }

private:
    friend struct KnownDeviceListTestAccess;
    // Called while the file is written, after the first entry (tests/known_device_list_test_access.h).
    static void SetWriteHook(std::function<void()> hook);

    void load();
    void writeLocked();

    mutable std::recursive_mutex m_mutex;
    std::string m_folder;
    std::string m_path;
    std::vector<Entry> m_entries;
};

// The process-wide list, loaded on first use.
KnownDeviceList& knownDeviceList();
