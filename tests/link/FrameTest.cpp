/*
 * Checks the frame layer against a scripted meter on a virtual clock that moves only when the link
 * waits or reads. Each table case sets time-outs, tries and timed reply bytes, calls Identify(1),
 * and compares the error code, request count, end time and pauses between tries. Other tests
 * compare written requests byte for byte, check how many reply bytes reach the caller's buffer,
 * and decode a literal archive record from two half reads. In the expected times, one try with no
 * reply lasts the packet time-out plus 20 ms: 200 gives 220, 10 gives 20 and 10000 gives 10020.
 */
#include <gtest/gtest.h>

#include "ScriptedTransport.h"
#include "SimFrame.h"
#include "core/OleDate.h"
#include "devices/ValueDecoding.h"
#include "link/Tmod07.h"

#include <limits>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Command and subcommand are 0, as in the Identify request, so a reply built here answers
// Identify(1) when the address is 1.
Bytes reply(std::uint8_t address, const Bytes& data) {
    return sim::buildReply(address, 0, 0, data);
}

struct FrameCase {
    const char* name;
    std::uint32_t packetTimeout;
    std::uint32_t byteTimeout;
    int tries;
    int readAttemptMs;
    // One scripted reply per written request, in order; a request after the list runs out gets no
    // reply.
    std::deque<std::vector<TimedByte>> replies;
    // Expected ErrorCode() after the call; 0 is success and 2 is the time-out.
    int code;
    // Number of requests written, one per try.
    std::size_t writes;
    // Virtual clock reading when Identify returns.
    std::int64_t elapsedMs;
    // Each pause between tries, in ms; a pause slept in slices is recorded as one whole value.
    std::vector<int> pauses;
    std::int64_t stopAtMs = -1;  // a stop request at this time of the virtual clock
    int msPerByte = 0;           // what taking one byte costs
};

// One noise byte every `everyMs`, for `forMs`.
std::vector<TimedByte> drip(std::uint8_t value, int everyMs, int forMs) {
    // The first byte comes at `everyMs`, not at 0, and `forMs` is included: drip(0x00, 100,
    // 100000) gives 1000 bytes at 100, 200, up to 100000.
    std::vector<TimedByte> out;
    for (int t = everyMs; t <= forMs; t += everyMs) out.push_back({t, value});
    return out;
}

std::vector<FrameCase> frameCases() {
    const Bytes ok = reply(1, {'U', 'L', 'M'});
    Bytes badComplement = ok;
    // Byte 2 holds the complement of the address (0xFE for address 1), so zeroing it breaks only
    // the complement check.
    badComplement[2] = 0x00;
    Bytes badChecksum = ok;
    // Flips every bit of the last byte, the checksum.
    badChecksum.back() ^= 0xFF;
    Bytes len70 = reply(1, Bytes(70, 0x11));
    Bytes len71 = len70;
    // Byte 5 is the length; it now says 71 while 70 data bytes follow.
    len71[5] = 71;
    // The first four bytes arrive at once and the rest 150 ms later. That gap exceeds a 100 ms
    // byte time-out (the try ends at 120) but fits within 200.
    std::vector<TimedByte> gap =
        at(0, Bytes(ok.begin(), ok.begin() + 4)) + at(150, Bytes(ok.begin() + 4, ok.end()));
    constexpr auto kMaxU32 = std::numeric_limits<std::uint32_t>::max();
    return {
        {"replyAtOnce", 200, 100, 3, 0, {at(5, ok)}, 0, 1, 5, {}},
        {"noiseRestartsTheStartByteWait",
         200,
         100,
         1,
         0,
         {at(200, {0x12}) + at(400, {0x34}) + at(600, ok)},
         0,
         1,
         600,
         {}},
        // The start-byte budget is 220 ms; noise may stretch the wait to 4 times that, no more.
        {"noiseForeverEndsAtFourTimesTheBudget",
         200,
         100,
         1,
         0,
         {drip(0x00, 100, 100000)},
         2,
         1,
         880,
         {}},
        {"noiseAlwaysWaitingEndsAtFourTimesTheBudget",
         200,
         100,
         1,
         0,
         {at(0, Bytes(100000, 0x00))},
         2,
         1,
         880,
         {},
         -1,
         1},
        {"randomBytesWithoutStartByteEndToo",
         200,
         100,
         2,
         0,
         {drip(0x5A, 10, 100000), drip(0x5A, 10, 100000)},
         2,
         2,
         880 + 220 + 880,
         {220}},
        {"noReplyOneTry", 200, 100, 1, 0, {}, 2, 1, 220, {}},
        {"noReplySerialPassesIncludeTheRead", 200, 100, 1, 25, {}, 2, 1, 495, {}},
        {"threeTriesTimeOutWithTwoPauses", 200, 100, 3, 0, {}, 2, 3, 3 * 220 + 2 * 220, {220, 220}},
        {"secondTryAnswers", 200, 100, 3, 0, {{}, at(1, ok)}, 0, 2, 220 + 220 + 1, {220}},
        {"complementMismatch", 200, 100, 1, 0, {at(0, badComplement)}, 5, 1, 0, {}},
        {"badChecksum", 200, 100, 1, 0, {at(0, badChecksum)}, 4, 1, 0, {}},
        {"length70IsTheLongestReply", 200, 100, 1, 0, {at(0, len70)}, 0, 1, 0, {}},
        {"length71IsRefused", 200, 100, 1, 0, {at(0, len71)}, 3, 1, 0, {}},
        {"length0", 200, 100, 1, 0, {at(0, reply(1, {}))}, 0, 1, 0, {}},
        // A sound reply that does not answer the request (a late reply of another meter on a
        // shared bus) is skipped; the try waits on for its own reply and fails with code 5
        // without one.
        {"otherAddressIsRefused", 200, 100, 1, 0, {at(0, reply(9, {1}))}, 5, 1, 220, {}},
        {"otherCommandIsRefused",
         200,
         100,
         1,
         0,
         {at(0, sim::buildReply(1, 15, 2, {1}))},
         5,
         1,
         220,
         {}},
        {"ownReplyAfterACrossedOne",
         200,
         100,
         1,
         0,
         {at(0, reply(2, {1})) + at(30, ok)},
         0,
         1,
         30,
         {}},
        {"crossedThenTimeOutThenOwnReplyOnTheNextTry",
         200,
         100,
         2,
         0,
         {at(0, reply(2, {1})), at(0, ok)},
         0,
         2,
         440,
         {220}},
        {"endlessForeignRepliesEndTheTry",
         200,
         100,
         1,
         0,
         {at(0, reply(2, {1})) + at(0, reply(3, {1})) + at(0, reply(4, {1})) +
          at(0, reply(5, {1})) + at(0, reply(6, {1})) + at(0, ok)},
         5,
         1,
         0,
         {}},
        {"gapLongerThanTheByteBudget", 200, 100, 1, 0, {gap}, 2, 1, 120, {}},
        {"gapWithinTheByteBudget", 200, 200, 1, 0, {gap}, 0, 1, 150, {}},
        {"packetTimeout10IsASinglePass", 10, 100, 1, 0, {}, 2, 1, 20, {}},
        {"packetTimeout10000PausesFor501Sleeps",
         10000,
         100,
         2,
         0,
         {},
         2,
         2,
         2 * 10020 + 10020,
         {10020}},
        {"zeroTriesStillSendOnce", 200, 100, 0, 0, {at(0, ok)}, 0, 1, 0, {}},
        // Values of a hand-edited list: time-outs count as 10 s at most, tries as 100 at most,
        // and nothing overflows into a negative (endless) wait.
        {"hugeTimeoutsAreBounded", kMaxU32, kMaxU32, 2, 0, {}, 2, 2, 2 * 10020 + 10020, {10020}},
        {"hugeTriesAreBounded",
         10,
         10,
         std::numeric_limits<std::int32_t>::max(),
         0,
         {},
         2,
         100,
         100 * 20 + 99 * 20,
         std::vector<int>(99, 20)},
        {"stopEndsTheReplyWaitWithinASlice", 10000, 100, 3, 0, {}, 10, 1, 500, {}, 350},
        {"stopEndsThePauseBetweenTries", 10000, 100, 3, 0, {}, 10, 1, 10220, {200}, 10050},
        {"stopDuringNoiseEndsTheWait",
         10000,
         100,
         1,
         0,
         {drip(0x00, 30, 100000)},
         10,
         1,
         540,
         {},
         510},
    };
}

// gtest prints the parameter through this, so a failure shows the case name and not the raw
// struct.
void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.name;
}

class FrameBudget : public ::testing::TestWithParam<FrameCase> {};

// The stop flag is installed only when the case sets stopAtMs. The virtual clock raises it at the
// first wait that begins at or after that time, so a stop lands between slices, never inside one.
// In the first stop case it is raised at 350 and the wait ends at 500.
TEST_P(FrameBudget, receiverAndTriesFollowTheirBudgets) {
    const FrameCase& c = GetParam();
    VirtualClock clock;
    std::atomic<bool> stop{false};
    Tmod07 link(clock);
    if (c.stopAtMs >= 0) {
        clock.stop = &stop;
        clock.stopAtMs = c.stopAtMs;
        link.SetCancelFlag(&stop);
    }
    // Keeps the raw `written` pointer before the transport is moved into the link, so the requests
    // can still be read afterwards.
    auto transport = std::make_unique<ScriptedTransport>(clock, c.replies, c.readAttemptMs);
    transport->msPerByte = c.msPerByte;
    auto* written = transport->written;
    // The second argument is true only when the transport reports no time per read attempt.
    link.AttachTransport(std::move(transport), c.readAttemptMs == 0);
    link.SetPacketTimeout(c.packetTimeout);
    link.SetByteTimeout(c.byteTimeout);
    link.SetTries(c.tries);
    link.Identify(1);
    EXPECT_EQ(link.ErrorCode(), c.code);
    EXPECT_EQ(written->size(), c.writes);
    EXPECT_EQ(clock.now, c.elapsedMs);
    EXPECT_EQ(clock.pauses, c.pauses);
    // No single wait may be longer than one slice, so a stop is always noticed within one slice.
    EXPECT_LE(clock.longestSlice, LinkClock::kWaitSliceMs);
}

// Case names become the test names, so each must be unique and made only of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(FrameTest, FrameBudget, ::testing::ValuesIn(frameCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Requests are laid out as 0x55, address, its complement, command, subcommand, length, data and a
// closing checksum byte. Most expected frames here come from the simulator's builder.
// workedExamplesByteForByte checks the same layout against literal bytes.
TEST(FrameTest, requestsAreBuiltByteForByte) {
    struct Case {
        const char* name;
        std::function<void(Tmod07&)> send;
        Bytes expected;
    };
    // Scratch target for the reads; its contents are never checked here, and a request goes out
    // even though no reply comes.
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
    // A fresh link and an empty script for each case. With SetTries(1) exactly one request goes
    // out, and the missing reply only sets an error code that is not checked here.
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

// `out` is prefilled with 0xEE and replies carry 0x42, so counting 0x42 afterwards gives exactly
// the number of bytes the link copied.
TEST(FrameTest, readsCopyOnlyWhatTheMeterSent) {
    struct Case {
        const char* name;
        Bytes replyData;
        bool settings;
        int code;
        int filled;  // bytes of the caller's buffer changed
    };
    // Register reads take only a reply of the asked length and otherwise fail with code 3, leaving
    // the buffer untouched. Settings reads copy the smaller of the length sent and the length
    // asked: 8 of 16 copies 8, and 40 of 16 copies 16.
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
                clock, std::deque<std::vector<TimedByte>>{at(
                           0, sim::buildReply(1, 15, c.settings ? 1 : 2, c.replyData))}),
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

// Every byte of the reply data becomes the text, and the second call, answered with no data,
// yields an empty string with code 0.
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

// The worked examples, as literal bytes: a reading of the protocol that the simulator's encoder
// shares with the link cannot pass here.
TEST(FrameTest, workedExamplesByteForByte) {
    struct Case {
        const char* name;
        std::function<void(Tmod07&)> send;
        Bytes expected;
    };
    // Sixteen bytes are enough because only the written requests are compared; no reply is
    // scripted.
    std::uint8_t buf[16] = {};
    const std::vector<Case> requests = {
        {"Identify", [](Tmod07& l) { l.Identify(1); }, {0x55, 0x01, 0xFE, 0x00, 0x00, 0x00, 0xAB}},
        {"ReadRegisters 8/16",
         [&](Tmod07& l) { l.ReadRegisters(1, 8, 16, buf); },
         {0x55, 0x01, 0xFE, 0x0F, 0x02, 0x02, 0x08, 0x10, 0x80}},
        {"integrator reset",
         [](Tmod07& l) { l.ResetIntegrators(1); },
         {0x55, 0x01, 0xFE, 0x0E, 0x03, 0x00, 0x9A}},
        {"SetClock Sunday 5 January 2025 09:07:03",
         [](Tmod07& l) { l.SetClockTo(1, 2025, 1, 5, 0, 9, 7, 3); },
         {0x55, 0x01, 0xFE, 0x01, 0x82, 0x07, 0x03, 0x07, 0x09, 0x00, 0x05, 0x01, 0x25, 0xE3}},
        {"ReadArchive 0x4000/16",
         [&](Tmod07& l) { l.ReadArchive(1, 0x4000, 16, buf); },
         {0x55, 0x01, 0xFE, 0x0F, 0x03, 0x03, 0x40, 0x00, 0x10, 0x46}},
    };
    for (const Case& c : requests) {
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

    // A meter's identification reply, and an archive record of 5 March 2024 07:00 with
    // V+ = 1 m3, Twork = 123456 hundredths and EVENTS 0x81, read in its two halves.
    const Bytes identity = {0xAA, 0x01, 0xFE, 0x00, 0x00, 0x07, 0x55,
                            0x4C, 0x4D, 0x2D, 0x33, 0x31, 0x32, 0x9E};
    // The two 16-byte halves fill image bytes 0x4000 to 0x401F, which DecodeArchiveRecord reads as
    // a single record at 0x4000.
    const Bytes firstHalf = {0xAA, 0x01, 0xFE, 0x0F, 0x03, 0x10, 0x07, 0x05, 0x03, 0x24, 0x00, 0x00,
                             0x00, 0x0F, 0x42, 0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x70};
    const Bytes secondHalf = {0xAA, 0x01, 0xFE, 0x0F, 0x03, 0x10, 0x01, 0xE2,
                              0x40, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x00, 0x81, 0x00, 0x00, 0x97, 0xF9};
    VirtualClock clock;
    Tmod07 link(clock);
    link.AttachTransport(
        std::make_unique<ScriptedTransport>(
            clock, std::deque<std::vector<TimedByte>>{at(0, identity), at(0, firstHalf),
                                                      at(0, secondHalf)}),
        true);
    link.SetTries(1);
    EXPECT_EQ(link.Identify(1), QStringLiteral("ULM-312"));
    // The image is sized like a whole archive, so writing at 0x4000 and 0x4010 stays inside it.
    std::vector<std::uint8_t> image(kArchiveImageSize, 0);
    link.ReadArchive(1, 0x4000, 16, &image[0x4000]);
    ASSERT_EQ(link.ErrorCode(), 0);
    link.ReadArchive(1, 0x4010, 16, &image[0x4010]);
    ASSERT_EQ(link.ErrorCode(), 0);
    const auto record = DecodeArchiveRecord(image.data(), 0x4000);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->StatDate, oledate::fromParts(2024, 3, 5, 7));
    EXPECT_EQ(record->Vplus, 1.0);
    EXPECT_EQ(record->Vminus, 0.0);
    // The expected value is the single-precision float nearest 1234.56, widened to double. A value
    // built in double would not compare equal.
    EXPECT_EQ(double(record->Twork), 1234.56005859375);
    EXPECT_EQ(record->EVENTS, 0x81);
}

// Code 0 gives no text. Any other code ends its text with the code in brackets, and 7 is an
// unlisted code that gets the generic text.
TEST(FrameTest, errorTexts) {
    EXPECT_EQ(LinkErrorText(0), QString());
    EXPECT_EQ(LinkErrorText(2), QStringLiteral("Тайм-аут [2]"));
    EXPECT_EQ(LinkErrorText(7), QStringLiteral("Неизвестная ошибка [7]"));
    EXPECT_EQ(LinkErrorText(111), QStringLiteral("Неверный формат IP-адреса [111]"));
    EXPECT_EQ(LinkErrorText(101),
              QStringLiteral("Ошибка INVALID_SOCKET операции чтения/записи [101]"));
}

}  // namespace
