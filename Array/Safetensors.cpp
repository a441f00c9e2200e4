/*
 * Reads and writes tensor files made of an 8-byte little-endian header length, a JSON header and
 * the raw element data. Loading brings the whole file into a Mapping, lets HeaderReader collect
 * the header as HeaderMember records, and has checkedEntry turn each tensor's record into a
 * TensorEntry before the byte ranges are compared and the arrays built. Arrays that view the file
 * share ownership of its Mapping. Saving writes a temporary file beside the target and renames it
 * once complete. The folder loader merges several files, with later names replacing earlier ones.
 */
#include "Array/Safetensors.h"

#include "Array/JSONText.h"
#include "Array/ThreadPool.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <system_error>

namespace nd {
namespace {

// Headers of real checkpoints are a few hundred kilobytes; anything near this is not one.
constexpr std::uint64_t maxHeaderBytes = 100'000'000;
// A valid header nests three levels deep; refusing deeper ones bounds the parser's memory.
constexpr int maxHeaderDepth = 8;

struct DTypeName {
  const char *name;
  DType dtype;
};
// Loading and saving both look names up in this one table, so a type added here is known in both
// directions.
constexpr DTypeName dtypeNames[] = {
    {"F32", DType::float32}, {"BF16", DType::bfloat16}, {"F16", DType::float16},
    {"I32", DType::int32},   {"I64", DType::int64},     {"U32", DType::uint32},
    {"U8", DType::uint8},    {"BOOL", DType::bool_},
};

// The match is exact, so "f32" is not found; checkedEntry turns the empty result into an error.
std::optional<DType> dtypeFromName(const std::string &name) {
  for (const auto &entry : dtypeNames) {
    if (name == entry.name) {
      return entry.dtype;
    }
  }
  return std::nullopt;
}

const char *nameOf(DType dtype) {
  for (const auto &entry : dtypeNames) {
    if (entry.dtype == dtype) {
      return entry.name;
    }
  }
  return "?";
}

// Since this never returns, callers may use a value right after the check that guards it, as
// checkedEntry does with its optional dtype.
[[noreturn]] void fail(const std::filesystem::path &path, const std::string &problem) {
  throw SafetensorsError(path.string() + ": " + problem);
}

// Call this before anything else that may change errno, including close.
std::string systemError() {
  return std::strerror(errno);
}

// Files at least this large are read into anonymous memory that the kernel backs with 2 MiB
// pages, when transparent huge pages are enabled: a decoding step streams every weight, and over
// a file mapping's 4 KiB pages the page walks cost about a tenth of each frame. Smaller files
// are mapped.
constexpr std::size_t copyMinimum = std::size_t{64} << 20;
constexpr std::size_t hugePage = std::size_t{2} << 20;
constexpr std::size_t readPiece = std::size_t{64} << 20;

// The kernel's file lists the modes with the active one in brackets, so "always [madvise] never"
// counts as available. It is read once per process, and a file that cannot be read counts as
// unavailable.
bool hugePagesAvailable() {
  static const bool available = [] {
    std::ifstream file("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(file, modes);
    return !modes.empty() && modes.find("[never]") == std::string::npos;
  }();
  return available;
}

// Reads [begin, end) of the file into `out`; returns 0 or the errno of the failure (EIO for a
// file that ended early).
int readRange(int fd, std::byte *out, std::size_t begin, std::size_t end) {
  while (begin < end) {
    // pread takes its own offset and leaves the descriptor's position alone, so several threads
    // can share one fd. Note that out is the address for byte 0 of the file, not for begin.
    const ssize_t got = ::pread(fd, out + begin, end - begin, static_cast<off_t>(begin));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // A result of 0 means end of file and does not set errno, hence the separate EIO.
    if (got <= 0) {
      return got < 0 ? errno : EIO;
    }
    begin += static_cast<std::size_t>(got);
  }
  return 0;
}

// The whole of a file, read-only, released when the last array viewing it goes.
class Mapping {
public:
  explicit Mapping(const std::filesystem::path &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      fail(path, "cannot open (" + systemError() + ")");
    }
    struct stat info {};
    // Opening a directory read-only succeeds, so the kind of file has to be tested here, before
    // st_size is relied on.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd);
      fail(path, "is not a regular file");
    }
    size_ = static_cast<std::size_t>(info.st_size);
    try {
      // The copy is tried first; when it returns false, the same descriptor is still open for the
      // plain mapping below.
      if (size_ >= copyMinimum && hugePagesAvailable() && copy(fd)) {
        ::close(fd);
        return;
      }
    } catch (const std::system_error &error) {
      ::close(fd);
      fail(path, "cannot read (" + std::string(std::strerror(error.code().value())) + ")");
    }
    // mmap refuses a length of 0, so an empty file keeps a null data_ and a size of 0, which
    // loadSafetensors turns away by its size.
    if (size_ > 0) {
      void *address = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (address == MAP_FAILED) {
        // The message is taken before close, which may overwrite errno.
        const std::string problem = systemError();
        ::close(fd);
        fail(path, "cannot map (" + problem + ")");
      }
      data_ = static_cast<const std::byte *>(address);
      length_ = size_;
    }
    ::close(fd);
  }
  // Unmaps length_ rather than size_, because copy rounds its memory up to whole huge pages.
  ~Mapping() {
    if (data_ != nullptr) {
      ::munmap(const_cast<std::byte *>(data_), length_);
    }
  }
  // A copy would unmap the same range a second time.
  Mapping(const Mapping &) = delete;
  Mapping &operator=(const Mapping &) = delete;

  const std::byte *data() const { return data_; }
  std::size_t size() const { return size_; }

private:
  // Reads the file into 2 MiB-aligned anonymous memory, in pieces spread over the pool, then
  // makes it read-only. False when no such memory is to be had (the file is then mapped); throws
  // std::system_error when the file cannot be read.
  bool copy(int fd) {
    // Rounds up to whole huge pages: 65 MiB becomes 66 MiB. The reservation adds one more huge
    // page so that an aligned start can be found inside it.
    const std::size_t length = (size_ + hugePage - 1) / hugePage * hugePage;
    void *reserved = ::mmap(nullptr, length + hugePage, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) {
      return false;
    }
    // Trim to a 2 MiB boundary at both ends, so that every page can be a huge one.
    const auto start = reinterpret_cast<std::uintptr_t>(reserved);
    // If the reservation starts 1 MiB past a 2 MiB boundary, aligned lies 1 MiB further on, and 1
    // MiB is cut from each end. If it starts on a boundary, the whole spare 2 MiB comes off the
    // tail.
    const std::uintptr_t aligned = (start + hugePage - 1) / hugePage * hugePage;
    if (aligned > start) {
      ::munmap(reserved, aligned - start);
    }
    if (start + hugePage > aligned) {
      ::munmap(reinterpret_cast<void *>(aligned + length), start + hugePage - aligned);
    }
    auto *memory = reinterpret_cast<std::byte *>(aligned);
    ::madvise(memory, length, MADV_HUGEPAGE);
    std::atomic<int> failure{0};
    // A file of 150 MiB makes three pieces of 64, 64 and 22 MiB. They cover separate ranges of the
    // memory, so they need no lock.
    const auto pieces = static_cast<std::int64_t>((size_ + readPiece - 1) / readPiece);
    parallelFor(pieces, 1, [&](std::int64_t begin, std::int64_t end) {
      // Once one piece fails, the others stop before their next piece. If several fail, the last
      // error stored is the one reported.
      for (std::int64_t piece = begin; piece < end && failure.load() == 0; ++piece) {
        const auto from = static_cast<std::size_t>(piece) * readPiece;
        if (const int error = readRange(fd, memory, from, std::min(size_, from + readPiece))) {
          failure.store(error);
        }
      }
    });
    // The exception leaves the constructor, so ~Mapping will not run and the memory has to be
    // released here.
    if (failure.load() != 0) {
      ::munmap(memory, length);
      throw std::system_error(failure.load(), std::generic_category());
    }
    ::mprotect(memory, length, PROT_READ);
    data_ = memory;
    length_ = length;
    return true;
  }

  const std::byte *data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t length_ = 0; // of the mapping, at least size_
};

// One checked tensor. begin and end are byte offsets from the start of the data section, not of
// the file, and their difference equals the item size times the extents.
struct TensorEntry {
  std::string name;
  DType dtype;
  Shape shape;
  std::int64_t begin;
  std::int64_t end;
};

// One member of the header as it was read, before it is checked. Of two members with one name,
// or two fields with one key, the later counts, as in a JSON object.
struct HeaderMember {
  // checkedEntry accepts only present; absent and wrongType lead to the same message.
  enum class Field { absent, wrongType, present };
  bool isObject = false;
  // For "__metadata__": an object whose values are all strings.
  bool isStringObject = false;
  Field dtype = Field::absent;
  std::string dtypeName;
  Field shape = Field::absent;
  // Stays true until an element turns up that is not a non-negative integer fitting std::int64_t.
  // An empty array therefore passes, as a shape without axes.
  bool shapeIsCounts = true;
  Shape extents;
  Field offsets = Field::absent;
  bool offsetsAreCounts = true;
  std::vector<std::int64_t> offsetValues;
};

// Reads the header's members in one pass over the text, without building a document: a header of
// a hundred thousand tensors takes a fraction of a second. Containers nested deeper than
// maxHeaderDepth stop the parse.
class HeaderReader final : public nlohmann::json_sax<nlohmann::json> {
public:
  bool tooDeep = false;
  bool isObject = false;
  // A std::map does not move its elements on insertion, so member_ and metadata_ can point into it
  // while more members arrive.
  std::map<std::string, HeaderMember> members;

  bool null() override { return scalar(std::nullopt, false); }
  bool boolean(bool) override { return scalar(std::nullopt, false); }
  bool number_integer(number_integer_t value) override {
    return scalar(value >= 0 ? std::optional<std::int64_t>(value) : std::nullopt, false);
  }
  bool number_unsigned(number_unsigned_t value) override {
    // Larger values, from 2^63 up, are passed on as no count instead of wrapping to a negative
    // number.
    const bool fits = value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return scalar(
        fits ? std::optional<std::int64_t>(static_cast<std::int64_t>(value)) : std::nullopt, false);
  }
  bool number_float(number_float_t, const string_t &) override {
    return scalar(std::nullopt, false);
  }
  // Only a string under "dtype" is kept. Elsewhere a string is a plain scalar, which is valid in
  // the metadata but marks a shape or offsets field as the wrong type.
  bool string(string_t &value) override {
    if (context() == Context::entry && field_ == Key::dtype) {
      member_->dtype = HeaderMember::Field::present;
      member_->dtypeName = std::move(value);
      return true;
    }
    return scalar(std::nullopt, true);
  }
  bool binary(binary_t &) override { return scalar(std::nullopt, false); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // Names are remembered only where a later value needs them: the tensor's name at the top and the
  // field inside an entry.
  bool key(string_t &name) override {
    if (context() == Context::top) {
      name_ = std::move(name);
    } else if (context() == Context::entry) {
      field_ = name == "dtype"          ? Key::dtype
               : name == "shape"        ? Key::shape
               : name == "data_offsets" ? Key::offsets
                                        : Key::other;
    }
    return true;
  }
  // Returning false ends the parse; parseHeader then reports the failure in its own words.
  bool parse_error(std::size_t, const std::string &, const nlohmann::json::exception &) override {
    return false;
  }

private:
  // What the innermost open container is.
  enum class Context { top, entry, metadata, shape, offsets, ignored };
  enum class Key { dtype, shape, offsets, other };

  // With no container open, a lone value such as 5 is ignored. isObject then stays false and
  // parseHeader refuses the header.
  Context context() const { return open_.empty() ? Context::ignored : open_.back(); }

  // A value that is not a container; `count` holds a non-negative integer, `isString` a string.
  bool scalar(std::optional<std::int64_t> count, bool isString) {
    switch (context()) {
    case Context::top:
      // A fresh record has isObject and isStringObject false, so a bare value is refused later,
      // and it also replaces an earlier member of the same name.
      members[name_] = HeaderMember{};
      break;
    case Context::entry:
      entryField(false);
      break;
    case Context::metadata:
      metadata_->isStringObject = metadata_->isStringObject && isString;
      break;
    case Context::shape:
      member_->shapeIsCounts = member_->shapeIsCounts && count.has_value();
      // A bad element is stored as 0 to keep the number of elements; the flag makes checkedEntry
      // refuse the shape before the values are used.
      member_->extents.push_back(count.value_or(0));
      break;
    case Context::offsets:
      member_->offsetsAreCounts = member_->offsetsAreCounts && count.has_value();
      member_->offsetValues.push_back(count.value_or(0));
      break;
    case Context::ignored:
      break;
    }
    return true;
  }

  // A field of a tensor's object: `array` when its value is an array.
  void entryField(bool array) {
    // Clearing the stored values is what makes the later of two equal keys count: a shape of [2]
    // followed by one of [3] ends as [3], not [2, 3]. For dtype any value that arrives here is
    // wrong, since string() handles the good case.
    const auto state = array ? HeaderMember::Field::present : HeaderMember::Field::wrongType;
    if (field_ == Key::dtype) {
      member_->dtype = HeaderMember::Field::wrongType;
    } else if (field_ == Key::shape) {
      member_->shape = state;
      member_->shapeIsCounts = true;
      member_->extents.clear();
    } else if (field_ == Key::offsets) {
      member_->offsets = state;
      member_->offsetsAreCounts = true;
      member_->offsetValues.clear();
    }
  }

  bool open(bool object) {
    // Eight containers may be open at once. The ninth sets tooDeep, which lets parseHeader tell
    // this stop from a syntax error.
    if (open_.size() == static_cast<std::size_t>(maxHeaderDepth)) {
      tooDeep = true;
      return false;
    }
    // Whatever is not recognised below stays ignored, and so does everything nested in it, but it
    // is still pushed so that close() finds a matching entry.
    Context next = Context::ignored;
    if (!started_) {
      started_ = true;
      isObject = object;
      next = object ? Context::top : Context::ignored;
    } else {
      switch (context()) {
      case Context::top:
        // Starts a clean record even if the name was seen before, and points member_ at it for the
        // callbacks that follow.
        member_ = &(members[name_] = HeaderMember{});
        member_->isObject = object;
        if (name_ == "__metadata__") {
          metadata_ = member_;
          metadata_->isStringObject = object;
          next = object ? Context::metadata : Context::ignored;
        } else {
          next = object ? Context::entry : Context::ignored;
        }
        break;
      case Context::entry:
        entryField(!object);
        if (!object && field_ == Key::shape) {
          next = Context::shape;
        } else if (!object && field_ == Key::offsets) {
          next = Context::offsets;
        }
        break;
      case Context::metadata:
        metadata_->isStringObject = false;
        break;
      case Context::shape:
        // A nested container is not a count, so the shape is bad whatever the container holds.
        member_->shapeIsCounts = false;
        break;
      case Context::offsets:
        member_->offsetsAreCounts = false;
        member_->offsetValues.push_back(0);
        break;
      case Context::ignored:
        break;
      }
    }
    open_.push_back(next);
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  std::vector<Context> open_;
  bool started_ = false;
  std::string name_;
  Key field_ = Key::other;
  HeaderMember *member_ = nullptr;
  HeaderMember *metadata_ = nullptr;
};

// Turns one raw record into a TensorEntry or fails with the tensor's name. The order matters:
// presence and type are tested before values are read, and the offsets are known to be two
// ordered, non-negative numbers before they are subtracted.
TensorEntry checkedEntry(const std::filesystem::path &path, const std::string &name,
                         const HeaderMember &member) {
  using Field = HeaderMember::Field;
  const auto tensor = [&] { return "tensor '" + name + "'"; };
  if (!member.isObject) {
    fail(path, tensor() + " is not an object");
  }
  if (member.dtype != Field::present) {
    fail(path, tensor() + " has no dtype");
  }
  const auto dtype = dtypeFromName(member.dtypeName);
  if (!dtype) {
    fail(path, tensor() + " has unknown dtype '" + member.dtypeName + "'");
  }
  if (member.shape != Field::present) {
    fail(path, tensor() + " has no shape");
  }
  if (!member.shapeIsCounts) {
    fail(path, tensor() + " has a bad shape");
  }
  const std::vector<std::int64_t> &offsets = member.offsetValues;
  if (member.offsets != Field::present || !member.offsetsAreCounts || offsets.size() != 2 ||
      offsets[0] > offsets[1]) {
    fail(path, tensor() + " has bad data offsets");
  }
  // Starting from the item size, F32 with shape [2, 3] gives 4 * 2 * 3 = 24 bytes, so offsets [8,
  // 32] fit. A shape without axes needs one item, and an extent of 0 brings the product to 0.
  std::int64_t bytes = static_cast<std::int64_t>(itemSize(*dtype));
  for (const std::int64_t extent : member.extents) {
    if (__builtin_mul_overflow(bytes, extent, &bytes)) {
      fail(path, tensor() + " has a shape whose size overflows");
    }
  }
  if (bytes != offsets[1] - offsets[0]) {
    fail(path, tensor() + " has " + std::to_string(offsets[1] - offsets[0]) +
                   " bytes of data but shape " + formatShape(member.extents) + " of " +
                   nameOf(*dtype) + " needs " + std::to_string(bytes));
  }
  return {name, *dtype, member.extents, offsets[0], offsets[1]};
}

std::vector<TensorEntry> parseHeader(const std::filesystem::path &path, const char *text,
                                     std::size_t length) {
  HeaderReader reader;
  if (!saxParseJSON(std::string_view(text, length), &reader)) {
    fail(path, reader.tooDeep ? "header nests too deeply" : "header is not valid JSON");
  }
  if (!reader.isObject) {
    fail(path, "header is not a JSON object");
  }
  std::vector<TensorEntry> entries;
  entries.reserve(reader.members.size());
  for (const auto &[name, member] : reader.members) {
    if (name == "__metadata__") {
      // The metadata is checked for its form only; its strings are not kept.
      if (!member.isStringObject) {
        fail(path, "metadata is not an object of strings");
      }
      continue;
    }
    entries.push_back(checkedEntry(path, name, member));
  }
  return entries;
}

// Element data must sit at an address aligned for its type; the format does not promise that.
bool aligned(const std::byte *data, DType dtype) {
  // Depends on the header length as well as the offset: after a 13-byte header the data starts at
  // byte 21 of the file, which is not aligned for F32.
  return reinterpret_cast<std::uintptr_t>(data) % itemSize(dtype) == 0;
}

} // namespace

ArrayMap loadSafetensors(const std::filesystem::path &path) {
  auto mapping = std::make_shared<const Mapping>(path);
  const std::size_t fileSize = mapping->size();
  if (fileSize < 8) {
    fail(path, "file of " + std::to_string(fileSize) + " bytes is too short for a header");
  }
  std::uint64_t headerLength = 0;
  // Builds the number from the highest byte down, so leading bytes 0x10 0x01 followed by zeros
  // give 0x0110 = 272.
  for (int i = 7; i >= 0; --i) {
    headerLength = headerLength << 8 | static_cast<std::uint8_t>(mapping->data()[i]);
  }
  if (headerLength > maxHeaderBytes) {
    fail(path, "header length " + std::to_string(headerLength) + " exceeds the limit of " +
                   std::to_string(maxHeaderBytes) + " bytes");
  }
  // The subtraction cannot wrap, as at least 8 bytes are known to exist; adding 8 to the header
  // length would need a check of its own.
  if (headerLength > fileSize - 8) {
    fail(path, "header length " + std::to_string(headerLength) + " exceeds the file size " +
                   std::to_string(fileSize));
  }
  std::vector<TensorEntry> entries =
      parseHeader(path, reinterpret_cast<const char *>(mapping->data() + 8),
                  static_cast<std::size_t>(headerLength));

  const std::byte *data = mapping->data() + 8 + headerLength;
  const auto dataSize = static_cast<std::int64_t>(fileSize - 8 - headerLength);
  // Sorting by offset means each tensor has to be compared with only one earlier tensor to find an
  // overlap.
  std::sort(entries.begin(), entries.end(), [](const TensorEntry &a, const TensorEntry &b) {
    return a.begin < b.begin || (a.begin == b.begin && a.end < b.end);
  });
  const TensorEntry *previous = nullptr;
  ArrayMap arrays;
  for (const TensorEntry &entry : entries) {
    // Testing end is enough, since checkedEntry has ensured 0 <= begin <= end.
    if (entry.end > dataSize) {
      fail(path, "tensor '" + entry.name + "' lies outside the data (bytes " +
                     std::to_string(entry.begin) + " to " + std::to_string(entry.end) + " of " +
                     std::to_string(dataSize) + ")");
    }
    // Empty tensors take no bytes and cannot overlap anything.
    if (entry.begin != entry.end) {
      // Ranges [0, 16) and [16, 24) may touch and gaps are accepted, but [0, 16) and [12, 20)
      // fail. As no overlap was found so far, previous has the furthest end.
      if (previous != nullptr && entry.begin < previous->end) {
        fail(path, "tensors '" + previous->name + "' and '" + entry.name + "' overlap");
      }
      previous = &entry;
    }
    const std::byte *bytes = data + entry.begin;
    // A C++ bool may only hold 0 or 1, so other bytes must be refused before they are viewed as
    // bools.
    if (entry.dtype == DType::bool_) {
      for (std::int64_t i = 0; i < entry.end - entry.begin; ++i) {
        if (static_cast<std::uint8_t>(bytes[i]) > 1) {
          fail(path, "tensor '" + entry.name + "' holds a bool that is neither 0 nor 1");
        }
      }
    }
    // Aligned data is viewed in place, with mapping passed along as its owner; misaligned data
    // goes through fromBuffer, which gets no owner.
    arrays.emplace(entry.name, aligned(bytes, entry.dtype)
                                   ? Array::wrap(bytes, entry.shape, entry.dtype, mapping)
                                   : Array::fromBuffer(bytes, entry.shape, entry.dtype));
  }
  return arrays;
}

void saveSafetensors(const std::filesystem::path &path, const ArrayMap &arrays) {
  for (const auto &entry : arrays) {
    if (entry.first == "__metadata__") {
      fail(path, "the name '__metadata__' is reserved");
    }
  }
  // Data goes in order of falling item size, without gaps: every tensor then starts aligned for
  // its dtype, so readers can view it in place.
  std::vector<const ArrayMap::value_type *> order;
  for (const auto &entry : arrays) {
    order.push_back(&entry);
  }
  // The stable sort keeps the map's order among tensors of equal item size.
  std::stable_sort(order.begin(), order.end(), [](const auto *a, const auto *b) {
    return a->second.itemSize() > b->second.itemSize();
  });
  nlohmann::json header = nlohmann::json::object();
  std::vector<Array> contents;
  std::int64_t offset = 0;
  for (const auto *entry : order) {
    const Array &array = entry->second;
    const auto bytes = static_cast<std::int64_t>(array.nbytes());
    // Offsets run on from tensor to tensor: an F32 of shape [2] gets [0, 8], and a U8 of shape [3]
    // after it gets [8, 11].
    header[entry->first] = {{"dtype", nameOf(array.dtype())},
                            {"shape", array.shape()},
                            {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
    // The data is written from these arrays later, in the same order as the offsets, so the two
    // must stay in step.
    contents.push_back(array.contiguous());
  }
  // A text of 61 bytes gets 3 spaces to reach 64, and one of 64 gets none, because the outer % 8
  // turns 8 into 0. The length field is 8 bytes itself and does not disturb this.
  std::string text = header.dump();
  // Pad with spaces so the data starts 8-byte aligned, as readers expect.
  text.append((8 - text.size() % 8) % 8, ' ');

  // The temporary file must be in the target's folder, because rename does not work across file
  // systems.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  std::string temporary = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkstemp replaces the X's in the string itself, so temporary holds the real name afterwards.
  // That name no longer ends in .safetensors, so loadSafetensorsFolder passes over it.
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    fail(path, "cannot write (" + systemError() + ")");
  }
  // write may take only part of the bytes, so this loops until all are out or an error occurs.
  const auto writeAll = [fd](const void *bytes, std::size_t size) {
    const auto *at = static_cast<const char *>(bytes);
    while (size > 0) {
      const ssize_t written = ::write(fd, at, size);
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written <= 0) {
        return false;
      }
      at += written;
      size -= static_cast<std::size_t>(written);
    }
    return true;
  };
  unsigned char length[8];
  for (int i = 0; i < 8; ++i) {
    length[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(text.size()) >> (8 * i));
  }
  bool ok = writeAll(length, sizeof length) && writeAll(text.data(), text.size());
  for (std::size_t i = 0; ok && i < contents.size(); ++i) {
    ok = writeAll(contents[i].rawData(), contents[i].nbytes());
  }
  // mkstemp creates the file for its owner only, hence the chmod. The sync comes before the rename
  // so that the target's name does not point at data still unwritten.
  ok = ok && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  const std::string problem = ok ? "" : systemError();
  // close stands first so that it runs even after a failed write.
  ok = ::close(fd) == 0 && ok;
  // rename replaces the target in one step, so a reader finds either the former file or the
  // complete new one. After any failure the temporary file is removed.
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::string reason = problem.empty() ? systemError() : problem;
    ::unlink(temporary.c_str());
    fail(path, "cannot write (" + reason + ")");
  }
}

// Files are loaded in the given order and a repeated name takes the array of the later file. An
// error in one file abandons the whole merge.
ArrayMap mergeSafetensors(const std::vector<std::filesystem::path> &files) {
  ArrayMap merged;
  for (const auto &file : files) {
    for (auto &[name, array] : loadSafetensors(file)) {
      merged.insert_or_assign(name, std::move(array));
    }
  }
  return merged;
}

ArrayMap loadSafetensorsFolder(const std::filesystem::path &folder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  // An error while listing ends the loop and is reported after it, so a partial list is never
  // loaded.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().extension() == ".safetensors") {
      files.push_back(it->path());
    }
  }
  if (error) {
    fail(folder, "cannot list the folder (" + error.message() + ")");
  }
  // Directory order is unspecified, so sorting makes the winner of a repeated name predictable.
  // Names compare as text: "part-10" comes before "part-2".
  std::sort(files.begin(), files.end(), [](const auto &a, const auto &b) {
    return a.filename().string() < b.filename().string();
  });
  return mergeSafetensors(files);
}

} // namespace nd
