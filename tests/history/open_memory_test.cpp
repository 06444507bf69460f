// The history is opened anew for every call a page makes (thousands an hour while a page asks
// for it every few seconds): nothing of a connection stays once it is dropped.
#include <malloc.h>

#include "fixture.hpp"

namespace pelzan::history::test {
namespace {

// What the allocator holds in use, in bytes.
std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The calls the main page makes of the history, as it makes them while shown.
void ask_as_the_page_does() {
  ASSERT_TRUE(load_history_paged(1, 20));
  ASSERT_TRUE(get_full_stats());
  ASSERT_TRUE(get_history_count());
  ASSERT_TRUE(get_daily_activity(30));
  ASSERT_TRUE(search_history("note", 20));
}

// An hour's calls of the page (some 2,400 of each) after a warm-up: were a connection's caches or
// statements kept, or anything else per open, the program would hold megabytes more (2.6 KiB a call
// is 30 MiB here); it holds what it held.
TEST_F(HistoryTest, OpeningTheDatabaseForEveryCallKeepsNothingOfIt) {
  for (int i = 0; i < 60; ++i)
    add(kT0 + static_cast<std::uint64_t>(i) * 60'000, "a note of the day " + std::to_string(i) + " ✓ 笔记");
  for (int i = 0; i < 200; ++i) ask_as_the_page_does();
  const std::size_t before = heap_in_use();
  for (int i = 0; i < 2400; ++i) ask_as_the_page_does();
  const std::size_t after = heap_in_use();
  EXPECT_LT(after, before + (256u << 10)) << "the history holds " << (after - before) / 1024 << " KiB more after 12,000 calls";
  std::printf("  in use: %zu KiB before, %zu KiB after 12,000 calls\n", before >> 10, after >> 10);
}

}  // namespace
}  // namespace pelzan::history::test
