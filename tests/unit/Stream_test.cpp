/*
 * Checks the in-memory streams: reads, writes and seeks share one position, and requests that
 * cannot be met throw Error.
 */
#include "platform/Stream.h"

#include <gtest/gtest.h>

#include "platform/Error.h"

namespace kviron {
namespace {

TEST(MemoryStream, WritesReadsAndSeeks) {
    MemoryStream s;
    const std::uint8_t data[] = {1, 2, 3, 4, 5};
    s.Write(data);
    EXPECT_EQ(s.Size(), 5);
    EXPECT_EQ(s.Position(), 5);
    s.SetPosition(3);
    std::uint8_t out[4] = {};
    // Only two bytes remain after position 3, so Read returns a short count.
    EXPECT_EQ(s.Read(out), 2u);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(s.Read(out), 0u);
    EXPECT_THROW(s.Seek(-1, SeekOrigin::Begin), Error);
    s.Seek(-2, SeekOrigin::End);
    // ReadAll returns the data from byte 0 and leaves the position at 5 - 2 = 3.
    EXPECT_EQ(s.ReadAll(), std::vector<std::uint8_t>(data, data + 5));
    EXPECT_EQ(s.Position(), 3);
}

TEST(ReadOnlyMemoryStream, RefusesWrites) {
    const std::uint8_t data[] = {9, 8};
    ReadOnlyMemoryStream s(data);
    EXPECT_THROW(s.Write(data), Error);
    std::uint8_t out[3] = {};
    EXPECT_THROW(s.ReadExact(out), Error);
}

}  // namespace
}  // namespace kviron
