/*
 * Makes, reads and writes 16-byte identifiers. Reading and writing share one table of hyphen
 * offsets, so both follow the same layout; 36 characters less 4 hyphens leave 32 digits, two for
 * each byte.
 */
#include "TalvoroCore/Foundation/UUID.h"

#include <cerrno>
#include <system_error>

#include <sys/random.h>

namespace {

// Offsets of the hyphens in the canonical text.
constexpr std::array<std::size_t, 4> hyphens = {8, 13, 18, 23};
constexpr std::size_t textLength = 36;

bool isHyphenOffset(std::size_t offset) {
  for (std::size_t hyphen : hyphens) {
    if (offset == hyphen) {
      return true;
    }
  }
  return false;
}

std::optional<std::uint8_t> hexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return static_cast<std::uint8_t>(c - '0');
  }
  if (c >= 'a' && c <= 'f') {
    return static_cast<std::uint8_t>(c - 'a' + 10);
  }
  if (c >= 'A' && c <= 'F') {
    return static_cast<std::uint8_t>(c - 'A' + 10);
  }
  return std::nullopt;
}

} // namespace

UUID UUID::random() {
  Bytes bytes;
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // The call may return fewer bytes than asked for, or be interrupted by a signal before it
    // returns any, so the loop continues from `filled` until all 16 are there.
    const ssize_t count = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::system_error(errno, std::generic_category(), "cannot read random bytes");
    }
    filled += static_cast<std::size_t>(count);
  }
  // Only the high half of the byte is replaced: 0xAB becomes 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
  // Only the top two bits are fixed, so the byte ends up between 0x80 and 0xBF: 0xFF becomes 0xBF.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
  return UUID(bytes);
}

std::optional<UUID> UUID::fromString(std::string_view text) {
  if (text.size() != textLength) {
    return std::nullopt;
  }
  Bytes bytes{};
  // Counts the digits read, without hyphens; its half is the index of the byte being filled.
  std::size_t nibble = 0;
  for (std::size_t offset = 0; offset < text.size(); ++offset) {
    if (isHyphenOffset(offset)) {
      if (text[offset] != '-') {
        return std::nullopt;
      }
      continue;
    }
    const auto digit = hexDigit(text[offset]);
    if (!digit) {
      return std::nullopt;
    }
    // The first digit of a pair moves up when the second arrives: "E6" gives 0x0E, then 0xE6. This
    // relies on the bytes starting at zero.
    bytes[nibble / 2] = static_cast<std::uint8_t>(bytes[nibble / 2] << 4 | *digit);
    ++nibble;
  }
  return UUID(bytes);
}

std::string UUID::uuidString() const {
  constexpr std::string_view digits = "0123456789ABCDEF";
  std::string text;
  text.reserve(textLength);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // The length so far is the offset of the next character. Each hyphen falls between two bytes,
    // so testing once per byte is enough: after four bytes the length is 8 and the first hyphen
    // goes in.
    if (isHyphenOffset(text.size())) {
      text.push_back('-');
    }
    text.push_back(digits[bytes_[i] >> 4]);
    text.push_back(digits[bytes_[i] & 0x0F]);
  }
  return text;
}
