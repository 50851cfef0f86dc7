#pragma once
// Whole images for the command-line flows that write EEPROM and OTP parts.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "tests/support/block_builder.h"

namespace drover::testing_support {

// A 64 KiB EEPROM image of chip code 21 with its block (of the given kind) at 0.
inline std::vector<std::uint8_t> EepromImage(std::uint8_t kind) {
  std::vector<std::uint8_t> image(0x10000, 0xFF);
  for (std::size_t i = 0x100; i < 0x4000; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  const std::vector<std::uint8_t> block =
      Block(kind, 21, {{6, 47, 0x30, 0x73, 0x60, 0x10}, {3, 8, 0x01}, {8, 4, 0x05, 0x0B, 0x96, 0x19, 0x00, 0x01}});
  std::copy(block.begin(), block.end(), image.begin());
  const std::uint8_t version[8] = {0x12, 0x41, 0x24, 0x05, 0x01, 0x09, 0x00, kind};
  std::copy(std::begin(version), std::end(version), image.begin() + 0x11B);
  return image;
}

// An OTP image with one part: the configuration block of a flash image at its start with the
// OTP kind, then some of its code.
inline std::vector<std::uint8_t> OtpImage(const std::vector<std::uint8_t>& flashImage) {
  std::vector<std::uint8_t> otp(0x10000, 0xFF);
  std::copy(flashImage.begin() + 0xF000, flashImage.begin() + 0x10000, otp.begin());
  std::copy(flashImage.begin(), flashImage.begin() + 0x3000, otp.begin() + 0x1000);
  otp[0] = 0x60;
  return otp;
}

}  // namespace drover::testing_support
