/*
 * Checks the Array type itself and the functions that create and convert arrays. An Array is a
 * view, made of shape, strides and offset, over storage that copies share, and the tests build
 * such views by hand to reach transposed, reversed and broadcast layouts. Reading with toVector
 * follows the view's logical order whatever the layout, which is how results are compared. Error
 * cases check the exact message, so rewording one in the library means changing it here too.
 */
#include "Array/Array.h"
#include "Array/Memory.h"
#include "Array/Ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

namespace {

using nd::Array;
using nd::DType;

TEST(Array, HoldsValuesShapeAndStrides) {
  const Array a = nd::array<float>({1, 2, 3, 4, 5, 6}, {2, 3});
  EXPECT_EQ(a.shape(), (nd::Shape{2, 3}));
  // Strides count elements, not bytes: the next row of [2, 3] is 3 elements on.
  EXPECT_EQ(a.strides(), (nd::Strides{3, 1}));
  // Negative axes count from the end.
  EXPECT_EQ(a.shape(-1), 3);
  EXPECT_EQ(a.size(), 6);
  EXPECT_EQ(a.nbytes(), 24u);
  EXPECT_EQ(a.dtype(), DType::float32);
  EXPECT_TRUE(a.isContiguous());
  EXPECT_EQ(a.toVector<float>(), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data<float>()) % nd::bufferAlignment, 0u);

  EXPECT_EQ(Array(2.5f).item<float>(), 2.5f);
  EXPECT_EQ(Array(7).dtype(), DType::int32);
  // A default array is empty, with shape [0]; it is not a scalar, whose size would be 1.
  EXPECT_EQ(Array().shape(), (nd::Shape{0}));
  EXPECT_EQ(Array().size(), 0);
}

TEST(Array, CopiesShareStorage) {
  Array a = nd::zeros({3}, DType::int32);
  const Array b = a;
  // There is no copy on write: the change made through a has to be visible in b.
  a.mutableData<std::int32_t>()[1] = 9;
  EXPECT_EQ(b.toVector<std::int32_t>(), (std::vector<std::int32_t>{0, 9, 0}));
}

TEST(Array, RefusesMisuse) {
  const Array a = nd::array<float>({1, 2, 3, 4}, {2, 2});
  // Swapping the strides to {1, 2} transposes the square without moving data, which gives the
  // non-contiguous array that data() must refuse.
  const Array transposed(a.storage(), {2, 2}, {1, 2}, 0, DType::float32);
  struct Case {
    const char *name;
    std::function<void()> run;
    const char *message;
  };
  const Case cases[] = {
      {"wrong dtype", [&] { (void)a.data<std::int32_t>(); }, "data: array is float32, not int32"},
      {"strided", [&] { (void)transposed.data<float>(); }, "data: array is not contiguous"},
      {"item of many", [&] { (void)a.item<float>(); },
       "item: array of [2, 2] has 4 elements, not 1"},
      {"view past the end",
       [&] {
         // The last element would be at 1 + 1 · 2 + 1 · 1 = 4, while the storage holds elements 0
         // to 3.
         Array(a.storage(), {2, 2}, {2, 1}, 1, DType::float32);
       },
       "array: view of [2, 2] reaches outside its storage"},
      {"view before the start", [&] { Array(a.storage(), {2}, {-1}, 0, DType::float32); },
       "array: view of [2] reaches outside its storage"},
      {"strides per axis",
       [&] {
         // One axis but two strides.
         Array(a.storage(), {4}, {1, 1}, 0, DType::float32);
       },
       "array: view needs storage and one stride per axis"},
      {"values do not fill",
       [] {
         nd::array<float>({1, 2, 3}, {2, 2});
       },
       "array: 3 values do not fill [2, 2]"},
      {"negative extent",
       [] {
         nd::zeros({2, -1});
       },
       "shape: negative extent in [2, -1]"},
      {"overflow",
       [] {
         // 2^40 · 2^40 overflows the element count itself. In the next case 2^62 elements can
         // still be counted, but at 4 bytes each they need 2^64 bytes, so the byte size needs a
         // check of its own.
         nd::zeros({1LL << 40, 1LL << 40});
       },
       "shape: size overflows"},
      {"bytes overflow", [] { nd::zeros({1LL << 62}); }, "array: size overflows"},
      {"axis", [&] { (void)a.shape(2); }, "shape: axis 2 out of range for 2 dimensions"},
  };
  for (const auto &c : cases) {
    try {
      c.run();
      // Reached when run() returns normally; without it a check that has stopped throwing would
      // pass unnoticed.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const nd::ArrayError &error) {
      EXPECT_STREQ(error.what(), c.message) << c.name;
    }
  }
}

TEST(Array, ContiguousCopiesStridedViews) {
  const Array a = nd::array<std::int32_t>({1, 2, 3, 4, 5, 6}, {2, 3});
  // Element [i, j] sits at i + 3j, so [1, 1] reads index 4, the value 5.
  const Array transposed(a.storage(), {3, 2}, {1, 3}, 0, DType::int32);
  EXPECT_FALSE(transposed.isContiguous());
  const Array copied = transposed.contiguous();
  EXPECT_TRUE(copied.isContiguous());
  EXPECT_EQ(copied.toVector<std::int32_t>(), (std::vector<std::int32_t>{1, 4, 2, 5, 3, 6}));
  // Starts at the last element and steps back: indices 5, 4, 3.
  const Array reversed(a.storage(), {3}, {-1}, 5, DType::int32);
  EXPECT_EQ(reversed.toVector<std::int32_t>(), (std::vector<std::int32_t>{6, 5, 4}));
  // Stride 0 repeats one row without storing it twice; offset 3 makes that the second row, 4 5 6.
  const Array broadcast(a.storage(), {2, 3}, {0, 1}, 3, DType::int32);
  EXPECT_EQ(broadcast.toVector<std::int32_t>(), (std::vector<std::int32_t>{4, 5, 6, 4, 5, 6}));
  // A contiguous array is returned as it is.
  EXPECT_EQ(a.contiguous().storage(), a.storage());
}

TEST(Array, WrapsExternalMemoryReadOnly) {
  auto owner = std::make_shared<std::vector<std::uint16_t>>(
      std::vector<std::uint16_t>{nd::toBFloat16(1.5f).bits, nd::toBFloat16(-2.0f).bits});
  // The array holds a share of owner, which is what ties the lifetime of the vector to the array.
  Array a = Array::wrap(owner->data(), {2}, DType::bfloat16, owner);
  const std::weak_ptr<std::vector<std::uint16_t>> watch = owner;
  // Drops the test's own share, so from here on only the array can keep the vector alive.
  owner.reset();
  EXPECT_FALSE(watch.expired()); // the array keeps its memory alive
  EXPECT_EQ(a.toVector<float>(), (std::vector<float>{1.5f, -2.0f}));
  // Wrapped memory belongs to someone else, so writing through the array is refused.
  EXPECT_THROW(a.mutableData<nd::bfloat16>(), nd::ArrayError);
  nd::eval(a);
  // Replacing the last array that uses the memory has to release the owner at once.
  a = Array();
  EXPECT_TRUE(watch.expired());
}

TEST(Array, FromBufferNormalisesBool) {
  // Every nonzero byte must become 1, so that later code can rely on a bool being stored as 0 or
  // 1.
  const std::uint8_t bytes[] = {0, 1, 2, 255};
  const Array a = Array::fromBuffer(bytes, {4}, DType::bool_);
  EXPECT_EQ(a.toVector<std::uint8_t>(), (std::vector<std::uint8_t>{0, 1, 1, 1}));
}

TEST(Creation, FillsValues) {
  struct Case {
    const char *name;
    Array result;
    nd::Shape shape;
    DType dtype;
    std::vector<float> values;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // In bfloat16 the step near 0.1 is 1/2048; 0.1 · 2048 = 204.8 rounds to 205, and 205/2048 =
  // 0.10009765625. The end of arange is exclusive: 3 to 9 by 2 gives 3, 5, 7, and a range that
  // runs against its step is empty.
  const Case cases[] = {
      {"zeros", nd::zeros({2, 2}), {2, 2}, DType::float32, {0, 0, 0, 0}},
      {"ones int", nd::ones({3}, DType::int64), {3}, DType::int64, {1, 1, 1}},
      {"full -inf", nd::full({1, 2}, -inf), {1, 2}, DType::float32, {-inf, -inf}},
      {"full as bf16",
       nd::full({2}, 0.1f, DType::bfloat16),
       {2},
       DType::bfloat16,
       {0.10009765625f, 0.10009765625f}},
      {"full int", nd::full({2}, 7), {2}, DType::int32, {7, 7}},
      {"arange", nd::arange(5), {5}, DType::int32, {0, 1, 2, 3, 4}},
      {"arange offset", nd::arange(3, 9, 2), {3}, DType::int32, {3, 5, 7}},
      {"arange down", nd::arange(4, -1, -2, DType::float32), {3}, DType::float32, {4, 2, 0}},
      {"arange empty", nd::arange(3, 3), {0}, DType::int32, {}},
      {"arange wrong way", nd::arange(3, 1), {0}, DType::int32, {}},
      {"triu 1",
       nd::triu(nd::ones({3, 3}), 1),
       {3, 3},
       DType::float32,
       {0, 1, 1, 0, 0, 1, 0, 0, 0}},
      {"triu 0 batched",
       nd::triu(nd::ones({2, 2, 2}, DType::int32)),
       {2, 2, 2},
       DType::int32,
       {1, 1, 0, 1, 1, 1, 0, 1}},
      {"triu -1", nd::triu(nd::full({2, 3}, 5.0f), -1), {2, 3}, DType::float32, {5, 5, 5, 5, 5, 5}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.result.shape(), c.shape) << c.name;
    // Checked apart from the values, because toVector<float> converts and would hide a wrong type.
    EXPECT_EQ(c.result.dtype(), c.dtype) << c.name;
    EXPECT_EQ(c.result.toVector<float>(), c.values) << c.name;
  }
  // A step of zero would never reach the end, triu needs a matrix, and full takes a single fill
  // value.
  EXPECT_THROW(nd::arange(0, 4, 0), nd::ArrayError);
  EXPECT_THROW(nd::triu(nd::ones({3})), nd::ArrayError);
  EXPECT_THROW(nd::full({2}, nd::ones({2})), nd::ArrayError);
}

TEST(Creation, AstypeConverts) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Array floats = nd::array<float>({-1.75f, 2.5f, nan, 3e9f, -3e9f, inf});
  // Conversion truncates towards zero, turns NaN into 0 and saturates: 3e9 is past the int32 range
  // and becomes 2147483647. A plain C++ cast of NaN or an out-of-range float is undefined
  // behaviour, so these results depend on explicit handling.
  EXPECT_EQ(nd::astype(floats, DType::int32).toVector<std::int32_t>(),
            (std::vector<std::int32_t>{-1, 2, 0, 2147483647, -2147483647 - 1, 2147483647}));
  EXPECT_EQ(nd::astype(floats, DType::uint8).toVector<std::int32_t>(),
            (std::vector<std::int32_t>{0, 2, 0, 255, 0, 255}));
  // NaN is not equal to zero, so it counts as true.
  EXPECT_EQ(nd::astype(floats, DType::bool_).toVector<std::int32_t>(),
            (std::vector<std::int32_t>{1, 1, 1, 1, 1, 1}));
  // Between integer types the value wraps instead of saturating: 2^32 + 5 keeps its low 32 bits,
  // 5.
  EXPECT_EQ(nd::astype(nd::array<std::int64_t>({(1LL << 32) + 5, -1}), DType::int32)
                .toVector<std::int32_t>(),
            (std::vector<std::int32_t>{5, -1}));
  EXPECT_EQ(nd::astype(nd::array<std::int32_t>({-1}), DType::uint32).item<std::uint32_t>(),
            4294967295u);
  // float32 to bfloat16 rounds to nearest even: 1 + 2^-8 is halfway and goes to 1.
  EXPECT_EQ(
      nd::astype(nd::array<float>({1.00390625f, 1.01171875f}), DType::bfloat16).toVector<float>(),
      (std::vector<float>{1.0f, 1.015625f}));
  // The largest finite float16 is 65504; 65520 is halfway to 65536, and rounding to even takes it
  // to infinity.
  EXPECT_EQ(nd::astype(nd::array<float>({65520.0f}), DType::float16).item<float>(), inf);
  // Same dtype: no copy.
  EXPECT_EQ(nd::astype(floats, DType::float32).storage(), floats.storage());
}

} // namespace
