// C_GetFunctionList hands out one list of the DLL's own exports, in the order in which the standard lays them out.
#include "host_program.h"
#include "simulator/control/control.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstddef>
#include <cstring>

namespace useal::test {
namespace {

// Ties the text that GetProcAddress looks up to the place in CK_FUNCTION_LIST where the same
// function's pointer must stand.
struct Entry {
    const char* name;
    size_t offset;
};

// The standard's order, with the offsets that the platform's Cryptoki header gives each entry.
#define USEAL_ENTRY(name)                                                                                              \
    { #name, offsetof(CK_FUNCTION_LIST, name) }
// The macro makes both halves of a row from one token, so a name cannot drift from its offset, and
// a name that is no member of CK_FUNCTION_LIST does not compile. The row's position matters as
// well: the first test computes the expected offset from the index.
constexpr Entry kEntries[] = {
    USEAL_ENTRY(C_Initialize),
    USEAL_ENTRY(C_Finalize),
    USEAL_ENTRY(C_GetInfo),
    USEAL_ENTRY(C_GetFunctionList),
    USEAL_ENTRY(C_GetSlotList),
    USEAL_ENTRY(C_GetSlotInfo),
    USEAL_ENTRY(C_GetTokenInfo),
    USEAL_ENTRY(C_GetMechanismList),
    USEAL_ENTRY(C_GetMechanismInfo),
    USEAL_ENTRY(C_InitToken),
    USEAL_ENTRY(C_InitPIN),
    USEAL_ENTRY(C_SetPIN),
    USEAL_ENTRY(C_OpenSession),
    USEAL_ENTRY(C_CloseSession),
    USEAL_ENTRY(C_CloseAllSessions),
    USEAL_ENTRY(C_GetSessionInfo),
    USEAL_ENTRY(C_GetOperationState),
    USEAL_ENTRY(C_SetOperationState),
    USEAL_ENTRY(C_Login),
    USEAL_ENTRY(C_Logout),
    USEAL_ENTRY(C_CreateObject),
    USEAL_ENTRY(C_CopyObject),
    USEAL_ENTRY(C_DestroyObject),
    USEAL_ENTRY(C_GetObjectSize),
    USEAL_ENTRY(C_GetAttributeValue),
    USEAL_ENTRY(C_SetAttributeValue),
    USEAL_ENTRY(C_FindObjectsInit),
    USEAL_ENTRY(C_FindObjects),
    USEAL_ENTRY(C_FindObjectsFinal),
    USEAL_ENTRY(C_EncryptInit),
    USEAL_ENTRY(C_Encrypt),
    USEAL_ENTRY(C_EncryptUpdate),
    USEAL_ENTRY(C_EncryptFinal),
    USEAL_ENTRY(C_DecryptInit),
    USEAL_ENTRY(C_Decrypt),
    USEAL_ENTRY(C_DecryptUpdate),
    USEAL_ENTRY(C_DecryptFinal),
    USEAL_ENTRY(C_DigestInit),
    USEAL_ENTRY(C_Digest),
    USEAL_ENTRY(C_DigestUpdate),
    USEAL_ENTRY(C_DigestKey),
    USEAL_ENTRY(C_DigestFinal),
    USEAL_ENTRY(C_SignInit),
    USEAL_ENTRY(C_Sign),
    USEAL_ENTRY(C_SignUpdate),
    USEAL_ENTRY(C_SignFinal),
    USEAL_ENTRY(C_SignRecoverInit),
    USEAL_ENTRY(C_SignRecover),
    USEAL_ENTRY(C_VerifyInit),
    USEAL_ENTRY(C_Verify),
    USEAL_ENTRY(C_VerifyUpdate),
    USEAL_ENTRY(C_VerifyFinal),
    USEAL_ENTRY(C_VerifyRecoverInit),
    USEAL_ENTRY(C_VerifyRecover),
    USEAL_ENTRY(C_DigestEncryptUpdate),
    USEAL_ENTRY(C_DecryptDigestUpdate),
    USEAL_ENTRY(C_SignEncryptUpdate),
    USEAL_ENTRY(C_DecryptVerifyUpdate),
    USEAL_ENTRY(C_GenerateKey),
    USEAL_ENTRY(C_GenerateKeyPair),
    USEAL_ENTRY(C_WrapKey),
    USEAL_ENTRY(C_UnwrapKey),
    USEAL_ENTRY(C_DeriveKey),
    USEAL_ENTRY(C_SeedRandom),
    USEAL_ENTRY(C_GenerateRandom),
    USEAL_ENTRY(C_GetFunctionStatus),
    USEAL_ENTRY(C_CancelFunction),
    USEAL_ENTRY(C_WaitForSlotEvent),
};
#undef USEAL_ENTRY
// A two-byte version followed at once by 68 eight-byte pointers makes 546 bytes. With natural
// alignment the version would be padded to eight bytes and the size would be 552, so this also
// pins the packing and the 64-bit pointer size.
static_assert(std::size(kEntries) == 68 && sizeof(CK_FUNCTION_LIST) == 2 + 8 * 68);

// Compares each pointer in the list with the address that the loader gives for the export of that
// name.
TEST(FunctionList, HoldsTheExportsInTheStandardsOrder) {
    simulator::StartCardService();
    // Loading a module that the process already holds gives the same handle, so these addresses
    // can be compared with those in the list that FunctionList() obtained.
    const HMODULE dll = LoadLibraryW(L"PXTrambleCsp_6200MQ.dll");
    ASSERT_NE(dll, nullptr) << GetLastError();
    const CK_FUNCTION_LIST& list = FunctionList();
    EXPECT_EQ(list.version.major, 2);
    EXPECT_EQ(list.version.minor, 20);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&list);
    for (size_t i = 0; i < std::size(kEntries); ++i) {
        const Entry& entry = kEntries[i];
        // Row 0 must lie at 2, row 3 at 26 and row 67 at 538. A row out of place ends the test,
        // since the later ones would be shifted too.
        ASSERT_EQ(entry.offset, 2 + 8 * i) << entry.name << " is out of the standard's order";
        void* listed = nullptr; // the list is packed: its addresses are not aligned
        std::memcpy(&listed, bytes + entry.offset, sizeof listed);
        void* exported = reinterpret_cast<void*>(GetProcAddress(dll, entry.name));
        // Checked apart from the comparison below, because a missing export and an empty list
        // entry are both null and would compare equal.
        EXPECT_NE(exported, nullptr) << entry.name;
        EXPECT_EQ(listed, exported) << entry.name;
    }
}

TEST(FunctionList, IsOneListForEveryCallerAndRefusesANullPointer) {
    simulator::StartCardService();
    const CK_FUNCTION_LIST& list = FunctionList();
    const CK_C_GetFunctionList getFunctionList = list.C_GetFunctionList; // a copy: the packed field is not aligned
    ASSERT_NE(getFunctionList, nullptr);
    CK_FUNCTION_LIST_PTR again = nullptr;
    ASSERT_EQ(getFunctionList(&again), CKR_OK);
    // Compares addresses, not contents: a second list with equal entries would fail here.
    EXPECT_EQ(again, &list);
    EXPECT_EQ(getFunctionList(nullptr), CKR_ARGUMENTS_BAD);
    // Before C_Initialize, as a host program finds it.
    CK_INFO info{};
    // Holds only while nothing in this process has the library initialized, which is why the test
    // ends with a C_Finalize for its own C_Initialize.
    EXPECT_EQ(list.C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(list.C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(list.C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(list.C_Finalize(nullptr), CKR_OK);
}

} // namespace
} // namespace useal::test
