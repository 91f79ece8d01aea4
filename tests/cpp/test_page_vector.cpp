#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/page_vector.h"

using namespace varn;

namespace {

uint64_t pattern(size_t i) { return i * 0x9E3779B97F4A7C15ull + 1; }

}  // namespace

// Values written stay through every kind of growth: within malloc, from a
// malloc block to a mapped one, remapped to a larger mapping, and back down
// (a size below what is held keeps the block; a shrink never loses values).
TEST(PageVector, GrowthKeepsValues) {
    const std::vector<std::vector<size_t>> series = {
        {1, 7, 100, 2000, 8191, 8192, 8193, 20000, 300000, 5000000},  // small, then past the mapped size
        {1, 1000000},                                                // one jump from small to mapped
        {9000, 9001, 70000, 65536, 3, 4000000},                      // mapped, down, up again
        {0, 0, 5, 0, 100000},
    };
    for (const std::vector<size_t>& sizes : series) {
        PageVector<uint64_t> v;
        size_t filled = 0;
        for (size_t n : sizes) {
            SCOPED_TRACE(n);
            v.resize(n);
            ASSERT_EQ(v.size(), n);
            ASSERT_GE(v.capacity(), n);
            for (size_t i = 0; i < std::min(filled, n); ++i) ASSERT_EQ(v[i], pattern(i)) << i;
            for (size_t i = std::min(filled, n); i < n; ++i) v[i] = pattern(i);
            filled = n;
        }
    }
}

TEST(PageVector, AppendsCopiesAndMoves) {
    PageVector<uint8_t> v;
    const std::string a(100, 'a'), b(200000, 'b');
    v.insert(v.end(), a.begin(), a.end());
    v.insert(v.end(), b.begin(), b.end());
    for (int i = 0; i < 70000; ++i) v.push_back(static_cast<uint8_t>(i));
    const std::string want = a + b;
    ASSERT_EQ(v.size(), want.size() + 70000);
    EXPECT_EQ(std::string(v.begin(), v.begin() + want.size()), want);
    for (size_t i = 0; i < 70000; ++i) ASSERT_EQ(v[want.size() + i], static_cast<uint8_t>(i));

    PageVector<uint8_t> copy(v);
    ASSERT_EQ(copy.size(), v.size());
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), v.begin()));
    EXPECT_NE(copy.data(), v.data());

    PageVector<uint8_t> moved(std::move(copy));
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(copy.data(), nullptr);
    ASSERT_EQ(moved.size(), v.size());
    EXPECT_TRUE(std::equal(moved.begin(), moved.end(), v.begin()));

    PageVector<uint8_t> small;
    small.push_back(1);
    small = moved;  // a small block replaced by a copy of a mapped one
    EXPECT_TRUE(std::equal(small.begin(), small.end(), v.begin()));
    small = std::move(moved);
    EXPECT_EQ(small.size(), v.size());
    const PageVector<uint8_t>& same = small;
    small = same;  // self-assignment keeps the values
    EXPECT_TRUE(std::equal(small.begin(), small.end(), v.begin()));

    // Clearing keeps the room; the next values go in the same block.
    const uint8_t* block = v.data();
    const size_t room = v.capacity();
    v.clear();
    EXPECT_TRUE(v.empty());
    v.resize(room);
    EXPECT_EQ(v.data(), block);
}
