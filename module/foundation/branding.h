// The texts and identifiers that make one build of the module a product of its own. They live in one block of the
// module's writable data that begins with a marker text, so that a build can be re-branded by patching the file;
// nothing in the module writes the block, and every reader reads its field from the block each time.
#pragma once

#include "foundation/cryptoki.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace useal {

static_assert(sizeof(wchar_t) == 2, "the block's texts are UTF-16LE");

// Texts are NUL-terminated inside their field, the rest of the field zero; numbers are little-endian.
#pragma pack(push, 1)
struct BrandingBlock {
    wchar_t m_marker[40];
    uint32_t m_blockSize;
    // The version of a fresh token-information record, stored second byte first.
    uint8_t m_storeVersionMinor;
    uint8_t m_storeVersionMajor;
    uint8_t m_reserved1[16];
    // Begins the name of every shared kernel object and shared-memory block.
    wchar_t m_instanceId[40];
    wchar_t m_secondId[60];
    wchar_t m_providerName[260];
    wchar_t m_moduleFileName[260];
    uint8_t m_reserved2[8];
    wchar_t m_libraryDescription[33];
    wchar_t m_libraryManufacturer[98];
    wchar_t m_tokenManufacturer[33];
    wchar_t m_tokenDescription[33];
    wchar_t m_tokenModel[17];
    uint8_t m_reserved3[2];
    uint32_t m_minUserPinLength;
    uint32_t m_maxUserPinLength;
    uint32_t m_minSoPinLength;
    uint32_t m_maxSoPinLength;
    uint32_t m_reserved4[3];
    // Compared byte for byte with a token's answer; written to a token that the module formats.
    uint8_t m_deviceId[4];
    // Below HKEY_LOCAL_MACHINE.
    wchar_t m_registryKey[260];
    wchar_t m_languageFileStem[260];
    wchar_t m_certProgramLanguageStem[260];
    wchar_t m_managerLanguageStem[260];
    wchar_t m_settingsFileName[260];
    wchar_t m_managerFileName[260];
};
#pragma pack(pop)

static_assert(sizeof(BrandingBlock) == 4932);
static_assert(offsetof(BrandingBlock, m_marker) == 0x000);
static_assert(offsetof(BrandingBlock, m_blockSize) == 0x050);
static_assert(offsetof(BrandingBlock, m_storeVersionMinor) == 0x054);
static_assert(offsetof(BrandingBlock, m_storeVersionMajor) == 0x055);
static_assert(offsetof(BrandingBlock, m_reserved1) == 0x056);
static_assert(offsetof(BrandingBlock, m_instanceId) == 0x066);
static_assert(offsetof(BrandingBlock, m_secondId) == 0x0B6);
static_assert(offsetof(BrandingBlock, m_providerName) == 0x12E);
static_assert(offsetof(BrandingBlock, m_moduleFileName) == 0x336);
static_assert(offsetof(BrandingBlock, m_reserved2) == 0x53E);
static_assert(offsetof(BrandingBlock, m_libraryDescription) == 0x546);
static_assert(offsetof(BrandingBlock, m_libraryManufacturer) == 0x588);
static_assert(offsetof(BrandingBlock, m_tokenManufacturer) == 0x64C);
static_assert(offsetof(BrandingBlock, m_tokenDescription) == 0x68E);
static_assert(offsetof(BrandingBlock, m_tokenModel) == 0x6D0);
static_assert(offsetof(BrandingBlock, m_reserved3) == 0x6F2);
static_assert(offsetof(BrandingBlock, m_minUserPinLength) == 0x6F4);
static_assert(offsetof(BrandingBlock, m_maxUserPinLength) == 0x6F8);
static_assert(offsetof(BrandingBlock, m_minSoPinLength) == 0x6FC);
static_assert(offsetof(BrandingBlock, m_maxSoPinLength) == 0x700);
static_assert(offsetof(BrandingBlock, m_reserved4) == 0x704);
static_assert(offsetof(BrandingBlock, m_deviceId) == 0x710);
static_assert(offsetof(BrandingBlock, m_registryKey) == 0x714);
static_assert(offsetof(BrandingBlock, m_languageFileStem) == 0x91C);
static_assert(offsetof(BrandingBlock, m_certProgramLanguageStem) == 0xB24);
static_assert(offsetof(BrandingBlock, m_managerLanguageStem) == 0xD2C);
static_assert(offsetof(BrandingBlock, m_settingsFileName) == 0xF34);
static_assert(offsetof(BrandingBlock, m_managerFileName) == 0x113C);

namespace branding {

// The block as it stands in the module, patched or not.
const BrandingBlock& Block();

// Each text ends at its zero or at the end of its field, whichever comes first.
std::wstring InstanceId();
std::wstring ProviderName();
std::wstring LibraryDescription();
std::wstring LibraryManufacturer();
std::wstring TokenManufacturer();
std::wstring TokenModel();
std::wstring RegistryKey();
std::wstring LanguageFileStem();

// Bytes 4 and 5 of a fresh token-information record.
CK_VERSION StoreFormatVersion();

uint32_t MinUserPinLength();
uint32_t MaxUserPinLength();
uint32_t MinSoPinLength();
uint32_t MaxSoPinLength();

std::array<uint8_t, 4> DeviceId();

} // namespace branding
} // namespace useal
