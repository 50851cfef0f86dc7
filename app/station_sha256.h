#pragma once
// SHA-256 (FIPS 180-4) of the image a station writes, for its records: the line's software
// can prove which file went onto each device.
#include <cstdint>
#include <span>
#include <string>

namespace drover {

// Lower-case hexadecimal digest of the bytes.
std::string Sha256Hex(std::span<const std::uint8_t> data);

}  // namespace drover
