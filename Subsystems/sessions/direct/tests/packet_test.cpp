// The direct-mode header bounds, the envelope's lengths and bytes (checked against the simulator's own
// envelope code in both directions), refusals of broken envelopes, and the device record.
#include "Subsystems/sessions/direct/DirectDeviceInfo.h"
#include "Subsystems/sessions/direct/IvraDirectPacket.h"

#include "companion_device.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <numeric>
#include <vector>

using IvraTestPeers::CompanionDevice;
using IvraTestPeers::ReceivedPacket;

namespace {

const std::array<uint8_t, 16> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<uint8_t> innerPacket(uint32_t type, size_t payload) {
    std::vector<uint8_t> p = CompanionDevice::header(1, type, 7, uint32_t(payload));
    for (size_t i = 0; i < payload; ++i) p.push_back(uint8_t(i * 31 + 5));
    return p;
}

}  // namespace

TEST(DirectPacket, HeaderBounds) {
    struct Case {
        uint32_t type, length;
        bool accepted;
    } cases[] = {
        {1000, 10'000'000, true}, {1001, 16, false}, {200, 10'000'001, false}, {0, 0, true},
        {0xFFFFFFFFu, 16, false}, {164, 0xFFFFFFFFu, false},
    };
    for (const Case& c : cases) {
        uint8_t raw[16];
        IvraDirectPacket::writeHeader(raw, 1, c.type, 0, c.length);
        IvraDirectHeader h;
        EXPECT_EQ(IvraDirectPacket::readHeader(raw, h), c.accepted) << c.type << " " << c.length;
        EXPECT_EQ(h.type, c.type);
        EXPECT_EQ(h.length, c.length);
    }
}

TEST(DirectPacket, HeaderIsBigEndian) {
    uint8_t raw[16];
    IvraDirectPacket::writeHeader(raw, 3, 102, 0x40000C13, 112);
    const uint8_t expected[16] = {0, 0, 0, 3, 0, 0, 0, 102, 0x40, 0, 0x0C, 0x13, 0, 0, 0, 112};
    EXPECT_EQ(0, std::memcmp(raw, expected, 16));
}

TEST(DirectPacket, EnvelopeLengthsAndSimulatorReadsIt) {
    for (size_t n : {16u, 17u, 31u, 32u, 33u, 100u, 262144u}) {
        const std::vector<uint8_t> inner = innerPacket(196, n - 16);
        std::vector<uint8_t> buffer(inner.size() + IvraDirectPacket::kEnvelopeRoom);
        std::memcpy(buffer.data(), inner.data(), inner.size());
        size_t length = inner.size();
        const uint32_t c = IvraDirectPacket::encrypt(kKey.data(), buffer.data(), buffer.size(), length, 9);
        ASSERT_EQ(c, IvraDirectPacket::envelopeCipherLength(n)) << n;
        EXPECT_EQ(length, IvraDirectPacket::envelopeLength(n));
        EXPECT_GE(length - n, 33u);
        EXPECT_LE(length - n, 48u);
        IvraDirectHeader outer;
        ASSERT_TRUE(IvraDirectPacket::readHeader(buffer.data(), outer));
        EXPECT_EQ(outer.version, 1u);
        EXPECT_EQ(outer.type, 164u);
        EXPECT_EQ(outer.parameter, 9u);
        EXPECT_EQ(outer.length, c);
        ReceivedPacket got;
        ASSERT_TRUE(CompanionDevice::unwrap(kKey, buffer.data() + 16, c, got)) << n;
        EXPECT_EQ(got.type, 196u);
        EXPECT_EQ(got.orientation, 7u);
        EXPECT_EQ(got.payload, std::vector<uint8_t>(inner.begin() + 16, inner.end()));
    }
    EXPECT_EQ(IvraDirectPacket::envelopeLength(16), 64u);
    EXPECT_EQ(IvraDirectPacket::envelopeLength(17), 64u);
    EXPECT_EQ(IvraDirectPacket::envelopeLength(32), 80u);
}

TEST(DirectPacket, InPlaceEnvelopeIsPrefixThenTheBuffer) {
    for (size_t n : {16u, 17u, 31u, 32u, 47u, 262144u}) {
        const std::vector<uint8_t> inner = innerPacket(200, n - 16);
        std::vector<uint8_t> buffer(inner.size() + IvraDirectPacket::kEnvelopeRoom, 0xEE);
        std::memcpy(buffer.data(), inner.data(), inner.size());
        uint8_t prefix[IvraDirectPacket::kEnvelopePrefix];
        const uint32_t c = IvraDirectPacket::encryptInPlace(kKey.data(), buffer.data(), buffer.size(), n, 5, prefix);
        ASSERT_EQ(c, IvraDirectPacket::envelopeCipherLength(n)) << n;
        IvraDirectHeader outer;
        ASSERT_TRUE(IvraDirectPacket::readHeader(prefix, outer));
        EXPECT_EQ(outer.type, 164u);
        EXPECT_EQ(outer.parameter, 5u);
        EXPECT_EQ(outer.length, c);
        std::vector<uint8_t> wire(prefix + 16, prefix + 32);
        wire.insert(wire.end(), buffer.begin(), buffer.begin() + (c - 16));
        ReceivedPacket got;
        ASSERT_TRUE(CompanionDevice::unwrap(kKey, wire.data(), c, got)) << n;
        EXPECT_EQ(got.type, 200u);
        EXPECT_EQ(got.payload, std::vector<uint8_t>(inner.begin() + 16, inner.end())) << n;
        // Nothing is written past the envelope's end in the buffer.
        EXPECT_TRUE(std::all_of(buffer.begin() + (c - 16), buffer.end(), [](uint8_t b) { return b == 0xEE; })) << n;
    }
    // A buffer without the spare room is refused untouched.
    std::vector<uint8_t> small = innerPacket(200, 16);
    const std::vector<uint8_t> before = small;
    small.resize(small.size() + 47);
    uint8_t prefix[IvraDirectPacket::kEnvelopePrefix];
    EXPECT_EQ(IvraDirectPacket::encryptInPlace(kKey.data(), small.data(), small.size(), 32, 0, prefix), 0u);
    EXPECT_EQ(0, std::memcmp(small.data(), before.data(), before.size()));
}

TEST(DirectPacket, EachEnvelopeOfTheSamePacketDiffers) {
    const std::vector<uint8_t> inner = innerPacket(120, 0);
    std::vector<uint8_t> a(64), b(64);
    std::memcpy(a.data(), inner.data(), 16);
    std::memcpy(b.data(), inner.data(), 16);
    size_t la = 16, lb = 16;
    ASSERT_NE(IvraDirectPacket::encrypt(kKey.data(), a.data(), a.size(), la, 0), 0u);
    ASSERT_NE(IvraDirectPacket::encrypt(kKey.data(), b.data(), b.size(), lb, 0), 0u);
    EXPECT_NE(a, b);
}

TEST(DirectPacket, UnwrapsWhatTheSimulatorWraps) {
    for (size_t payload : {0u, 2u, 18u, 1000u, 100000u}) {
        const std::vector<uint8_t> inner = innerPacket(133, payload);
        std::vector<uint8_t> envelope = CompanionDevice::wrap(kKey, inner);
        IvraDirectHeader header;
        ASSERT_TRUE(IvraDirectPacket::readHeader(envelope.data(), header));
        ASSERT_TRUE(IvraDirectPacket::decryptWithKey(kKey.data(), header, envelope.data() + 16)) << payload;
        EXPECT_EQ(header.type, 133u);
        EXPECT_EQ(header.length, payload);
        EXPECT_EQ(0, std::memcmp(envelope.data() + 16, inner.data() + 16, payload));
    }
}

TEST(DirectPacket, BrokenEnvelopesAreRefused) {
    const std::vector<uint8_t> inner = innerPacket(151, 16);
    std::vector<uint8_t> good = CompanionDevice::wrap(kKey, inner);
    auto tryUnwrap = [](std::vector<uint8_t> env, const uint8_t* key, uint32_t length) {
        IvraDirectHeader h{1, 164, 0, length};
        const bool ok = IvraDirectPacket::decryptWithKey(key, h, env.data() + 16);
        if (!ok) {
            EXPECT_EQ(h.type, 0xFFFFFFFFu);
        }
        return ok;
    };
    const uint32_t c = uint32_t(good.size() - 16);
    EXPECT_TRUE(tryUnwrap(good, kKey.data(), c));
    std::array<uint8_t, 16> other = kKey;
    other[3] ^= 1;
    EXPECT_FALSE(tryUnwrap(good, other.data(), c)) << "wrong key";
    EXPECT_FALSE(tryUnwrap(good, kKey.data(), c - 1)) << "not whole blocks";
    EXPECT_FALSE(tryUnwrap(good, kKey.data(), 16)) << "shorter than the random block and a header";

    // An inner header whose length reaches past what was decrypted.
    std::vector<uint8_t> liar = innerPacket(151, 16);
    liar[15] = 200;  // claims 200 payload bytes, carries 16
    std::vector<uint8_t> lying = CompanionDevice::wrap(kKey, liar);
    EXPECT_FALSE(tryUnwrap(lying, kKey.data(), uint32_t(lying.size() - 16)));
    // An inner type past the bound.
    std::vector<uint8_t> bigType = innerPacket(1001, 4);
    std::vector<uint8_t> typed = CompanionDevice::wrap(kKey, bigType);
    EXPECT_FALSE(tryUnwrap(typed, kKey.data(), uint32_t(typed.size() - 16)));
}

TEST(DirectPacket, WrapRefusesABufferWithoutRoom) {
    std::vector<uint8_t> buffer = innerPacket(196, 16);
    const std::vector<uint8_t> before = buffer;
    buffer.resize(buffer.size() + 47);
    size_t length = 32;
    EXPECT_EQ(IvraDirectPacket::encrypt(kKey.data(), buffer.data(), buffer.size(), length, 0), 0u);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(0, std::memcmp(buffer.data(), before.data(), before.size()));
    length = 0;
    EXPECT_EQ(IvraDirectPacket::encrypt(kKey.data(), buffer.data(), buffer.size(), length, 0), 0u);
}

TEST(DirectDeviceRecord, FieldsOffsetsAndTermination) {
    uint8_t raw[200];
    std::memset(raw, 'z', sizeof raw);  // no terminator anywhere
    const uint8_t kind[8] = {0x99, 0x1F, 0x78, 0xC2, 0x80, 0x54, 0x05, 0x51};
    std::memcpy(raw, kind, 8);
    const DirectDeviceInfo info = DirectDeviceInfo::fromBytes(raw);
    EXPECT_TRUE(info.isCompanionDevice());
    EXPECT_EQ(info.addressText(), std::string(31, 'z'));
    EXPECT_EQ(info.nameText(), std::string(31, 'z'));
    EXPECT_EQ(info.uuidText(), std::string(119, 'z'));

    DirectDeviceInfo made;
    made.kindCode = kDirectDeviceKindCode;
    DirectDeviceInfo::setText(made.address, sizeof made.address, "192.168.1.20");
    DirectDeviceInfo::setText(made.deviceName, sizeof made.deviceName, std::string(40, 'n'));
    DirectDeviceInfo::setText(made.deviceUuid, sizeof made.deviceUuid, "U-1");
    uint8_t out[200];
    made.toBytes(out);
    EXPECT_EQ(0, std::memcmp(out, kind, 8));
    EXPECT_STREQ(reinterpret_cast<const char*>(out + 8), "192.168.1.20");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out + 40)), std::string(31, 'n'));
    EXPECT_STREQ(reinterpret_cast<const char*>(out + 72), "U-1");
    EXPECT_EQ(DirectDeviceInfo::fromBytes(out).uuidText(), "U-1");
}
