// Reading the controller's values from the settings store without trusting the file: ivra.ini may have
// been edited by hand, so every value is parsed strictly and checked against its range.
#pragma once

#include "Subsystems/utility/IvraSettingsStore.h"

#include <QString>
#include <QVariant>

namespace IvraController {

// "true"/"false", "1"/"0" (any integer: non-zero is true); anything else gives the default.
bool ParseBool(const QVariant& v, bool defaultValue);
// An integer within [lowest, highest]; anything else (text, out of range, absent) gives the default.
int ParseIntInRange(const QVariant& v, int lowest, int highest, int defaultValue);

bool ReadBool(IvraSettingsStore& s, const QString& key, bool defaultValue,
              IvraSettingsStore::StoreId store = IvraSettingsStore::MainStore);
int ReadIntInRange(IvraSettingsStore& s, const QString& key, int lowest, int highest, int defaultValue,
                   IvraSettingsStore::StoreId store = IvraSettingsStore::MainStore);

// The frame-rate setting ("IvraFramerate", text) as the interface's index: "120" 0, "60" 1, anything else 2;
// and an index as frames per second: 0 120, 1 60, anything else 30.
int FrameRateIndexFromText(const QString& text);
int FrameRateForIndex(int index);

// The settings group of a device: the name percent-encoded, so that no "/" or "\" of a peer's name nests
// a group and no other character of it reaches the file's syntax.
QString DeviceGroup(const QString& name);

}  // namespace IvraController
