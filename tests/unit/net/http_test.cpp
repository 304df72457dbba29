#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include "net/net.h"

namespace
{

struct take_case {
    unsigned long long total; // bytes the body brought so far
    unsigned long long got;   // the next chunk
    unsigned long long expected;
    int take;
};

const unsigned long long CHUNK = 65536;
const unsigned long long PART = k_part_max_bytes;

TEST(body_may_take, table)
{
    static_assert(k_part_max_bytes == 4294967296ULL && k_list_max_bytes == 1048576ULL, "the bounds users are told");
    const take_case cases[] = {
        // No size given: up to 4 GiB, not a byte more.
        {0, CHUNK, 0, 1},
        {PART - CHUNK - 1, CHUNK, 0, 1},
        {PART - CHUNK, CHUNK, 0, 1},
        {PART - CHUNK + 1, CHUNK, 0, 0},
        {PART - 1, 1, 0, 1},
        {PART, 1, 0, 0},
        {PART + 1, 1, 0, 0},
        // A given size is the bound, below and above 4 GiB alike.
        {0, 1000, 1000, 1},
        {0, 1001, 1000, 0},
        {999, 1, 1000, 1},
        {1000, 1, 1000, 0},
        {PART, CHUNK, PART + CHUNK, 1},
        {PART + 1, CHUNK, PART + CHUNK, 0},
        {~0ULL - CHUNK, CHUNK, ~0ULL, 1},
        {~0ULL - CHUNK + 1, CHUNK, ~0ULL, 0},
    };
    for (const take_case &c : cases)
        EXPECT_EQ(c.take, body_may_take(c.total, c.got, c.expected))
            << "total " << c.total << ", chunk " << c.got << ", expected " << c.expected;
}

// The setup list and the release API answers are held in memory: the sink
// takes 1 MiB and refuses the byte after it, keeping what it holds.
TEST(mem_sink, holds_at_most_1_mib)
{
    static unsigned char chunk[CHUNK];
    mem_buf m = {NULL, 0, 0};
    mem_sink sink(&m);
    for (unsigned i = 0; i < k_list_max_bytes / CHUNK; i++) {
        memset(chunk, 'a' + (int)(i % 26), sizeof chunk);
        ASSERT_EQ(1, sink.take(chunk, (DWORD)CHUNK)) << "chunk " << i;
    }
    ASSERT_EQ(k_list_max_bytes, m.len);
    EXPECT_EQ(0, sink.take(chunk, 1));
    ASSERT_NE(nullptr, m.data);
    EXPECT_EQ(k_list_max_bytes, m.len);
    EXPECT_EQ('a', m.data[0]);
    EXPECT_EQ('p', m.data[k_list_max_bytes - 1]);
    EXPECT_EQ(0, m.data[k_list_max_bytes]);
    free(m.data);

    // A single chunk that passes the bound is refused whole.
    mem_buf edge = {NULL, 0, 0};
    mem_sink edge_sink(&edge);
    memset(chunk, 'z', sizeof chunk);
    for (unsigned i = 0; i < k_list_max_bytes / CHUNK - 1; i++)
        ASSERT_EQ(1, edge_sink.take(chunk, (DWORD)CHUNK));
    ASSERT_EQ(1, edge_sink.take(chunk, (DWORD)(CHUNK - 1)));
    EXPECT_EQ(0, edge_sink.take(chunk, 2));
    EXPECT_EQ(k_list_max_bytes - 1, edge.len);
    EXPECT_EQ(1, edge_sink.take(chunk, 1));
    EXPECT_EQ(k_list_max_bytes, edge.len);
    free(edge.data);
}

} // namespace
