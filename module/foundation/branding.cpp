#include "foundation/branding.h"

#include <build_settings.h>

#include <algorithm>

namespace useal {

// Not const, and not static: the values must stay where a patch of the file can reach them, and the compiler must not
// copy them into the code that reads them.
BrandingBlock g_brandingBlock = {
    .m_marker = L"cb172851-aefb-4d32-ab60-ae00bd65278e",
    .m_blockSize = sizeof(BrandingBlock),
    .m_storeVersionMinor = 0,
    .m_storeVersionMajor = 1,
    .m_reserved1 = {},
    .m_instanceId = L"74efb386-30ba-4b8f-9177-f2899fd989bb",
    .m_secondId = L"5d74c312-5617-4589-86b6-2b167f16a020_HALVORN",
    .m_providerName = L"Keystrand uSeal6200MQ CSP For PX",
    .m_moduleFileName = L"PXTrambleCsp_6200MQ.dll",
    .m_reserved2 = {0, 0, 0, 0, 0, 0, 1, 0},
    .m_libraryDescription = L"Keystrand PKCS#11 Library.",
    .m_libraryManufacturer = L"Halvorn Technologies Co., Ltd.",
    .m_tokenManufacturer = L"Halvorn Technologies Co., Ltd.",
    .m_tokenDescription = L"Keystrand USB Key",
    .m_tokenModel = L"uSeal6200MQ",
    .m_reserved3 = {},
    .m_minUserPinLength = 6,
    .m_maxUserPinLength = 16,
    .m_minSoPinLength = 6,
    .m_maxSoPinLength = 16,
    .m_reserved4 = {0, 0, 1},
    .m_deviceId = {settings::kDeviceId[0], settings::kDeviceId[1], settings::kDeviceId[2], settings::kDeviceId[3]},
    .m_registryKey = L"Software\\Keystrand\\uSeal6200MQ_PX",
    .m_languageFileStem = L"lang\\kscsp",
    .m_certProgramLanguageStem = L"lang\\kscertd",
    .m_managerLanguageStem = L"lang\\ksmgr",
    .m_settingsFileName = L"kscfg.ini",
    .m_managerFileName = L"hvqarnManager.exe",
};

namespace branding {
namespace {

template <size_t Units>
std::wstring FieldText(const wchar_t (&field)[Units]) {
    return {field, std::find(field, field + Units, L'\0')};
}

} // namespace

const BrandingBlock& Block() {
    // The block's values are the file's, not the compiler's: hide where the pointer comes from, so that no read is
    // folded into a constant, whatever the optimiser can see.
    const BrandingBlock* block = &g_brandingBlock;
    asm("" : "+r"(block));
    return *block;
}

std::wstring InstanceId() {
    return FieldText(Block().m_instanceId);
}

std::wstring ProviderName() {
    return FieldText(Block().m_providerName);
}

std::wstring LibraryDescription() {
    return FieldText(Block().m_libraryDescription);
}

std::wstring LibraryManufacturer() {
    return FieldText(Block().m_libraryManufacturer);
}

std::wstring TokenManufacturer() {
    return FieldText(Block().m_tokenManufacturer);
}

std::wstring TokenModel() {
    return FieldText(Block().m_tokenModel);
}

std::wstring RegistryKey() {
    return FieldText(Block().m_registryKey);
}

std::wstring LanguageFileStem() {
    return FieldText(Block().m_languageFileStem);
}

CK_VERSION StoreFormatVersion() {
    const BrandingBlock& block = Block();
    return {block.m_storeVersionMajor, block.m_storeVersionMinor};
}

uint32_t MinUserPinLength() {
    return Block().m_minUserPinLength;
}

uint32_t MaxUserPinLength() {
    return Block().m_maxUserPinLength;
}

uint32_t MinSoPinLength() {
    return Block().m_minSoPinLength;
}

uint32_t MaxSoPinLength() {
    return Block().m_maxSoPinLength;
}

std::array<uint8_t, 4> DeviceId() {
    std::array<uint8_t, 4> id;
    std::ranges::copy(Block().m_deviceId, id.begin());
    return id;
}

} // namespace branding
} // namespace useal
