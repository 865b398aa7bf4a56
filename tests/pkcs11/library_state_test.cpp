// C_Initialize counts its callers, C_Finalize releases one of them and the slot-event waiters, and what the library
// says of itself.
#include "pkcs11_fixture.h"
#include "simulator/control/control.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace useal::test {
namespace {

// These two exist only to give non-null pointers to an incomplete set of mutex functions; they
// create and destroy nothing.
CK_RV CreateLock(void**) {
    return CKR_OK;
}

CK_RV DestroyLock(void*) {
    return CKR_OK;
}

// Serves as the probe for whether the library is initialized; the contents are dropped.
CK_RV GetInfo() {
    CK_INFO info{};
    return P11().C_GetInfo(&info);
}

// The count runs 0, 1, 2, then 1 and 0 again, with GetInfo showing on which side of zero it
// stands.
TEST(LibraryState, EveryInitializeNeedsItsFinalize) {
    simulator::StartCardService();
    const Cryptoki& p11 = P11();
    EXPECT_EQ(GetInfo(), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(p11.C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);

    ASSERT_EQ(p11.C_Initialize(nullptr), CKR_OK);
    // The error code still counts as a caller: two finalizes are needed below before GetInfo
    // fails.
    EXPECT_EQ(p11.C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    int reserved = 0;
    // A refused finalize must not lower the count. If it did, the next one would reach zero and
    // GetInfo would fail too early.
    EXPECT_EQ(p11.C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11.C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(GetInfo(), CKR_OK) << "the second C_Initialize still holds the library";
    EXPECT_EQ(p11.C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(GetInfo(), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(p11.C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(p11.C_Initialize(nullptr), CKR_OK) << "a finalize too many leaves the count where it was";
    EXPECT_EQ(GetInfo(), CKR_OK);
}

TEST(LibraryState, ArgumentsAreCheckedUntilOneInitializeAcceptsThem) {
    simulator::StartCardService();
    const Cryptoki& p11 = P11();
    int reserved = 0;
    // Each case breaks one rule, and GetInfo after it shows that a refusal leaves the library
    // uninitialized.
    struct Case {
        const char* what;
        CK_C_INITIALIZE_ARGS args;
    } refused[] = {
        {"two of the four mutex functions", {CreateLock, DestroyLock, nullptr, nullptr, 0, nullptr}},
        {"an unknown flag alone", {nullptr, nullptr, nullptr, nullptr, 4, nullptr}},
        {"a reserved pointer", {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, &reserved}},
    };
    for (Case& c : refused) {
        EXPECT_EQ(p11.C_Initialize(&c.args), CKR_ARGUMENTS_BAD) << c.what;
        EXPECT_EQ(GetInfo(), CKR_CRYPTOKI_NOT_INITIALIZED) << c.what;
    }
    // The flag value 4 is refused alone but accepted beside CKF_OS_LOCKING_OK, so an unknown bit
    // does not by itself cause the refusal.
    CK_C_INITIALIZE_ARGS known{nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK | 4, nullptr};
    ASSERT_EQ(p11.C_Initialize(&known), CKR_OK);
    // Once one has been accepted, the arguments are not looked at again.
    EXPECT_EQ(p11.C_Initialize(&refused[0].args), CKR_CRYPTOKI_ALREADY_INITIALIZED);
}

TEST(LibraryState, InfoNamesTheLibraryInPaddedFields) {
    simulator::StartCardService();
    const Cryptoki& p11 = P11();
    ASSERT_EQ(p11.C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(p11.C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
    CK_INFO info;
    // Filled with a pattern so that a byte the library leaves unwritten shows up in the
    // comparisons.
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(p11.C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 20);
    EXPECT_EQ(info.libraryVersion.major, 1);
    EXPECT_EQ(info.libraryVersion.minor, 20);
    EXPECT_EQ(CK_FLAGS{info.flags}, 0u); // a copy: the packed field is not aligned for a reference
    // The fields are padded with blanks and have no terminating zero, so exactly 32 characters are
    // taken.
    const auto text = [](const CK_UTF8CHAR(&field)[32]) { return std::string(field, field + 32); };
    EXPECT_EQ(text(info.libraryDescription), "Keystrand PKCS#11 Library.      ");
    EXPECT_EQ(text(info.manufacturerID), "Halvorn Technologies Co., Ltd.  ");
}

TEST(LibraryState, FinalizeReleasesAWaiterAndTheNextInitializeLetsWaitsRunAgain) {
    StartReadyToken();
    const Cryptoki& p11 = P11();
    ASSERT_EQ(p11.C_Initialize(nullptr), CKR_OK);
    CK_SLOT_ID slot = 0;
    // Drains events that are already pending; one left over would let the blocking wait below
    // return at once with CKR_OK.
    while (p11.C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) {
    }
    CK_RV waited = CKR_OK;
    // Nothing orders this thread against C_Finalize: the wait may begin before or after it, and
    // the same code is expected either way. The result is read only after the join.
    std::thread waiter([&] { waited = p11.C_WaitForSlotEvent(0, &slot, nullptr); });
    EXPECT_EQ(p11.C_Finalize(nullptr), CKR_OK);
    waiter.join();
    EXPECT_EQ(waited, CKR_CRYPTOKI_NOT_INITIALIZED);

    ASSERT_EQ(p11.C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID tokenSlot = TokenSlot();
    // The new C_Initialize must leave neither the earlier release nor an old event behind, or the
    // wait after the pull would prove nothing.
    EXPECT_EQ(p11.C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
    simulator::Pull(0);
    EXPECT_EQ(p11.C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);
    EXPECT_EQ(slot, tokenSlot);
}

} // namespace
} // namespace useal::test
