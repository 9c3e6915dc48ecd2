// The list models of the interface: connection records and their models, devices, screen choices.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include <memory>

#include "Subsystems/IvraUI/ConnectionModels.h"
#include "Subsystems/IvraUI/DeviceModel.h"
#include "Subsystems/IvraUI/ScreenChoiceModel.h"
#include "Subsystems/IvraUI/tests/ui_test_support.h"

namespace {

ConnectionProperties* Props(const QString& id, const QString& name = QString()) {
    return new ConnectionProperties(nullptr, {{"connectionID", id}, {"name", name}});
}

TEST(FormatDeviceId, GroupsInThreesFromTheRight) {
    const struct {
        const char* in;
        const char* out;
    } rows[] = {
        {"1234567890", "1 234 567 890"}, {" 12 3456 7 890", "1 234 567 890"}, {"123456", "123 456"},
        {"1234", "1 234"},               {"123", "123"},                      {"", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(formatDeviceId(r.in), r.out) << r.in;
}

TEST(ConnectionRecords, EmptyMapGivesZeroesAndConstructionIsSilent) {
    ConnectionProperties p;
    EXPECT_EQ(p.connectionType(), UiSignals::ConnectionTypeRDP);
    EXPECT_EQ(p.clientType(), UiSignals::ClientTypeiOS);  // 0, not the record's -1
    ConnectionStatistics s(nullptr, {{"encoder", "x264"}, {"connectionType", 1}});
    EXPECT_EQ(s.encoder(), "x264");
    EXPECT_EQ(s.connectionType(), UiSignals::SenderTypeExtend);

    // An empty map keeps every statistics text but resets the type and the id.
    s.setConnectionID("c1");
    s.fromData({});
    EXPECT_EQ(s.encoder(), "x264");
    EXPECT_EQ(s.connectionType(), UiSignals::SenderTypeMirror);
    EXPECT_EQ(s.connectionID(), QString());

    ConnectionDisplaySettings d(nullptr, {{"displayScalingOptions", QStringList{"100%", "125%"}}, {"frameRateIndex", 2}});
    d.fromData({});
    EXPECT_TRUE(d.displayScalingOptions().isEmpty());
    EXPECT_EQ(d.frameRateIndex(), 0);
}

TEST(ConnectionRecords, ConnectionIdChangesReachPropertyChangedOnlyOnProperties) {
    ConnectionProperties p;
    ConnectionStatistics s;
    ConnectionDisplaySettings d;
    QSignalSpy pAny(&p, &ConnectionProperties::propertyChanged);
    QSignalSpy sAny(&s, &ConnectionStatistics::propertyChanged);
    QSignalSpy dAny(&d, &ConnectionDisplaySettings::propertyChanged);
    QSignalSpy sId(&s, &ConnectionStatistics::connectionIDChanged);
    p.setConnectionID("c1");
    s.setConnectionID("c1");
    d.setConnectionID("c1");
    EXPECT_EQ(pAny.count(), 1);
    EXPECT_EQ(sAny.count(), 0);
    EXPECT_EQ(dAny.count(), 0);
    EXPECT_EQ(sId.count(), 1);
    s.setEncoder("jpeg");
    EXPECT_EQ(sAny.count(), 1);
}

TEST(ConnectionRecords, ScreenSelectionTurnsOnMultipleDisplaysForGood) {
    ConnectionProperties p;
    p.setShowScreenSelection(true);
    EXPECT_TRUE(p.multipleDisplays());
    p.setShowScreenSelection(false);
    EXPECT_TRUE(p.multipleDisplays());
    // In a map the explicit value has the last word.
    ConnectionProperties q;
    q.fromData({{"showScreenSelection", true}, {"multipleDisplays", false}});
    EXPECT_FALSE(q.multipleDisplays());
}

TEST(ConnectionModels, NewestPropertiesFirstOthersAppended) {
    ConnectionPropertiesModel props;
    ConnectionStatisticsModel stats;
    QAbstractItemModelTester t1(&props, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QAbstractItemModelTester t2(&stats, QAbstractItemModelTester::FailureReportingMode::Fatal);
    EXPECT_TRUE(props.addItem(Props("a", "First")));
    EXPECT_TRUE(props.addItem(Props("b", "Second")));
    EXPECT_TRUE(stats.addItem(new ConnectionStatistics(nullptr, {{"connectionID", "a"}})));
    EXPECT_TRUE(stats.addItem(new ConnectionStatistics(nullptr, {{"connectionID", "b"}})));
    EXPECT_EQ(props.indexOfConnection("b"), 0);
    EXPECT_EQ(props.indexOfConnection("a"), 1);
    EXPECT_EQ(stats.indexOfConnection("a"), 0);
    EXPECT_EQ(props.indexOfConnection("A"), -1);
}

TEST(ConnectionModels, AddingAKnownConnectionMergesIntoItsRow) {
    ConnectionPropertiesModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    ConnectionProperties* first = Props("a", "Office PC");
    ASSERT_TRUE(model.addItem(first));
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    std::unique_ptr<ConnectionProperties> update(Props("a"));
    update->setIsMirrored(true);
    EXPECT_FALSE(model.addItem(update.get()));  // not adopted: stays the caller's
    EXPECT_EQ(inserted.count(), 0);
    EXPECT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.itemForConnection("a"), first);
    EXPECT_EQ(first->name(), "Office PC");  // an empty name keeps the old one
    EXPECT_TRUE(first->isMirrored());
    EXPECT_GE(changed.count(), 1);
    // The row's own object handed in again changes nothing and is not deleted.
    EXPECT_TRUE(model.addItem(first));
    EXPECT_EQ(model.rowCount(), 1);
    EXPECT_EQ(first->name(), "Office PC");
}

TEST(ConnectionModels, RolesAndOutOfRangeReads) {
    ConnectionPropertiesModel model;
    ConnectionProperties* p = Props("a", "Tablet");
    model.addItem(p);
    const QModelIndex row = model.index(0, 0);
    EXPECT_EQ(model.data(row, 271).toInt(), 0);      // clientType
    EXPECT_FALSE(model.data(row, 269).toBool());     // isUSB
    p->setConnectionType(UiSignals::ConnectionTypeUSB);
    EXPECT_TRUE(model.data(row, 269).toBool());
    EXPECT_EQ(model.data(row, 258).toInt(), 2);      // enums travel as int
    EXPECT_EQ(model.roleNames().value(263), "FitScreenCapable");
    EXPECT_FALSE(model.data(model.index(1, 0), 257).isValid());
    EXPECT_FALSE(model.data(QModelIndex(), 257).isValid());
    EXPECT_FALSE(model.data(row, 300).isValid());
    model.removeItem(-1);
    model.removeItem(1);
    EXPECT_EQ(model.rowCount(), 1);
}

TEST(ConnectionModels, AChangeReportsItsOwnRowOnly) {
    ConnectionDisplaySettingsModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QList<ConnectionDisplaySettings*> items;
    for (const char* id : {"a", "b", "c"}) {
        items.append(new ConnectionDisplaySettings(nullptr, {{"connectionID", id}}));
        model.addItem(items.last());
    }
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    items[2]->setFrameRateIndex(1);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toModelIndex().row(), 2);
    EXPECT_EQ(changed.at(0).at(1).toModelIndex().row(), 2);
}

// A removed row's object outlives the removal until the event loop runs, so a reader in the middle of a
// call on it (QML bound to it, a handler up the stack) never touches freed memory.
TEST(ConnectionModels, RemovedItemGoesOnceTheCurrentWorkIsDone) {
    ConnectionPropertiesModel model;
    ConnectionProperties* p = Props("a");
    model.addItem(p);
    QPointer<ConnectionProperties> watch(p);
    model.removeItem(0);
    EXPECT_EQ(model.rowCount(), 0);
    ASSERT_TRUE(watch);
    EXPECT_EQ(p->connectionID(), "a");
    EXPECT_TRUE(Ivra::UI::Test::WaitFor([&] { return watch.isNull(); }));
}

UiSignals::DeviceDetails Device_(const char* uuid, const char* name, const char* type = "Windows 11") {
    UiSignals::DeviceDetails d;
    d.uuid = uuid;
    d.name = name;
    d.deviceType = type;
    d.os = "OS";
    return d;
}

TEST(DeviceModelTest, UnchangedListEmitsNothing) {
    DeviceModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    const QList<UiSignals::DeviceDetails> list = {Device_("1", "Office PC"), Device_("2", "iPad", "iPad")};
    QStringList names;
    model.updateDevices(list, names);
    EXPECT_EQ(names, (QStringList{"Office PC", "iPad"}));
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.updateDevices(list, names);
    EXPECT_TRUE(names.isEmpty());
    EXPECT_EQ(inserted.count() + removed.count() + changed.count(), 0);
}

TEST(DeviceModelTest, ChangedDeviceIsReplacedInPlaceAndTypeOnlyChangesKeepTheRow) {
    DeviceModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QStringList names;
    model.updateDevices({Device_("1", "Office PC"), Device_("2", "Laptop")}, names);
    Device* before = model.deviceForUuid("2");
    auto renamed = Device_("2", "Laptop");
    renamed.nickname = "Work laptop";
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    model.updateDevices({Device_("1", "Office PC"), renamed}, names);
    EXPECT_TRUE(names.isEmpty());
    EXPECT_EQ(removed.count(), 1);
    EXPECT_EQ(inserted.count(), 1);
    EXPECT_EQ(model.indexOfUuid("2"), 1);
    EXPECT_NE(model.deviceForUuid("2"), before);
    EXPECT_EQ(model.data(model.index(1, 0), 258).toString(), "Work laptop");

    Device* office = model.deviceForUuid("1");
    model.updateDevices({Device_("1", "Office PC", "MacBook"), renamed}, names);
    EXPECT_EQ(model.deviceForUuid("1"), office);
    EXPECT_EQ(office->type(), "windows");  // the type alone is no difference
}

TEST(DeviceModelTest, KindsNewNamesAndRemoval) {
    const struct {
        const char* deviceType;
        const char* kind;
    } kinds[] = {{"Windows 10", "windows"}, {"MacBook Pro", "mac"}, {"iPad", "morva"}, {"mac on windows", "windows"}};
    for (const auto& k : kinds) {
        Device d;
        d.setFromDetails(Device_("x", "n", k.deviceType));
        EXPECT_EQ(d.type(), k.kind) << k.deviceType;
    }
    DeviceModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QStringList names;
    auto nick = Device_("3", "Tablet");
    nick.nickname = "Kitchen";
    model.updateDevices({Device_("1", "A"), Device_("2", "B"), nick}, names);
    EXPECT_EQ(names, (QStringList{"A", "B", "Kitchen"}));
    EXPECT_EQ(model.deviceForUuid("3")->details().nickname, "Kitchen");
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    model.updateDevices({}, names);
    EXPECT_EQ(model.rowCount(), 0);
    ASSERT_EQ(removed.count(), 3);
    EXPECT_EQ(removed.at(0).at(1).toInt(), 2);  // from the last row to the first
    EXPECT_EQ(model.deviceForUuid(""), nullptr);
}

TEST(ScreenChoiceModelTest, AddUpdateRemove) {
    ScreenChoiceModel model;
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    model.addScreens({}, "c");
    EXPECT_EQ(inserted.count(), 0);
    UiSignals::ScreenChoice a, b;
    a.displayID = 1;
    a.imageURL = "image://one";
    b.displayID = 1;
    b.imageURL = "image://dup";
    model.addScreens({a, b}, "c");
    EXPECT_EQ(inserted.count(), 1);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.updateScreen(1, "image://one", "c");
    EXPECT_EQ(changed.count(), 0);
    model.updateScreen(1, "image://new", "d");
    ASSERT_EQ(changed.count(), 2);
    EXPECT_EQ(changed.at(0).at(2).value<QVector<int>>(), QVector<int>{257});
    EXPECT_EQ(changed.at(1).at(2).value<QVector<int>>(), QVector<int>{259});
    model.removeScreen(1);
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.data(model.index(0, 0), 257).toString(), "image://dup");
    model.clear();
    EXPECT_EQ(model.rowCount(), 0);
}

}  // namespace
