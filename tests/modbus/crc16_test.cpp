#include "modbus/crc16.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::uint16_t crc_of(const std::vector<std::uint8_t>& bytes)
{
    return modbus_crc16(bytes.data(), bytes.size());
}

} // namespace

// Frames whose last two bytes are the CRC of the rest, low byte first.
TEST(ModbusCrc16, MatchesTheCrcCarriedByKnownFrames)
{
    const std::vector<std::vector<std::uint8_t>> frames = {
        {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A},
        {0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B},
        {0x01, 0x83, 0x02, 0xC0, 0xF1},
    };
    for (const auto& frame : frames) {
        const std::vector<std::uint8_t> body(frame.begin(), frame.end() - 2);
        const unsigned carried = frame[frame.size() - 2] | (frame.back() << 8);
        EXPECT_EQ(crc_of(body), carried);
    }
}

TEST(ModbusCrc16, StandardCheckValue)
{
    // CRC-16/MODBUS of the ASCII digits 1 to 9.
    EXPECT_EQ(crc_of({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0x4B37);
}

TEST(ModbusCrc16, FrameWithItsOwnCrcAppendedLeavesZero)
{
    // A property of this CRC: running it over a frame and its CRC gives 0.
    EXPECT_EQ(crc_of({0x11, 0x03, 0x00, 0x6B, 0x00, 0x03, 0x76, 0x87}), 0x0000);
}

TEST(ModbusCrc16, MatchesOnlyAFrameEndingInItsCrc)
{
    // Read 1 holding register at 0 from slave 1: the CRC is 84 0A.
    const std::uint8_t good[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
    const std::uint8_t bad[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x0A, 0x84};
    EXPECT_TRUE(crc_matches(good, 8));
    EXPECT_FALSE(crc_matches(bad, 8));
    EXPECT_FALSE(crc_matches(good, 3));
}
