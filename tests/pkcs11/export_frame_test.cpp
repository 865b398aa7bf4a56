// Every export answers through one frame: the functions that the module does not offer say so, and every failure
// leaves one line in the trace with the export's name and the result's name.
#include "foundation/trace_file.h"
#include "pkcs11_fixture.h"
#include "simulator/control/control.h"

#include <gtest/gtest.h>

namespace useal::test {
namespace {

TEST(ExportFrame, UnofferedFunctionsAnswerNotSupportedWithAFailureLine) {
    simulator::StartCardService();
    const Cryptoki& p11 = P11();
    const TraceTail trace;
    EXPECT_EQ(p11.C_DigestKey(1, 1), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(p11.C_GetFunctionStatus(1), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_TRUE(trace.Contains("C_DigestKey() return 0x00000054 [CKR_FUNCTION_NOT_SUPPORTED]"));
    EXPECT_TRUE(trace.Contains("C_GetFunctionStatus() return 0x00000054 [CKR_FUNCTION_NOT_SUPPORTED]"));
}

TEST(ExportFrame, AFailureIsTracedOnceAndSuccessNotAtAll) {
    simulator::StartCardService();
    const Cryptoki& p11 = P11();
    const TraceTail trace;
    CK_INFO info{};
    EXPECT_EQ(p11.C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(p11.C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(p11.C_GetInfo(&info), CKR_OK);
    int failures = 0;
    for (const std::string& text : trace.Texts())
        failures += text.find("() return 0x") != std::string::npos ? 1 : 0;
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(trace.Contains("C_GetInfo() return 0x00000190 [CKR_CRYPTOKI_NOT_INITIALIZED]"));
}

TEST(ExportFrame, SeedRandomTakesAnything) {
    simulator::StartCardService();
    EXPECT_EQ(P11().C_SeedRandom(0xDEAD, nullptr, 5), CKR_OK);
}

} // namespace
} // namespace useal::test
