// What the extension list's PIN unblocking leaves in the environment besides the card: the new user PIN, cached for
// the silent logins in the slot table that the processes of the terminal session share.
#include "crypto/des.h"
#include "p11/environment.h"
#include "p11_fixture.h"
#include "share/source/share_memory.h"
#include "simulator/control/control.h"
#include "slots/slot_manager.h"

#include <build_settings.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

namespace useal::test {
namespace {

// The user PIN that the shared slot table caches for the slot, deciphered, or nothing.
std::optional<std::string> SharedUserPin(uint32_t slotId) {
    CShareMemory memory;
    if (memory.Open(SharedSlotTableName(), false) != kIpcOk)
        return std::nullopt;
    const SharedSlotTable* table = memory.PayloadAs<SharedSlotTable>();
    if (!table)
        return std::nullopt;
    for (uint32_t i = 0; i < std::min(table->ulTotalSlotCount, kSharedSlotItems); ++i) {
        const SharedSlotItem& item = table->items[i];
        if (item.slotId != slotId || item.userPinLen == 0)
            continue;
        EXPECT_EQ(item.userPinLen, 16);
        char plain[17] = {};
        DesEcbDecrypt(reinterpret_cast<uint8_t*>(plain), item.userPin, 16, settings::kPinCacheKey.data());
        return std::string(plain);
    }
    return std::nullopt;
}

TEST(ExtensionUnblock, CachesTheNewUserPinForTheSilentLogins) {
    simulator::StartCardService({.tokens = 1});
    KSCSP11Env* env = GetKSCSP11Env();
    CSlot* slot = ReadySlot(*env);
    ASSERT_NE(slot, nullptr);
    const uint32_t slotId = slot->GetSlotID();
    AUX_FUNCTION_LIST* aux = nullptr;
    ASSERT_EQ(E_GetAuxFunctionList(&aux), CKR_OK);
    const auto* so = reinterpret_cast<const uint8_t*>(settings::kDefaultSoPin);
    const auto soLength = static_cast<uint32_t>(std::strlen(settings::kDefaultSoPin));
    constexpr char kNewPin[] = "24681357";
    const auto* newPin = reinterpret_cast<const uint8_t*>(kNewPin);

    EXPECT_EQ(aux->E_UnblockPin(slotId, reinterpret_cast<const uint8_t*>("87654321"), 8, newPin, 8), CKR_PIN_INCORRECT);
    EXPECT_NE(SharedUserPin(slotId), kNewPin) << "a refused unblocking caches nothing";

    ASSERT_EQ(aux->E_UnblockPin(slotId, so, soLength, newPin, 8), CKR_OK);
    EXPECT_EQ(SharedUserPin(slotId), kNewPin);
    ASSERT_EQ(slot->Lock(), CKR_OK);
    const LockSlotHolder unlock(slot);
    EXPECT_EQ(slot->LoginToToken(CKU_USER, newPin, 8), CKR_OK);
}

} // namespace
} // namespace useal::test
