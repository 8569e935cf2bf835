// The bump heap's boundary rules.
#include <gtest/gtest.h>

#include <cstdint>

#include "startup/unpack.h"

namespace {

class Heap : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unaligned start shows the rounding; the cleared globals are what
    // the start-up code leaves before the first call.
    heap_start = reinterpret_cast<uint32_t>(arena) + 1;
    heap_end = heap_start + 1000;
    heap_cursor = 0;
    heap_live_count = 0;
  }
  alignas(4) unsigned char arena[1100];
};

uint32_t addr(void* p) { return reinterpret_cast<uint32_t>(p); }

TEST_F(Heap, ZeroBytesOnAnEmptyHeapGivesTheRoundedStart) {
  EXPECT_EQ(addr(heap_alloc(0)), (heap_start + 3) & ~3u);
  EXPECT_EQ(heap_live_count, 1);
}

TEST_F(Heap, NegativeSizeChangesNothing) {
  ASSERT_NE(heap_alloc(8), nullptr);
  const uint32_t cursor = heap_cursor;
  EXPECT_EQ(heap_alloc(-1), nullptr);
  EXPECT_EQ(heap_alloc(INT32_MIN), nullptr);
  EXPECT_EQ(heap_cursor, cursor);
  EXPECT_EQ(heap_live_count, 1);
}

TEST_F(Heap, BlockEndingAtTheHeapEndFails) {
  const uint32_t first = (heap_start + 3) & ~3u;
  const int32_t room = static_cast<int32_t>(heap_end - first);
  EXPECT_EQ(heap_alloc(room), nullptr);
  EXPECT_EQ(heap_live_count, 0);
  heap_cursor = 0;  // a fresh heap for the one-byte-less case
  void* p = heap_alloc(room - 1);
  EXPECT_EQ(addr(p), first);
  EXPECT_EQ(heap_live_count, 1);
}

TEST_F(Heap, AfterAFailureEveryRequestFailsUntilTheHeapEmpties) {
  void* a = heap_alloc(16);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(heap_alloc(5000), nullptr);
  EXPECT_EQ(heap_alloc(4), nullptr);  // the cursor stayed past the end
  heap_free(a);
  EXPECT_EQ(heap_live_count, 0);
  EXPECT_EQ(heap_cursor, heap_start);
  EXPECT_EQ(addr(heap_alloc(4)), (heap_start + 3) & ~3u);
}

TEST_F(Heap, BlocksAreAlignedAndFreedAllAtOnce) {
  void* a = heap_alloc(5);
  void* b = heap_alloc(7);
  void* c = heap_alloc(1);
  EXPECT_EQ(addr(a) % 4, 0u);
  EXPECT_EQ(addr(b), addr(a) + 8);
  EXPECT_EQ(addr(c), addr(b) + 8);
  heap_free(a);
  heap_free(b);
  EXPECT_EQ(heap_live_count, 1);
  EXPECT_NE(heap_cursor, heap_start);  // no block is reused singly
  heap_free(c);
  EXPECT_EQ(heap_live_count, 0);
  EXPECT_EQ(heap_cursor, heap_start);
}

}  // namespace
