#include "foundation/p11_names.h"

#include "foundation/trace_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace useal::test {
namespace {

struct NameCase {
    CK_ULONG value;
    const char* name;
};

template <size_t Count>
void ExpectNames(const char* (*lookup)(CK_ULONG), const NameCase (&cases)[Count]) {
    for (const auto& [value, name] : cases)
        EXPECT_STREQ(lookup(value), name) << std::hex << value;
}

constexpr char kUnknownReturnValue[] = "N/A (Unknown PKCS#11 error code)";
constexpr char kUnknownAttribute[] = "CKA_VENDOR_DEFINED";
constexpr char kUnknownMechanism[] = "CKM_VENDOR_DEFINEDCKM_VENDOR_DEFINED";

TEST(P11Names, ReturnValuesAreNamedExceptSuccessAndTheGaps) {
    EXPECT_EQ(P11_CKRTypeToStr(CKR_OK), nullptr);
    const NameCase cases[] = {
        {0x1, "CKR_CANCEL"},
        {0xA0, "CKR_PIN_INCORRECT"},
        {0x1A1, "CKR_MUTEX_NOT_LOCKED"},
        {0x80000000, "CKR_VENDOR_DEFINED"},
        {0x4, kUnknownReturnValue},
        {0x200, kUnknownReturnValue}, // CKR_FUNCTION_REJECTED
        {0x80000001, kUnknownReturnValue},
    };
    ExpectNames(P11_CKRTypeToStr, cases);
}

TEST(P11Names, AttributeTypesWithoutARowAreVendorDefined) {
    const NameCase cases[] = {
        {0x0, "CKA_CLASS"},
        {0x134, "CKA_SUBPRIME_BITS && CKA_SUB_PRIME_BITS"},
        {0x180, "CKA_ECDSA_PARAMS && CKA_EC_PARAMS"},
        {0x40000600, "CKA_ALLOWED_MECHANISMS"},
        {0x80555153, "CKA_CONTAINER_NAME"},
        {0x4, kUnknownAttribute},
        {0x90, kUnknownAttribute}, // CKA_CHECK_VALUE
        {0x80555154, kUnknownAttribute},
    };
    ExpectNames(P11_CKATypeToStr, cases);
}

TEST(P11Names, MechanismsIncludeTheTokensOwnCiphers) {
    const NameCase cases[] = {
        {0x0, "CKM_RSA_PKCS_KEY_PAIR_GEN"},
        {0x1040, "CKM_ECDSA_KEY_PAIR_GEN - CKM_EC_KEY_PAIR_GEN"},
        {0x3A5, "CKM_PBE_SHA1_CAST5_CBC - CKM_PBE_SHA1_CAST128_CBC"},
        {0x2002, "CKM_X9_42_DH_PARAMETER_GEN"},
        {0x80000021, "CKM_SSF33_KEY_GEN"},
        {0x8000002C, "CKM_SCB2_CBC_PAD"},
    };
    ExpectNames(P11_CKMTypeToStr, cases);
}

TEST(P11Names, AnUnknownMechanismWritesOneErrorLine) {
    const TraceTail trace;
    EXPECT_STREQ(P11_CKMTypeToStr(CKM_AES_ECB), "CKM_AES_ECB");
    EXPECT_STREQ(P11_CKMTypeToStr(CKM_SHA224_RSA_PKCS), kUnknownMechanism);
    EXPECT_STREQ(P11_CKMTypeToStr(CKM_SMS4_KEY_GEN), kUnknownMechanism);

    const std::vector<std::string> texts = trace.Texts();
    ASSERT_EQ(texts.size(), 2u);
    const char* const values[] = {"0x00000046", "0x80000033"};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(texts[i].starts_with(CallerIds())) << texts[i];
        EXPECT_TRUE(texts[i].ends_with(std::string(" ERR: P11_CKMTypeToStr CKM_VENDOR_DEFINEDCKM_VENDOR_DEFINED [") +
                                       values[i] + "]\n\n"))
            << texts[i];
    }
}

} // namespace
} // namespace useal::test
