#include <gtest/gtest.h>

#include "ScriptedTransport.h"
#include "SimFrame.h"
#include "link/Tmod07.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes reply(std::uint8_t address, const Bytes& data) {
    return sim::buildReply(address, 0, 0, data);
}

struct FrameCase {
    const char* name;
    std::uint32_t packetTimeout;
    std::uint32_t byteTimeout;
    int tries;
    int readAttemptMs;
    std::deque<std::vector<TimedByte>> replies;
    int code;
    std::size_t writes;
    std::int64_t elapsedMs;
    std::vector<int> pauses;
};

std::vector<FrameCase> frameCases() {
    const Bytes ok = reply(1, {'U', 'L', 'M'});
    Bytes badComplement = ok;
    badComplement[2] = 0x00;
    Bytes badChecksum = ok;
    badChecksum.back() ^= 0xFF;
    Bytes len70 = reply(1, Bytes(70, 0x11));
    Bytes len71 = len70;
    len71[5] = 71;
    std::vector<TimedByte> gap =
        at(0, Bytes(ok.begin(), ok.begin() + 4)) + at(150, Bytes(ok.begin() + 4, ok.end()));
    return {
        {"reply at once", 200, 100, 3, 0, {at(5, ok)}, 0, 1, 5, {}},
        {"noise restarts the start-byte wait",
         200,
         100,
         1,
         0,
         {at(200, {0x12}) + at(400, {0x34}) + at(600, ok)},
         0,
         1,
         600,
         {}},
        {"no reply, one try: 11 passes of 20 ms", 200, 100, 1, 0, {}, 2, 1, 220, {}},
        {"no reply, serial: passes include the 25 ms read", 200, 100, 1, 25, {}, 2, 1, 495, {}},
        {"three tries all time out: two pauses",
         200,
         100,
         3,
         0,
         {},
         2,
         3,
         3 * 220 + 2 * 220,
         {220, 220}},
        {"second try answers", 200, 100, 3, 0, {{}, at(1, ok)}, 0, 2, 220 + 220 + 1, {220}},
        {"complement mismatch", 200, 100, 1, 0, {at(0, badComplement)}, 5, 1, 0, {}},
        {"bad checksum", 200, 100, 1, 0, {at(0, badChecksum)}, 4, 1, 0, {}},
        {"length 70 is the longest reply", 200, 100, 1, 0, {at(0, len70)}, 0, 1, 0, {}},
        {"length 71 is refused", 200, 100, 1, 0, {at(0, len71)}, 3, 1, 0, {}},
        {"length 0", 200, 100, 1, 0, {at(0, reply(1, {}))}, 0, 1, 0, {}},
        {"other address, consistent complement",
         200,
         100,
         1,
         0,
         {at(0, reply(9, {1}))},
         0,
         1,
         0,
         {}},
        {"gap between bytes longer than the byte budget", 200, 100, 1, 0, {gap}, 2, 1, 120, {}},
        {"gap within the byte budget", 200, 200, 1, 0, {gap}, 0, 1, 150, {}},
        {"PacketTimeout 10: a single pass", 10, 100, 1, 0, {}, 2, 1, 20, {}},
        {"PacketTimeout 10000: pause of 501 sleeps",
         10000,
         100,
         2,
         0,
         {},
         2,
         2,
         2 * 10020 + 10020,
         {10020}},
        {"zero tries still send once", 200, 100, 0, 0, {at(0, ok)}, 0, 1, 0, {}},
    };
}

TEST(FrameTest, receiverAndTriesFollowTheirBudgets) {
    for (const FrameCase& c : frameCases()) {
        VirtualClock clock;
        Tmod07 link(clock);
        auto transport = std::make_unique<ScriptedTransport>(clock, c.replies, c.readAttemptMs);
        auto* written = transport->written;
        link.AttachTransport(std::move(transport), c.readAttemptMs == 0);
        link.SetPacketTimeout(c.packetTimeout);
        link.SetByteTimeout(c.byteTimeout);
        link.SetTries(c.tries);
        link.Identify(1);
        EXPECT_EQ(link.ErrorCode(), c.code) << c.name;
        EXPECT_EQ(written->size(), c.writes) << c.name;
        EXPECT_EQ(clock.now, c.elapsedMs) << c.name;
        EXPECT_EQ(clock.sleeps, c.pauses) << c.name;
    }
}

TEST(FrameTest, requestsAreBuiltByteForByte) {
    struct Case {
        const char* name;
        std::function<void(Tmod07&)> send;
        Bytes expected;
    };
    std::uint8_t buf[64] = {};
    const std::vector<Case> cases = {
        {"Identify", [](Tmod07& l) { l.Identify(1); }, {0x55, 0x01, 0xFE, 0x00, 0x00, 0x00, 0xAB}},
        {"ReadRegisters 8/16",
         [&](Tmod07& l) { l.ReadRegisters(1, 8, 16, buf); },
         {0x55, 0x01, 0xFE, 0x0F, 0x02, 0x02, 0x08, 0x10, 0x80}},
        {"integrator reset",
         [](Tmod07& l) { l.ResetIntegrators(1); },
         {0x55, 0x01, 0xFE, 0x0E, 0x03, 0x00, 0x9A}},
        {"SetClock Sunday 5 January 2025 09:07:03",
         [](Tmod07& l) { l.SetClockTo(1, 2025, 1, 5, 0, 9, 7, 3); },
         sim::buildRequest(1, 1, 0x82, {0x03, 0x07, 0x09, 0x00, 0x05, 0x01, 0x25})},
        {"ReadMeasurements 180/4", [&](Tmod07& l) { l.ReadMeasurements(1, 180, 4, buf); },
         sim::buildRequest(1, 12, 1, {0x00, 180, 4})},
        {"ReadSettings 496/16", [&](Tmod07& l) { l.ReadSettings(1, 496, 16, buf); },
         sim::buildRequest(1, 15, 1, {0x01, 0xF0, 16})},
        {"ReadArchive 0xC6E0/16", [&](Tmod07& l) { l.ReadArchive(1, 0xC6E0, 16, buf); },
         sim::buildRequest(1, 15, 3, {0xC6, 0xE0, 16})},
    };
    for (const Case& c : cases) {
        VirtualClock clock;
        Tmod07 link(clock);
        auto transport =
            std::make_unique<ScriptedTransport>(clock, std::deque<std::vector<TimedByte>>{});
        auto* written = transport->written;
        link.AttachTransport(std::move(transport), true);
        link.SetTries(1);
        c.send(link);
        ASSERT_EQ(written->size(), 1u) << c.name;
        EXPECT_EQ(written->front(), c.expected) << c.name;
    }
}

TEST(FrameTest, readsCopyOnlyWhatTheMeterSent) {
    struct Case {
        const char* name;
        Bytes replyData;
        bool settings;
        int code;
        int filled;  // bytes of the caller's buffer changed
    };
    const std::vector<Case> cases = {
        {"registers, full reply", Bytes(16, 0x42), false, 0, 16},
        {"registers, short reply is refused", Bytes(8, 0x42), false, 3, 0},
        {"settings copy the meter's own length", Bytes(8, 0x42), true, 0, 8},
        {"settings never more than asked", Bytes(40, 0x42), true, 0, 16},
        {"settings, empty reply", Bytes{}, true, 0, 0},
    };
    for (const Case& c : cases) {
        VirtualClock clock;
        Tmod07 link(clock);
        link.AttachTransport(
            std::make_unique<ScriptedTransport>(
                clock, std::deque<std::vector<TimedByte>>{at(0, reply(1, c.replyData))}),
            true);
        link.SetTries(1);
        std::uint8_t out[64];
        std::fill(std::begin(out), std::end(out), 0xEE);
        if (c.settings)
            link.ReadSettings(1, 0, 16, out);
        else
            link.ReadRegisters(1, 0, 16, out);
        EXPECT_EQ(link.ErrorCode(), c.code) << c.name;
        EXPECT_EQ(std::count(std::begin(out), std::end(out), 0x42), c.filled) << c.name;
    }
}

TEST(FrameTest, identifyTakesTheReplyText) {
    VirtualClock clock;
    Tmod07 link(clock);
    const Bytes text = {'x', 'U', 'L', 'M', '-', '3', '1', '2', 'y'};
    link.AttachTransport(
        std::make_unique<ScriptedTransport>(
            clock, std::deque<std::vector<TimedByte>>{at(0, reply(1, text)), at(0, reply(1, {}))}),
        true);
    link.SetTries(1);
    EXPECT_EQ(link.Identify(1), QStringLiteral("xULM-312y"));
    EXPECT_EQ(link.Identify(1), QString());
    EXPECT_EQ(link.ErrorCode(), 0);
}

TEST(FrameTest, errorTexts) {
    EXPECT_EQ(LinkErrorText(0), QString());
    EXPECT_EQ(LinkErrorText(2), QStringLiteral("Тайм-аут [2]"));
    EXPECT_EQ(LinkErrorText(7), QStringLiteral("Неизвестная ошибка [7]"));
    EXPECT_EQ(LinkErrorText(111), QStringLiteral("Неверный формат IP-адреса [111]"));
    EXPECT_EQ(LinkErrorText(101),
              QStringLiteral("Ошибка INVALID_SOCKET операции чтения/записи [101]"));
}

}  // namespace
