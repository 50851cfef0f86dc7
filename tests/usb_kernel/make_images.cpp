// Firmware files for the guest cases that have no built-in image: an OTP image made from the
// VQ7330 flash image, and a 64 KiB EEPROM image with a 16-bit-EEPROM block for the VQ7330.
// usage: usb_kernel_images FFU_7330.rfw OUTDIR
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/block_builder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

bool Save(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// Bytes that are neither blank nor a block signature, different at every offset.
Bytes Filler(std::size_t size, std::uint32_t seed) {
  Bytes b(size);
  std::uint32_t x = 0x9E3779B9u * (seed + 1u);
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(x >> 24);
    if (v == 0xFF || v == 0xA5) v = 0x3C;
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FFU_7330.rfw OUTDIR\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const Bytes flash((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (flash.size() < 0x10000) {
    std::fprintf(stderr, "%s: not a 64 KiB flash image\n", argv[1]);
    return 1;
  }
  const std::string dir = argv[2];

  // OTP: the configuration block at the start with the OTP kind (0x60), then code.
  Bytes otp(0x10000, 0xFF);
  std::copy(flash.begin() + 0xF000, flash.begin() + 0x10000, otp.begin());
  std::copy(flash.begin(), flash.begin() + 0x3000, otp.begin() + 0x1000);
  otp[0] = 0x60;

  // EEPROM with 16-bit addressing: block kind 0x12 for chip code 21 (VQ7330) at 0, a hardware
  // item and the identity item, the version bytes at 0x11B.
  Bytes eeprom = Filler(0x10000, 4);  // the command line takes no file under 64 KiB
  const Bytes block = drover::testing_support::Block(
      0x12, 21, {{6, 47, 0x30, 0x73, 0x60, 0x10}, {3, 8, 0x01}, {8, 4, 0xDA, 0x0B, 0x30, 0x73, 0x00, 0x01}});
  std::copy(block.begin(), block.end(), eeprom.begin());
  const std::uint8_t version[8] = {0x12, 0x41, 0x24, 0x05, 0x01, 0x09, 0x00, 4};
  std::copy(std::begin(version), std::end(version), eeprom.begin() + 0x11B);

  if (!Save(dir + "/otp.rfw", otp) || !Save(dir + "/eeprom16.rfw", eeprom)) {
    std::fprintf(stderr, "cannot write into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
