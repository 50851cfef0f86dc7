// Device modes, status and version on the simulated chip: the read-outs, the resets into
// update mode with their register writes, and the flash write protection.
#include <algorithm>

#include "engine/chip_family.h"
#include "engine/dev_flow.h"
#include "resources/resource.h"
#include "sim_fixture.h"

namespace drover {
namespace {

using engine_test::SimFlowTest;

// Copies the resource of type "BINARY" with this id into a vector, so it can be assigned to
// DeviceOptions::image or compared byte for byte with flash.
std::vector<std::uint8_t> BuiltIn(int id) {
  const auto image = res::FindResource("BINARY", id);
  return {image.begin(), image.end()};
}
// Resource ids for BuiltIn. Each test pairs kFfu7330 with a VQ7330 device, kFfu7310 with a VQ7310
// and kFfu7340 with a VQ7340.
constexpr int kFfu7330 = 3018;
constexpr int kFfu7310 = 3012;
constexpr int kFfu7340 = 3023;

std::string VersionOf(const std::vector<std::uint8_t>& image) {
  // Images shorter than 0x10000 bytes carry the 8 version bytes at 0x11B, larger ones at 0x100C; a
  // 0x18000-byte image, for example, is read at 0x100C..0x1013. The image must reach at least at +
  // 8 bytes.
  const std::size_t at = image.size() < 0x10000 ? 0x11B : 0x100C;
  return DecodeImageVersion(std::span<const std::uint8_t>(image).subspan(at, 8)).text;
}

// Helpers that build device options, read the simulated chip's registers and flash through the
// bus, and pick the update resets out of recorded transfers.
class Modes : public SimFlowTest {
 protected:
  // A device with the given options, opened as the flow's device.
  int Open(const sim::DeviceOptions& o) {
    // Add's index also addresses the device on the bus and in MP_OpenDevice. EXPECT rather than
    // ASSERT lets a failed open still hand back n.
    const int n = Add(o);
    EXPECT_EQ(flow->MP_OpenDevice(n), 1);
    return n;
  }
  // Giving the device an image makes it start in its code (runningCode is true in
  // FullReadOfARunningChip). Devices built without one start in the ROM.
  static sim::DeviceOptions Running(std::string ic, int imageId) {
    sim::DeviceOptions o = Device(0x1996, std::move(ic));
    o.image = BuiltIn(imageId);
    return o;
  }
  // Sets chipIdSet together with the two bytes. Taking the options by value lets this wrap
  // Device(...) or Running(...) in place.
  static sim::DeviceOptions WithChipId(sim::DeviceOptions o, std::uint8_t b0, std::uint8_t b1) {
    o.chipIdSet = true;
    o.chipId = {b0, b1};
    return o;
  }
  // If the read fails, the expectation fails and 0 comes back rather than an index into an empty
  // vector.
  std::uint8_t Reg(int n, std::uint32_t address) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(bus->ReadMemory(n, sim::Memory::Regs, address, 1, out));
    return out.empty() ? 0 : out[0];
  }
  // A failed read leaves a short or empty vector, which then fails the caller's comparison as
  // well.
  std::vector<std::uint8_t> Flash(int n, std::uint32_t address, std::uint32_t length) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(bus->ReadMemory(n, sim::Memory::Flash, address, length, out));
    return out;
  }
  // The vendor requests 0x20 (reset to update firmware) seen by device n, as their modes.
  std::vector<std::uint16_t> UpdateResetModes(int n) {
    std::vector<std::uint16_t> modes;
    // TakeTransfers drains the record, so RecordTransfers must have been switched on first. The
    // 0x60 mask keeps only vendor-type requests, so a standard or class request numbered 0x20 is
    // not counted.
    for (const auto& t : bus->TakeTransfers(n))
      if (t.bRequest == 0x20 && (t.bmRequestType & 0x60) == 0x40) modes.push_back(t.wValue);
    return modes;
  }
};

TEST_F(Modes, FullReadOfARunningChip) {
  const auto image = BuiltIn(kFfu7330);
  const int n = Open(Running("VQ7330", kFfu7330));
  ASSERT_EQ(flow->MP_GetDeviceInfo(), 1);
  EXPECT_EQ(flow->m_strConnect, "USB Audio Connected");
  EXPECT_EQ(flow->m_strDevStatus, "SPI");
  EXPECT_EQ(flow->m_bBootStatusChip, 1);
  EXPECT_EQ(flow->m_bChipFamily0010, 0);
  EXPECT_EQ(flow->m_bNotCacheMode, 0);
  EXPECT_EQ(flow->m_strFwVersion, VersionOf(image));
  EXPECT_EQ(flow->m_strFwVersionEx, flow->m_strFwVersion);
  EXPECT_EQ(flow->m_strVidPid, "VID_0B05&PID_1996");
  EXPECT_EQ(flow->m_strSerial, "000000000001");
  // The key is the fixture's device path followed by the VID, PID and revision.
  EXPECT_EQ(flow->m_strDeviceKey, GetDevicePath() + "&VID_0B05&PID_1996&REV_0100");
  EXPECT_EQ(flow->m_dwPortAddr, 1u);

  // Seeded with 9, so a call that returns 1 without writing the value is caught.
  std::uint32_t value = 9;
  EXPECT_EQ(flow->MP_GetCacheMode(value), 1);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(flow->MP_GetVersionFormat(value), 1);
  EXPECT_EQ(value, 2u);
  ASSERT_EQ(flow->MP_GetStatusVersion(), 1);
  // The four status-version bytes come out in reverse order of the image bytes at 0x100C..0x100F.
  EXPECT_EQ(flow->m_byStatusVer[0], image[0x100C + 3]);  // s76 holds e3
  EXPECT_EQ(flow->m_byStatusVer[3], image[0x100C + 0]);  // s79 holds e0

  // Cleared so that the Quick read and then the refresh must each write the version again. Both
  // add the "-VIDxxxx&&PIDxxxx" suffix that the full read leaves off.
  flow->m_strFwVersion.clear();
  ASSERT_EQ(flow->MP_GetDeviceInfoQuick(), 1);
  EXPECT_EQ(flow->m_strFwVersion, VersionOf(image) + "-VID0B05&&PID1996");
  flow->m_strFwVersion.clear();
  ASSERT_EQ(flow->MP_RefreshVersion(), 1);
  EXPECT_EQ(flow->m_strFwVersion, VersionOf(image) + "-VID0B05&&PID1996");
  EXPECT_TRUE(Info(n).runningCode);

  // Once the device is closed, the full read falls back to the "No USB Audio" and "N/A" texts; its
  // return value is not checked here.
  flow->DEV_CloseDevice();
  flow->MP_GetDeviceInfo();
  EXPECT_EQ(flow->m_strConnect, "No USB Audio");
  EXPECT_EQ(flow->m_strFwVersion, "N/A");
  EXPECT_EQ(flow->m_strManufacturer, "N/A");
}

TEST_F(Modes, OtpChipsReportTheirBootModeAndTheExtendedVersion) {
  sim::DeviceOptions o = Running("VQ7330", kFfu7330);
  o.hasOtp = true;
  Open(o);
  flow->MP_GetDeviceInfo();
  EXPECT_EQ(flow->m_strDevStatus, "SPI&&OTP");
  EXPECT_EQ(flow->m_strFwVersion, VersionOf(BuiltIn(kFfu7330)));

  flow->DEV_CloseDevice();
  // A second device with no image, so it boots in the ROM. romBootStatus 16 together with OTP
  // gives "ROM&&OTP".
  sim::DeviceOptions blank = Device(0x1997);
  blank.hasOtp = true;
  blank.romBootStatus = 16;
  Open(blank);
  flow->MP_GetDeviceInfo();
  EXPECT_EQ(flow->m_strDevStatus, "ROM&&OTP");
  EXPECT_EQ(flow->m_strFwVersion, "B.BBB.BBBB-BBBB.BBBB");  // the ROM's extended block
}

TEST_F(Modes, FamilyEdgeOfFirstByte0x11) {
  Add(WithChipId(Device(0x0001, "VQ7310"), 0x11, 0x72));
  Add(WithChipId(Device(0x0002, "VQ7310"), 0x12, 0x72));
  // Seeded so that a read which leaves the status text alone can be seen.
  flow->m_strDevStatus = "kept";
  // Index 0 is the chip whose id starts with 0x11; index 1 starts with 0x12.
  ASSERT_EQ(flow->MP_OpenDevice(0), 1);
  flow->MP_GetDeviceInfo();
  EXPECT_EQ(flow->m_bBootStatusChip, 0);
  EXPECT_EQ(flow->m_strDevStatus, "kept");  // other chips keep the previous text
  ASSERT_EQ(flow->MP_OpenDevice(1), 1);
  flow->MP_GetDeviceInfo();
  EXPECT_EQ(flow->m_bBootStatusChip, 1);
  EXPECT_EQ(flow->m_strDevStatus, "ROM");
}

TEST_F(Modes, ResetToRomCodeWithResetModeZeroLeavesTheChip) {
  const int n = Open(Running("VQ7330", kFfu7330));
  // With reset mode 0 the call reports success, but no reset counter moves and the code keeps
  // running.
  flow->m_byResetMode = 0;
  EXPECT_EQ(flow->MP_ResetToRomCode(), 1);
  EXPECT_EQ(Info(n).resets, (std::array<std::uint32_t, 4>{0, 0, 0, 0}));
  EXPECT_TRUE(Info(n).runningCode);
}

TEST_F(Modes, ResetToRomCodeOnAChipAlreadyInRom) {
  const int n = Open(Device(0x1996, "VQ7310"));  // family 0, blank: the ROM runs
  // For a chip already in the ROM, no reset is counted and only m_bNotCacheMode turns to 1.
  flow->m_bNotCacheMode = 0;
  EXPECT_EQ(flow->MP_ResetToRomCode(), 1);
  EXPECT_EQ(flow->m_bNotCacheMode, 1);
  EXPECT_EQ(Info(n).resets, (std::array<std::uint32_t, 4>{0, 0, 0, 0}));
}

TEST_F(Modes, ResetToRomCodeFailsWhenTheDecidingReadFails) {
  // A running chip whose mode cannot be read must not pass for one waiting in its ROM.
  struct Case {
    const char* name;
    std::vector<sim::FaultRule> stalls;
  };
  const Case cases[] = {
      {"status record of a family 0 chip",
       {{sim::FaultTarget::Vendor, 0x07, 0, 0}, {sim::FaultTarget::Command, 0xCD, 0, 0}}},
      {"chip identity", {{sim::FaultTarget::Vendor, 0x25, 0, 0}}},
  };
  // Each pass opens a fresh running chip, then clears its faults and closes it, so the next case
  // starts clean.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = Open(Running("VQ7310", kFfu7310));
    sim::Faults f;
    f.stall = c.stalls;
    bus->SetFaults(n, f);
    flow->m_bNotCacheMode = 0;
    // Seeded with 7. The cache-mode read fails here just as the reset does.
    std::uint32_t mode = 7;
    EXPECT_EQ(flow->MP_GetCacheMode(mode), 0);
    EXPECT_EQ(flow->MP_ResetToRomCode(), 0);
    // The flag stays 0, unlike a chip that really is in the ROM
    // (ResetToRomCodeOnAChipAlreadyInRom).
    EXPECT_EQ(flow->m_bNotCacheMode, 0);
    EXPECT_EQ(Info(n).resets, (std::array<std::uint32_t, 4>{0, 0, 0, 0}));
    bus->SetFaults(n, sim::Faults{});
    flow->DEV_CloseDevice();
  }
}

TEST_F(Modes, ResetToRomCodeEntersUpdateMode) {
  const int n = Open(Running("VQ7330", kFfu7330));
  // Recording starts before the reset so that UpdateResetModes sees its request: exactly one, with
  // mode 6 for this chip. Afterwards the flow's handle follows the device's new instance.
  bus->RecordTransfers(n, true);
  ASSERT_EQ(flow->MP_ResetToRomCode(), 1);
  EXPECT_EQ(UpdateResetModes(n), (std::vector<std::uint16_t>{6}));
  EXPECT_FALSE(Info(n).runningCode);
  EXPECT_NE(flow->m_hDevice, 0u);
  EXPECT_EQ(flow->m_hDevice, CurrentDeviceInstance());
}

TEST_F(Modes, ResetToRomCodeOfOtherChipsUsesMemoryTypeOrMode2) {
  const int n = Open(Running("VQ7310", kFfu7310));
  bus->RecordTransfers(n, true);
  ASSERT_EQ(flow->MP_ResetToRomCode(), 1);
  EXPECT_EQ(UpdateResetModes(n), (std::vector<std::uint16_t>{0}));  // the memory type

  flow->DEV_CloseDevice();
  // The chip id 00 00 together with kOptAlternateReset gives mode 2. ctx persists across devices,
  // so the option is set only for this second open.
  const int m = Open(WithChipId(Running("VQ7310", kFfu7310), 0x00, 0x00));
  bus->RecordTransfers(m, true);
  ctx.dwUpdateOptions |= kOptAlternateReset;
  ASSERT_EQ(flow->MP_ResetToRomCode(), 1);
  EXPECT_EQ(UpdateResetModes(m), (std::vector<std::uint16_t>{2}));
}

TEST_F(Modes, ResetToRomCodeOfB013InRomWithSpiSpoilsTheCodeAndRestartsByVendorRequest) {
  sim::DeviceOptions o = WithChipId(Device(0x1996), 0x13, 0xB0);
  // Chip id 13 B0 with ROM boot status 32 reports "ROM&&SPI". Flash byte 0 is given 0x5A to stand
  // for written code.
  o.romBootStatus = 32;
  const int n = Add(o);
  const std::uint8_t code[] = {0x5A};
  ASSERT_TRUE(bus->WriteMemory(n, sim::Memory::Flash, 0, code));
  ASSERT_EQ(flow->MP_OpenDevice(n), 1);
  flow->MP_GetDeviceInfo();
  ASSERT_EQ(flow->m_strDevStatus, "ROM&&SPI");

  // The reset zeroes flash byte 0 and counts only in the fourth reset counter. Bit 0x20 of
  // m_dwCmdFlags is clear afterwards.
  ASSERT_EQ(flow->MP_ResetToRomCode(), 1);
  EXPECT_EQ(Flash(n, 0, 1), (std::vector<std::uint8_t>{0x00}));
  EXPECT_EQ(Info(n).resets, (std::array<std::uint32_t, 4>{0, 0, 0, 1}));
  EXPECT_EQ(flow->m_dwCmdFlags & 0x20, 0u);
}

TEST_F(Modes, ResetToRomCodeOfB013InRomWithSpiFailsWhenTheCodeStaysIntact) {
  sim::DeviceOptions o = WithChipId(Device(0x1996), 0x13, 0xB0);
  o.romBootStatus = 32;
  const int n = Add(o);
  const std::uint8_t code[] = {0x5A};
  ASSERT_TRUE(bus->WriteMemory(n, sim::Memory::Flash, 0, code));
  ASSERT_EQ(flow->MP_OpenDevice(n), 1);
  flow->MP_GetDeviceInfo();
  ASSERT_EQ(flow->m_strDevStatus, "ROM&&SPI");
  sim::Faults f;
  // Stalling vendor request 0x2F with command 0x82 refuses the flash write, so the code byte
  // survives, no reset is counted and the call returns 0.
  f.stall = {{sim::FaultTarget::Vendor, 0x2F, 0, 0}, {sim::FaultTarget::Command, 0x82, 0, 0}};  // SPI_SF_Write
  bus->SetFaults(n, f);

  EXPECT_EQ(flow->MP_ResetToRomCode(), 0);
  EXPECT_EQ(Flash(n, 0, 1), (std::vector<std::uint8_t>{0x5A}));
  EXPECT_EQ(Info(n).resets, (std::array<std::uint32_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(flow->m_dwCmdFlags & 0x20, 0u);
}

TEST_F(Modes, OpenRomDeviceOnChipsWaitingInRom) {
  // 0xD010: register 0xFED0 gets 30, nothing is reset.
  const int n = Open(Device(0x1996, "VQ7340"));
  flow->MP_GetDeviceInfo();
  ASSERT_EQ(flow->m_strDevStatus, "ROM");
  ASSERT_EQ(flow->MP_OpenRomDevice(), 1);
  EXPECT_EQ(Reg(n, 0xFED0), 30);
  EXPECT_EQ(flow->m_bNotCacheMode, 1);
  EXPECT_EQ(Info(n).resets, (std::array<std::uint32_t, 4>{0, 0, 0, 0}));

  // 0xD011: register 0xD6AD gets bit 5 or bit 1 by the bank copy flag.
  flow->DEV_CloseDevice();
  const int m = Open(WithChipId(Device(0x1997, "VQ7340"), 0x11, 0xD0));
  flow->MP_GetDeviceInfo();
  // The register is seeded with 0x02, so the first call must replace it by 0x20 (bit 5). With
  // m_bBankCopy set, the second call turns it back to 0x02 (bit 1).
  const std::uint8_t before[] = {0x02};
  ASSERT_TRUE(bus->WriteMemory(m, sim::Memory::Regs, 0xD6AD, before));
  ASSERT_EQ(flow->MP_OpenRomDevice(), 1);
  EXPECT_EQ(Reg(m, 0xD6AD), 0x20);
  flow->m_bBankCopy = true;
  ASSERT_EQ(flow->MP_OpenRomDevice(), 1);
  EXPECT_EQ(Reg(m, 0xD6AD), 0x02);
  // Neither ROM chip drew any post.
  EXPECT_TRUE(posts.posts.empty());
}

TEST_F(Modes, OpenRomDeviceResetsARunningChip) {
  // A running chip is reset through the first counter, posts the wait-reset step, and leaves 0xFF
  // 0xFF at 0xEFFE..0xEFFF.
  const int n = Open(Running("VQ7330", kFfu7330));
  flow->MP_GetDeviceInfo();
  ASSERT_EQ(flow->MP_OpenRomDevice(), 1);
  EXPECT_TRUE(posts.Has(UM_STEP, kIdStepWaitReset));
  EXPECT_EQ(Info(n).resets, (std::array<std::uint32_t, 4>{1, 0, 0, 0}));
  EXPECT_EQ(Flash(n, 0xEFFE, 2), (std::vector<std::uint8_t>{0xFF, 0xFF}));
}

TEST_F(Modes, OpenRomDeviceOfB013RunningSpiClearsItsMarks) {
  // With chip id 13 B0 the flow instead zeroes the mark bytes at 0xF000 and 0xEFFE..0xEFFF,
  // reinstates write protection and restarts through the third counter.
  const int n = Open(WithChipId(Running("VQ7330", kFfu7330), 0x13, 0xB0));
  flow->MP_GetDeviceInfo();
  ASSERT_EQ(flow->m_strDevStatus, "SPI");
  ASSERT_EQ(flow->MP_OpenRomDevice(), 1);
  EXPECT_EQ(Flash(n, 0xF000, 1), (std::vector<std::uint8_t>{0x00}));
  EXPECT_EQ(Flash(n, 0xEFFE, 2), (std::vector<std::uint8_t>{0x00, 0x00}));
  const sim::DeviceInfo info = Info(n);
  EXPECT_FALSE(info.flashWpReleased);  // protection restored
  EXPECT_EQ(info.resets, (std::array<std::uint32_t, 4>{0, 0, 1, 0}));  // a plain restart
  EXPECT_FALSE(info.runningCode);
  EXPECT_EQ(flow->m_dwCmdFlags & 0x20, 0u);
}

TEST_F(Modes, OpenRomDeviceOfB013RunningSpiFailsWhenItsMarksStay) {
  const int n = Open(WithChipId(Running("VQ7330", kFfu7330), 0x13, 0xB0));
  flow->MP_GetDeviceInfo();
  ASSERT_EQ(flow->m_strDevStatus, "SPI");
  // Captured before the faults so it can be checked unchanged after the refused write.
  const std::vector<std::uint8_t> mark = Flash(n, 0xF000, 1);
  sim::Faults f;
  f.stall = {{sim::FaultTarget::Vendor, 0x2F, 0, 0}, {sim::FaultTarget::Command, 0x82, 0, 0}};  // SPI_SF_Write
  bus->SetFaults(n, f);

  EXPECT_EQ(flow->MP_OpenRomDevice(), 0);
  EXPECT_EQ(Flash(n, 0xF000, 1), mark);
  EXPECT_EQ(Info(n).resets, (std::array<std::uint32_t, 4>{0, 0, 0, 0}));
  EXPECT_TRUE(Info(n).runningCode);
  EXPECT_TRUE(posts.Has(UM_ERROR, kIdResetFail));
  EXPECT_TRUE(Traced("Device ResetToUpdateFW Fail"));
  EXPECT_EQ(flow->m_dwCmdFlags & 0x20, 0u);
}

TEST_F(Modes, OpenRomDeviceOfD011WithBankCopyAfterTheReset) {
  const int n = Open(WithChipId(Running("VQ7340", kFfu7340), 0x11, 0xD0));
  flow->MP_GetDeviceInfo();
  ASSERT_EQ(flow->m_strDevStatus, "SPI");
  // The bank copy flag is applied after the reset into update mode, leaving register 0xD6AD at
  // 0x02.
  flow->m_bBankCopy = true;
  ASSERT_EQ(flow->MP_OpenRomDevice(), 1);
  EXPECT_EQ(Info(n).resets[0], 1u);
  EXPECT_EQ(Reg(n, 0xD6AD), 0x02);
}

TEST_F(Modes, FailedResetInOpenRomDevice) {
  const int n = Open(Running("VQ7330", kFfu7330));
  flow->MP_GetDeviceInfo();
  sim::Faults f;
  // Stalling vendor request 0x20 makes the reset into update mode fail.
  f.stall.push_back({sim::FaultTarget::Vendor, 0x20, 0, 0});
  bus->SetFaults(n, f);
  EXPECT_EQ(flow->MP_OpenRomDevice(), 0);
  EXPECT_TRUE(posts.Has(UM_ERROR, kIdResetFail));
  EXPECT_EQ(GetLastStatus(), 41512u);
  EXPECT_TRUE(Traced("Device ResetToUpdateFW Fail"));
  // The transport holds candidate 0 again, and so does the flow.
  EXPECT_EQ(flow->m_hDevice, CurrentDeviceInstance());
}

TEST_F(Modes, RestartOfAnOtpChipInRomWritesFfc6First) {
  const int n = Open(Device(0x1996));
  flow->MP_GetDeviceInfo();
  ASSERT_EQ(flow->m_strDevStatus, "ROM");
  // With OTP as the memory type, MP_Reset(9, 0) writes 0x2A to 0xFFC6 with vendor request 0x24
  // before the restart, which is counted in the third counter. MP_Reset(8, 0) returns 0.
  ctx.uMemoryType = kMemoryOtp;
  bus->RecordTransfers(n, true);
  ASSERT_EQ(flow->MP_Reset(9, 0), 1);
  // ORed over every recorded transfer, so the write may appear anywhere in the sequence.
  bool written = false;
  for (const auto& t : bus->TakeTransfers(n))
    written |= t.bRequest == 0x24 && t.wIndex == 0xFFC6 && t.data == std::vector<std::uint8_t>{0x2A};
  EXPECT_TRUE(written);
  EXPECT_EQ(Info(n).resets[2], 1u);
  EXPECT_EQ(flow->MP_Reset(8, 0), 0);
}

TEST_F(Modes, WriteProtectionOfTheFlash) {
  const int n = Open(Device(0x1996));
  // Releasing the protection clears the status register to 0x00; restoring it sets 0x8C.
  ASSERT_EQ(flow->MP_DisableWriteProtect(), 1);
  EXPECT_TRUE(Info(n).flashWpReleased);
  EXPECT_EQ(Info(n).statusRegister, 0x00);
  ASSERT_EQ(flow->MP_EnableWriteProtect(), 1);
  EXPECT_FALSE(Info(n).flashWpReleased);
  EXPECT_EQ(Info(n).statusRegister, 0x8C);
}

TEST_F(Modes, WriteProtectionPollsTheStatusRegisterTwentyTimes) {
  // Both counts exhaust the same 19 sleeps of 50 ms (950 ms). With 19 busy reads the 20th read is
  // free and the call succeeds; with 20 it fails. Each pass uses its own PID (0x19A3, 0x19A4), so
  // it adds a distinct device.
  for (std::uint32_t busyReads : {19u, 20u}) {
    SCOPED_TRACE(busyReads);
    sim::DeviceOptions o = Device(static_cast<std::uint16_t>(0x1990 + busyReads));
    o.srBusyReads = busyReads;
    Open(o);
    const std::uint64_t slept = Clock().SleptMs();
    EXPECT_EQ(flow->MP_DisableWriteProtect(), busyReads < 20 ? 1 : 0);
    EXPECT_EQ(Clock().SleptMs() - slept, 19u * 50u);
    flow->DEV_CloseDevice();
  }
}

TEST_F(Modes, WriteProtectionOfA1010ChipWithTwoPairs) {
  sim::DeviceOptions o = Device(0x1996, "VQ7370");
  // With two write-protect pairs, enabling protection again returns 1 but keeps the flash released
  // and never writes the status register.
  o.dualWpPairs = true;
  const int n = Open(o);
  ASSERT_EQ(flow->MP_DisableWriteProtect(), 1);
  EXPECT_TRUE(Info(n).flashWpReleased);
  bus->RecordTransfers(n, true);
  ASSERT_EQ(flow->MP_EnableWriteProtect(), 1);
  EXPECT_TRUE(Info(n).flashWpReleased);  // such a chip is left released
  for (const auto& t : bus->TakeTransfers(n)) EXPECT_NE(t.bRequest, 0x31) << "status register written";
}

}  // namespace
}  // namespace drover
