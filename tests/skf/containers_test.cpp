// The containers of an SKF application and their certificates on the simulated token: creating, opening, listing
// and deleting containers, and certificates in and out, as PKCS#11 sees them too.
#include "skf_fixture.h"

#include "foundation/trace_file.h"
#include "support/test_certificate.h"

#include <build_settings.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

namespace useal::test {
namespace {

constexpr ULONG kUser = 1; // USER_TYPE

using Data = std::vector<uint8_t>;

class Containers : public ApplicationTest {
protected:
    void LogIn() {
        ULONG tries = 0;
        ASSERT_EQ(Skf().SKF_VerifyPIN(m_application, kUser, Text(settings::kDefaultUserPin), &tries), SAR_OK);
    }

    HCONTAINER Create(const std::string& name) {
        HCONTAINER container = nullptr;
        EXPECT_EQ(Skf().SKF_CreateContainer(m_application, Text(name), &container), SAR_OK) << name;
        EXPECT_NE(container, nullptr);
        return container;
    }

    std::vector<std::string> Names() {
        ULONG size = 0;
        EXPECT_EQ(Skf().SKF_EnumContainer(m_application, nullptr, &size), SAR_OK);
        std::string list(size, '\x7F');
        EXPECT_EQ(Skf().SKF_EnumContainer(m_application, list.data(), &size), SAR_OK);
        list.resize(size);
        return SplitNameList(list);
    }

    Data Export(HCONTAINER container, BOOL sign, ULONG* result = nullptr) {
        ULONG length = 0;
        ULONG read = Skf().SKF_ExportCertificate(container, sign, nullptr, &length);
        Data data(length, 0xEE);
        if (read == SAR_OK)
            read = Skf().SKF_ExportCertificate(container, sign, data.data(), &length);
        data.resize(read == SAR_OK ? length : 0);
        if (result)
            *result = read;
        else
            EXPECT_EQ(read, SAR_OK);
        return data;
    }
};

// The token objects of a class, through PKCS#11, each with its CKA_VALUE.
std::vector<Data> Pkcs11Values(CK_OBJECT_CLASS objectClass) {
    const CK_FUNCTION_LIST* p11 = Skf().p11;
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(p11->C_OpenSession(TokenSlot(), CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_ATTRIBUTE wanted{CKA_CLASS, &objectClass, sizeof objectClass};
    EXPECT_EQ(p11->C_FindObjectsInit(session, &wanted, 1), CKR_OK);
    CK_OBJECT_HANDLE found[16] = {};
    CK_ULONG count = 0;
    EXPECT_EQ(p11->C_FindObjects(session, found, std::size(found), &count), CKR_OK);
    p11->C_FindObjectsFinal(session);
    std::vector<Data> values;
    for (CK_ULONG i = 0; i < count; ++i) {
        CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
        EXPECT_EQ(p11->C_GetAttributeValue(session, found[i], &value, 1), CKR_OK);
        Data bytes(value.ulValueLen);
        value.pValue = bytes.data();
        EXPECT_EQ(p11->C_GetAttributeValue(session, found[i], &value, 1), CKR_OK);
        values.push_back(bytes);
    }
    p11->C_CloseSession(session);
    return values;
}

TEST_F(Containers, CreatedContainersAreListedInOrderOpenedAndDeleted) {
    LogIn();
    const HCONTAINER b = Create("b");
    const HCONTAINER a = Create("a");
    EXPECT_NE(a, b);
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Pkcs11Values(CKO_CONTAINER).size(), 2u);

    HCONTAINER opened = nullptr;
    EXPECT_EQ(Skf().SKF_OpenContainer(m_application, Text("a"), &opened), SAR_OK);
    EXPECT_EQ(opened, a);
    // An existing name opens the container, also without a login.
    ASSERT_EQ(Skf().SKF_ClearSecureState(m_application), SAR_OK);
    HCONTAINER again = nullptr;
    EXPECT_EQ(Skf().SKF_CreateContainer(m_application, Text("b"), &again), SAR_OK);
    EXPECT_EQ(again, b);
    EXPECT_EQ(Skf().SKF_CreateContainer(m_application, Text("c"), &again), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(Skf().SKF_DeleteContainer(m_application, Text("a")), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(Skf().SKF_CloseContainer(a), SAR_OK);

    LogIn();
    EXPECT_EQ(Skf().SKF_DeleteContainer(m_application, Text("a")), SAR_OK);
    EXPECT_EQ(Skf().SKF_DeleteContainer(m_application, Text("a")), SAR_OBJERR);
    EXPECT_EQ(Names(), std::vector<std::string>{"b"});
    opened = b;
    EXPECT_EQ(Skf().SKF_OpenContainer(m_application, Text("a"), &opened), SAR_FAIL);
    EXPECT_EQ(opened, nullptr);
    ULONG type = 7;
    EXPECT_EQ(Skf().SKF_GetContainerType(a, &type), SAR_OBJERR);
    EXPECT_EQ(Skf().SKF_GetContainerType(b, &type), SAR_OK);
    EXPECT_EQ(type, 0u);
}

TEST_F(Containers, BadArgumentsAreRefused) {
    HCONTAINER container = nullptr;
    struct Case {
        const char* what;
        ULONG result;
        ULONG expected;
    };
    const std::string tooLong(65, 'x');
    ULONG type = 0;
    ULONG size = 0;
    const Case cases[] = {
        {"null name", Skf().SKF_CreateContainer(m_application, nullptr, &container), SAR_INVALIDPARAMERR},
        {"null handle out", Skf().SKF_OpenContainer(m_application, Text("a"), nullptr), SAR_INVALIDPARAMERR},
        {"empty name", Skf().SKF_CreateContainer(m_application, Text(""), &container), SAR_NAMELENERR},
        {"65 characters", Skf().SKF_OpenContainer(m_application, Text(tooLong), &container), SAR_NAMELENERR},
        {"delete, 65 characters", Skf().SKF_DeleteContainer(m_application, Text(tooLong)), SAR_NAMELENERR},
        {"enum, null size", Skf().SKF_EnumContainer(m_application, nullptr, nullptr), SAR_INVALIDPARAMERR},
        {"enum, no application", Skf().SKF_EnumContainer(nullptr, nullptr, &size), SAR_INVALIDPARAMERR},
        {"close, zero handle", Skf().SKF_CloseContainer(nullptr), SAR_INVALIDHANDLEERR},
        {"type, zero handle", Skf().SKF_GetContainerType(nullptr, &type), SAR_INVALIDPARAMERR},
        {"type, null out", Skf().SKF_GetContainerType(reinterpret_cast<HCONTAINER>(1), nullptr), SAR_INVALIDPARAMERR},
        {"import, zero handle", Skf().SKF_ImportCertificate(nullptr, TRUE, reinterpret_cast<BYTE*>(&type), 4),
         SAR_INVALIDPARAMERR},
        {"export, null length", Skf().SKF_ExportCertificate(reinterpret_cast<HCONTAINER>(1), TRUE, nullptr, nullptr),
         SAR_INVALIDPARAMERR},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, c.expected) << c.what;
}

// The container and certificate calls that only open a trace scope leave their failures to the caller to report;
// those with the catch-all frame write the failure line.
TEST_F(Containers, OnlyTheCatchAllExportsWriteTheFailureLine) {
    LogIn();
    const HCONTAINER missing = Create("gone");
    ASSERT_EQ(Skf().SKF_DeleteContainer(m_application, Text("gone")), SAR_OK);
    const TraceTail trace;
    ULONG type = 0;
    ULONG length = 0;
    uint8_t certificate[4] = {0x30, 0x02, 0x05, 0x00};
    EXPECT_EQ(Skf().SKF_CloseContainer(nullptr), SAR_INVALIDHANDLEERR);
    EXPECT_EQ(Skf().SKF_GetContainerType(missing, &type), SAR_OBJERR);
    EXPECT_EQ(Skf().SKF_ImportCertificate(missing, TRUE, certificate, sizeof certificate), SAR_OBJERR);
    EXPECT_EQ(Skf().SKF_ExportCertificate(missing, TRUE, nullptr, &length), SAR_OBJERR);
    HCONTAINER opened = nullptr;
    EXPECT_EQ(Skf().SKF_OpenContainer(m_application, Text("gone"), &opened), SAR_FAIL);

    for (const char* quiet :
         {"SKF_CloseContainer", "SKF_GetContainerType", "SKF_ImportCertificate", "SKF_ExportCertificate"})
        EXPECT_FALSE(trace.Contains(std::string(quiet) + "() return")) << quiet;
    EXPECT_TRUE(trace.Contains("SKF_OpenContainer() return 0x0A000001 [N/A (Unknown PKCS#11 error code)]"));
}

TEST_F(Containers, EnumerationNeverWritesPastTheGivenSize) {
    // No container: one zero byte, and nothing at all into a buffer of size 0.
    std::string list(4, '\x7F');
    ULONG size = 0;
    EXPECT_EQ(Skf().SKF_EnumContainer(m_application, list.data(), &size), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(list, std::string(4, '\x7F'));
    EXPECT_EQ(Skf().SKF_EnumContainer(m_application, list.data(), &size), SAR_OK);
    EXPECT_EQ(list[0], '\0');
    EXPECT_EQ(list[1], '\x7F');

    LogIn();
    Create("abc");
    Create("de");
    list.assign(16, '\x7F');
    size = 7; // one short of "abc\0de\0\0"
    EXPECT_EQ(Skf().SKF_EnumContainer(m_application, list.data(), &size), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(list, std::string(16, '\x7F'));
    EXPECT_EQ(Skf().SKF_EnumContainer(m_application, list.data(), &size), SAR_OK);
    EXPECT_EQ(list, std::string("abc\0de\0\0", 8) + std::string(8, '\x7F'));
}

TEST_F(Containers, CertificatesGoInAndOutByKeyAndArePkcs11Certificates) {
    const Data signature = MakeCertificate("20240101000000Z");
    const Data exchange = MakeCertificate("20230101000000Z");
    ASSERT_FALSE(signature.empty());
    LogIn();
    const HCONTAINER container = Create("certs");

    ULONG result = 0;
    Export(container, TRUE, &result);
    EXPECT_EQ(result, SAR_OBJERR);
    Data cert = signature;
    ASSERT_EQ(Skf().SKF_ImportCertificate(container, TRUE, cert.data(), static_cast<ULONG>(cert.size())), SAR_OK);
    cert = exchange;
    ASSERT_EQ(Skf().SKF_ImportCertificate(container, FALSE, cert.data(), static_cast<ULONG>(cert.size())), SAR_OK);
    EXPECT_EQ(Export(container, TRUE), signature);
    EXPECT_EQ(Export(container, FALSE), exchange);

    std::vector<Data> seen = Pkcs11Values(CKO_CERTIFICATE);
    std::ranges::sort(seen);
    std::vector<Data> made{signature, exchange};
    std::ranges::sort(made);
    EXPECT_EQ(seen, made);

    // A short buffer is told so, and its length is left alone.
    Data out(signature.size() - 1);
    ULONG length = static_cast<ULONG>(out.size());
    EXPECT_EQ(Skf().SKF_ExportCertificate(container, TRUE, out.data(), &length), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, out.size());

    // Without a login nothing is written, and reading needs none.
    ASSERT_EQ(Skf().SKF_ClearSecureState(m_application), SAR_OK);
    cert = exchange;
    EXPECT_EQ(Skf().SKF_ImportCertificate(container, TRUE, cert.data(), static_cast<ULONG>(cert.size())),
              SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(Export(container, TRUE), signature);
}

TEST_F(Containers, ReplacedCertificateLeavesOneAndKeepsTheContainer) {
    LogIn();
    const HCONTAINER container = Create("only-a-cert");
    Data first = MakeCertificate("20220101000000Z");
    Data second = MakeCertificate("20250101000000Z");
    ASSERT_EQ(Skf().SKF_ImportCertificate(container, TRUE, first.data(), static_cast<ULONG>(first.size())), SAR_OK);
    // A refused write keeps the old certificate.
    EXPECT_EQ(Skf().SKF_ImportCertificate(container, TRUE, first.data(), 0), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Export(container, TRUE), first);

    ASSERT_EQ(Skf().SKF_ImportCertificate(container, TRUE, second.data(), static_cast<ULONG>(second.size())), SAR_OK);
    EXPECT_EQ(Export(container, TRUE), second);
    EXPECT_EQ(Pkcs11Values(CKO_CERTIFICATE), std::vector<Data>{second});
    // The container that held nothing but the certificate is still the caller's.
    ULONG type = 7;
    EXPECT_EQ(Skf().SKF_GetContainerType(container, &type), SAR_OK);
    EXPECT_EQ(Names(), std::vector<std::string>{"only-a-cert"});

    // Deleting the container takes its certificate with it.
    EXPECT_EQ(Skf().SKF_DeleteContainer(m_application, Text("only-a-cert")), SAR_OK);
    EXPECT_TRUE(Pkcs11Values(CKO_CERTIFICATE).empty());
    ULONG result = 0;
    Export(container, TRUE, &result);
    EXPECT_EQ(result, SAR_OBJERR);
}

} // namespace
} // namespace useal::test
