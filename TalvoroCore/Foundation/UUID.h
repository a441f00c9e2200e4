#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A universally unique identifier, 16 bytes. Its text is the canonical 8-4-4-4-12 hexadecimal
// form with hyphens, written in upper case and read in either case.
class UUID {
public:
  using Bytes = std::array<std::uint8_t, 16>;

  explicit constexpr UUID(const Bytes &bytes)
      : bytes_(bytes) {}

  // A new random identifier (version 4) from the system's random source; throws
  // std::system_error when that cannot be read.
  static UUID random();

  // The identifier that `text` writes, none unless it is exactly the canonical form.
  static std::optional<UUID> fromString(std::string_view text);

  // "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
  std::string uuidString() const;
  const Bytes &bytes() const { return bytes_; }

  auto operator<=>(const UUID &) const = default;

private:
  Bytes bytes_;
};
