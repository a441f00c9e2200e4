/*
 * Checks the Dims container against std::vector and the Storage buffer against a known byte
 * pattern. One test drives a Dims and a vector through the same chain of edits and compares them
 * after each. The others cover copying and moving, ordering and checked access, and that preparing
 * pages for writes leaves a buffer's contents as they were.
 */
#include "Array/Dims.h"
#include "Array/Storage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using nd::Dims;
using Values = std::vector<std::int64_t>;

// Each step changes a Dims and a std::vector alike; they must then hold the same values. The
// steps cross the inline capacity both ways and insert from the run itself.
TEST(Dims, BehavesLikeAVectorAcrossTheInlineCapacity) {
  struct Step {
    const char *name;
    std::function<void(Dims &)> dims;
    std::function<void(Values &)> vector;
  };
  // The steps share one pair of containers, so each starts from what the last one left and their
  // order matters. The sizes run 5, 8, 16, 5, 4, 9, 2, 2, 8, 0; moving or removing a step can put
  // a later iterator offset out of range.
  const std::vector<Step> steps = {
      {"push to 5",
       [](Dims &d) {
         for (int i = 1; i <= 5; ++i) {
           d.push_back(i);
         }
       },
       [](Values &v) {
         for (int i = 1; i <= 5; ++i) {
           v.push_back(i);
         }
       }},
      {"insert at front past inline", [](Dims &d) { d.insert(d.begin(), 3, -1); },
       [](Values &v) { v.insert(v.begin(), 3, -1); }},
      {"insert own range", [](Dims &d) { d.insert(d.begin() + 2, d.begin(), d.end()); },
       [](Values &v) {
         // std::vector does not allow a range insert from its own elements, so the model copies
         // them first. Dims gets its own iterators directly and must cope with its values moving
         // during the insert.
         const Values copy = v;
         v.insert(v.begin() + 2, copy.begin(), copy.end());
       }},
      {"erase a run", [](Dims &d) { d.erase(d.begin() + 1, d.begin() + 12); },
       [](Values &v) { v.erase(v.begin() + 1, v.begin() + 12); }},
      {"erase one", [](Dims &d) { d.erase(d.end() - 1); }, [](Values &v) { v.erase(v.end() - 1); }},
      {"resize up", [](Dims &d) { d.resize(9, 7); }, [](Values &v) { v.resize(9, 7); }},
      {"resize down", [](Dims &d) { d.resize(2); }, [](Values &v) { v.resize(2); }},
      {"pop and insert one",
       [](Dims &d) {
         d.pop_back();
         d.insert(d.end(), 42);
       },
       [](Values &v) {
         v.pop_back();
         v.insert(v.end(), 42);
       }},
      {"assign count", [](Dims &d) { d.assign(8, 3); }, [](Values &v) { v.assign(8, 3); }},
      {"clear", [](Dims &d) { d.clear(); }, [](Values &v) { v.clear(); }},
  };
  Dims dims;
  Values vector;
  for (const Step &step : steps) {
    SCOPED_TRACE(step.name);
    step.dims(dims);
    step.vector(vector);
    EXPECT_EQ(Values(dims), vector);
    EXPECT_EQ(dims.size(), vector.size());
    EXPECT_EQ(dims.empty(), vector.empty());
  }
}

TEST(Dims, CopiesAndMovesInlineAndHeapRuns) {
  for (const Values &values : {Values{2, 3}, Values{1, 2, 3, 4, 5, 6, 7, 8, 9}}) {
    SCOPED_TRACE(values.size());
    const Dims original(values);
    Dims copy = original;
    EXPECT_EQ(copy, original);
    // The changed value also marks this run: the 100 shows below that the moves carried the copy's
    // values and not the original's.
    copy[0] = 100;
    EXPECT_EQ(Values(original), values) << "a copy owns its values";

    Dims moved = std::move(copy);
    EXPECT_EQ(moved[0], 100);
    EXPECT_TRUE(copy.empty()); // NOLINT(bugprone-use-after-move): moved-from is empty
    copy = moved;              // a moved-from run can be reused
    EXPECT_EQ(copy, moved);

    // It starts non-empty so that both assignments have to replace existing values. After the
    // move, copy still holds what moved held and serves as the expected value.
    Dims assigned{9};
    assigned = std::move(moved);
    EXPECT_EQ(assigned, copy);
    assigned = original;
    EXPECT_EQ(Values(assigned), values);
  }
}

TEST(Dims, ComparesAndChecksItsIndex) {
  // Order is lexicographic, and a run that is a prefix of another is the smaller one. Parentheses
  // mean count and value, so Dims(3, 4) is three fours, while braces list the values.
  EXPECT_EQ((Dims{1, 2}), (Values{1, 2}));
  EXPECT_NE((Dims{1, 2}), (Dims{1, 2, 0}));
  EXPECT_LT((Dims{1, 2}), (Dims{1, 3}));
  EXPECT_LT((Dims{1, 2}), (Dims{1, 2, 0}));
  EXPECT_EQ(Dims(3, 4), (Dims{4, 4, 4}));
  const Dims dims{5, 6};
  EXPECT_EQ(dims.at(1), 6);
  EXPECT_THROW((void)dims.at(2), std::out_of_range);
}

TEST(Storage, PreparingPagesForWritesKeepsTheContents) {
  // The size is no multiple of 4096, so the buffer ends part way through a block; the first range
  // below also starts and ends inside one.
  constexpr std::size_t bytes = 3 * 4096 + 100;
  nd::Storage storage(bytes);
  std::memset(storage.mutableData(), 0x5A, bytes);
  storage.prepareForWrite(10, 2 * 4096);
  storage.prepareForWrite(bytes - 5, 1000); // clipped to the buffer
  storage.prepareForWrite(bytes, 10);       // past the end: nothing
  for (std::size_t i = 0; i < bytes; ++i) {
    ASSERT_EQ(storage.data()[i], std::byte{0x5A}) << i;
  }
  const std::vector<std::byte> external(64, std::byte{1});
  // The shared pointer given as owner does not own these bytes. The vector does, and being
  // declared first it outlives the view.
  nd::Storage view(external.data(), external.size(), std::make_shared<int>(0));
  view.prepareForWrite(0, 64); // read-only: a no-op
  EXPECT_EQ(view.data()[0], std::byte{1});
}

} // namespace
