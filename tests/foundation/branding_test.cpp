/*
 * Pins the byte layout of the block that branding::Block() returns, then the readers that turn its
 * fields into strings and numbers. TextField builds the expected bytes of a text field and At cuts
 * the actual ones out of the block, so both sides meet as hex. The last test changes the block in
 * place and puts it back, because the tests of the process share it.
 */
#include "foundation/branding.h"

#include "support/hex.h"

#include <build_settings.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace useal::test {
namespace {

// A field's bytes as the file holds them: the UTF-16LE text, then zeros to the end of the field.
Bytes TextField(const std::wstring& text, size_t width) {
    // The text must fit: 2 * text.size() may not exceed width. "uSeal6200MQ" in 34 bytes gives 22
    // bytes of text and 12 zeros.
    Bytes bytes(width, 0);
    std::memcpy(bytes.data(), text.data(), text.size() * 2);
    return bytes;
}

ByteView At(size_t offset, size_t size) {
    return RecordBytes(branding::Block()).subspan(offset, size);
}

TEST(Branding, TextsStandAtTheirOffsets) {
    const struct {
        size_t offset;
        size_t width;
        const wchar_t* text;
    } fields[] = {
        {0x000, 80, L"cb172851-aefb-4d32-ab60-ae00bd65278e"},
        {0x066, 80, L"74efb386-30ba-4b8f-9177-f2899fd989bb"},
        {0x0B6, 120, L"5d74c312-5617-4589-86b6-2b167f16a020_HALVORN"},
        {0x12E, 520, L"Keystrand uSeal6200MQ CSP For PX"},
        {0x336, 520, L"PXTrambleCsp_6200MQ.dll"},
        {0x546, 66, L"Keystrand PKCS#11 Library."},
        {0x588, 196, L"Halvorn Technologies Co., Ltd."},
        {0x64C, 66, L"Halvorn Technologies Co., Ltd."},
        {0x68E, 66, L"Keystrand USB Key"},
        {0x6D0, 34, L"uSeal6200MQ"},
        {0x714, 520, L"Software\\Keystrand\\uSeal6200MQ_PX"},
        {0x91C, 520, L"lang\\kscsp"},
        {0xB24, 520, L"lang\\kscertd"},
        {0xD2C, 520, L"lang\\ksmgr"},
        {0xF34, 520, L"kscfg.ini"},
        {0x113C, 520, L"hvqarnManager.exe"},
    };
    for (const auto& [offset, width, text] : fields) {
        SCOPED_TRACE(offset);
        // The whole width is compared, so stray bytes behind the text fail too.
        EXPECT_EQ(ToHex(At(offset, width)), ToHex(TextField(text, width)));
    }
}

TEST(Branding, NumbersStandAtTheirOffsets) {
    const struct {
        size_t offset;
        // Hex in memory order, low byte first: "44130000" is 0x1344 = 4932, which is also where
        // the last text field ends, 0x113C + 520.
        std::string bytes;
    } fields[] = {
        {0x050, "44130000"}, // 4932
        {0x054, "0001" + std::string(32, '0')},
        {0x53E, "0000000000000100"},
        {0x6F2, "0000"},
        {0x6F4, "06000000"
                "10000000"
                "06000000"
                "10000000"},
        {0x704, "00000000"
                "00000000"
                "01000000"},
        {0x710, ToHex(settings::kDeviceId)},
    };
    // Two hex digits make one byte: the 36 digits at 0x054 cover 18 bytes, up to the text at
    // 0x066.
    for (const auto& [offset, bytes] : fields)
        EXPECT_EQ(ToHex(At(offset, bytes.size() / 2)), bytes) << offset;
}

TEST(Branding, ReadersGiveTheFieldsAsBuilt) {
    EXPECT_EQ(branding::InstanceId(), L"74efb386-30ba-4b8f-9177-f2899fd989bb");
    EXPECT_EQ(branding::ProviderName(), L"Keystrand uSeal6200MQ CSP For PX");
    EXPECT_EQ(branding::LibraryDescription(), L"Keystrand PKCS#11 Library.");
    EXPECT_EQ(branding::LibraryManufacturer(), L"Halvorn Technologies Co., Ltd.");
    EXPECT_EQ(branding::TokenManufacturer(), L"Halvorn Technologies Co., Ltd.");
    EXPECT_EQ(branding::TokenModel(), L"uSeal6200MQ");
    EXPECT_EQ(branding::RegistryKey(), L"Software\\Keystrand\\uSeal6200MQ_PX");
    EXPECT_EQ(branding::LanguageFileStem(), L"lang\\kscsp");
    EXPECT_EQ(branding::StoreFormatVersion().major, 1);
    EXPECT_EQ(branding::StoreFormatVersion().minor, 0);
    EXPECT_EQ(branding::MinUserPinLength(), 6u);
    EXPECT_EQ(branding::MaxUserPinLength(), 16u);
    EXPECT_EQ(branding::MinSoPinLength(), 6u);
    EXPECT_EQ(branding::MaxSoPinLength(), 16u);
    EXPECT_EQ(branding::DeviceId(), settings::kDeviceId);
}

// As a patched file would have it. The block is writable data, so the test may stand in for the patch.
TEST(Branding, ReadersSeeAPatchedBlock) {
    auto& block = const_cast<BrandingBlock&>(branding::Block());
    // A full copy, taken before the first change, to restore from.
    const BrandingBlock built = block;
    // 14 counts the 13 characters and their zero. The tail of the longer old id stays behind that
    // zero, and the reader must stop before it.
    std::wmemcpy(block.m_instanceId, L"another-build", 14);
    block.m_maxUserPinLength = 12;
    block.m_deviceId[3] ^= 0xFF;
    std::wmemset(block.m_tokenModel, L'M', std::size(block.m_tokenModel)); // no zero: the text ends with its field

    EXPECT_EQ(branding::InstanceId(), L"another-build");
    EXPECT_EQ(branding::MaxUserPinLength(), 12u);
    EXPECT_NE(branding::DeviceId(), settings::kDeviceId);
    // The field is 34 bytes wide, so 17 characters fill it.
    EXPECT_EQ(branding::TokenModel(), std::wstring(17, L'M'));
    // The checks above are EXPECTs, so this line is reached even when one of them fails.
    block = built;
}

} // namespace
} // namespace useal::test
