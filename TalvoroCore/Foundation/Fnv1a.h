#pragma once

#include <string>
#include <string_view>

// The 64-bit FNV-1a hash of the bytes, written as unpadded lower-case hexadecimal: a short name
// for a path or a folder's state that stays the same from one run to the next.
std::string fnv1aHex(std::string_view bytes);
