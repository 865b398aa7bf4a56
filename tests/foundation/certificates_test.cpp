/*
 * Tests two readers of DER certificates: IsSmartCardLogonCert, which judges the extended key usage
 * and hands out NotBefore, and GetCertSubjectAltNames, which fetches an other name and an e-mail
 * name. Certificates are made on the fly from extension texts, so each case differs only in the
 * extension under test. Buffers and times start with filler values, which lets a test tell "left
 * alone" from "written".
 */
#include "foundation/certificates.h"

#include "foundation/bytes.h"
#include "foundation/owned.h"
#include "support/test_certificate.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <wincrypt.h>

#include <string>
#include <utility>
#include <vector>

namespace useal::test {
namespace {

// Fixed, so that the logon test can compare the date with 20240131.
const char* const kNotBefore = "20240131123456Z";

Bytes MakeCertificate(const std::vector<ExtensionText>& extensions) {
    // The qualified name reaches the helper that takes two arguments; an unqualified call would
    // find only this function.
    return test::MakeCertificate(kNotBefore, extensions);
}

// What the platform itself reads as the certificate's NotBefore.
FILETIME PlatformNotBefore(const Bytes& der) {
    const CERT_CONTEXT* context = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                                               static_cast<DWORD>(der.size()));
    // EXPECT, since ASSERT cannot be used in a function that returns a value. After a failure the
    // caller gets a time of zero.
    EXPECT_NE(context, nullptr);
    FILETIME time{};
    if (context) {
        // Copied out first: pCertInfo belongs to the context and goes with it.
        time = context->pCertInfo->NotBefore;
        CertFreeCertificateContext(context);
    }
    return time;
}

uint64_t Ticks(const FILETIME& time) {
    // FILETIME has no operator==, so the halves are joined into one number. The high half is
    // widened before the shift, which would be undefined on 32 bits.
    return uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime;
}

TEST(SmartCardLogon, DecidedByTheExtendedKeyUsageAlone) {
    // One accepted usage among several is enough: "clientAuth" alone fails, but passes with the
    // second usage beside it. A missing extension and an empty one are opposites: the first
    // accepts, the second refuses.
    const struct {
        const char* usage; // null: no extension
        bool accepted;
    } cases[] = {
        {nullptr, true},
        {"clientAuth", false},
        {"clientAuth, 1.3.6.1.4.1.311.20.2.2", true},
        {"1.3.6.1.4.1.311.20.2.1", true},
        {"DER:30:00", false}, // an extension that lists no usage allows none
    };
    for (const auto& [usage, accepted] : cases) {
        SCOPED_TRACE(usage ? usage : "no extension");
        // Present in all cases, so the null case still has an extension, just not the one that
        // decides.
        std::vector<ExtensionText> extensions = {{NID_basic_constraints, "CA:FALSE"}};
        if (usage)
            extensions.emplace_back(NID_ext_key_usage, usage);
        const Bytes der = MakeCertificate(extensions);

        // Filler that is no real date: the time must be written for refused certificates as well.
        FILETIME notBefore = {0xFFFFFFFF, 0xFFFFFFFF};
        EXPECT_EQ(IsSmartCardLogonCert(der.data(), static_cast<uint32_t>(der.size()), &notBefore), accepted);
        EXPECT_EQ(Ticks(notBefore), Ticks(PlatformNotBefore(der)));
        SYSTEMTIME date;
        ASSERT_TRUE(FileTimeToSystemTime(&notBefore, &date));
        // 2024 * 10000 + 1 * 100 + 31 = 20240131.
        EXPECT_EQ(date.wYear * 10000 + date.wMonth * 100 + date.wDay, 20240131);
    }
}

TEST(SmartCardLogon, RefusesWhatIsNotACertificate) {
    const Bytes der = MakeCertificate({});
    const Bytes truncated(der.begin(), der.begin() + der.size() / 2);
    FILETIME notBefore = {1, 2};
    EXPECT_FALSE(IsSmartCardLogonCert(nullptr, 100, &notBefore));
    EXPECT_FALSE(IsSmartCardLogonCert(der.data(), 0, &notBefore));
    EXPECT_FALSE(IsSmartCardLogonCert(truncated.data(), static_cast<uint32_t>(truncated.size()), &notBefore));
    // None of the three refusals touched the caller's time.
    EXPECT_EQ(Ticks(notBefore), Ticks({1, 2}));
    // No place for the time is no reason to fail.
    EXPECT_TRUE(IsSmartCardLogonCert(der.data(), static_cast<uint32_t>(der.size()), nullptr));
}

// The caller's two buffers and their sizes in characters.
struct AltNames {
    wchar_t otherName[64];
    uint32_t otherNameSize;
    wchar_t rfc822Name[64];
    uint32_t rfc822NameSize;

    // The sizes are what the call is told, not the real room, which is 64 characters each; a
    // larger size would allow writes past the arrays. The '#' filling shows whether anything was
    // written.
    AltNames(uint32_t otherRoom, uint32_t rfc822Room) : otherNameSize(otherRoom), rfc822NameSize(rfc822Room) {
        std::fill(std::begin(otherName), std::end(otherName), L'#');
        std::fill(std::begin(rfc822Name), std::end(rfc822Name), L'#');
    }
    bool Read(const Bytes& der) {
        // The sizes go in as room and come out as lengths without the zero. A second Read on the
        // same object therefore offers the first one's lengths as room.
        return GetCertSubjectAltNames(der.data(), static_cast<uint32_t>(der.size()), otherName, &otherNameSize,
                                      rfc822Name, &rfc822NameSize);
    }
};

// The start of an OpenSSL otherName entry; the string type and the value follow the semicolon.
constexpr char kUpn[] = "otherName:1.3.6.1.4.1.311.20.2.3;";

Bytes MakeCertificateWithNames(const std::string& names) {
    return MakeCertificate({{NID_subject_alt_name, names}});
}

TEST(SubjectAltNames, TheLastNameOfEachKindWins) {
    // Two names of each kind, with a DNS name between them that must show up in neither result.
    const Bytes der = MakeCertificateWithNames(std::string(kUpn) + "UTF8:first@corp,email:a@x.org,DNS:host.example," +
                                               kUpn + "UTF8:second.user@corp.example,email:bb@y.org");
    AltNames names(64, 64);
    ASSERT_TRUE(names.Read(der));
    EXPECT_STREQ(names.otherName, L"second.user@corp.example");
    EXPECT_EQ(names.otherNameSize, 24u);
    EXPECT_STREQ(names.rfc822Name, L"bb@y.org");
    EXPECT_EQ(names.rfc822NameSize, 8u);

    // Sizes of 0 ask for the lengths alone.
    AltNames lengths(0, 0);
    ASSERT_TRUE(lengths.Read(der));
    EXPECT_EQ(lengths.otherNameSize, 24u);
    EXPECT_EQ(lengths.rfc822NameSize, 8u);
    EXPECT_EQ(lengths.otherName[0], L'#');
    EXPECT_EQ(lengths.rfc822Name[0], L'#');

    // Null buffers count as a request for lengths too, even when the sizes claim room.
    uint32_t otherSize = 64, rfc822Size = 64;
    ASSERT_TRUE(GetCertSubjectAltNames(der.data(), static_cast<uint32_t>(der.size()), nullptr, &otherSize, nullptr,
                                       &rfc822Size));
    EXPECT_EQ(otherSize, 24u);
    EXPECT_EQ(rfc822Size, 8u);
}

TEST(SubjectAltNames, ANameIsCopiedOnlyWhenShorterThanItsBuffer) {
    const Bytes der = MakeCertificateWithNames(std::string(kUpn) + "UTF8:user@corp,email:mail@corp");
    // Both names have 9 characters. With room for 9 the zero would not fit and nothing is copied,
    // not even a part; with 10 it takes the last place.
    const struct {
        uint32_t room;
        bool copied;
    } cases[] = {{9, false}, {10, true}};
    for (const auto& [room, copied] : cases) {
        SCOPED_TRACE(room);
        AltNames names(room, room);
        ASSERT_TRUE(names.Read(der));
        // The length is reported either way, and the call succeeds, so a caller learns of the
        // missing copy only by comparing sizes.
        EXPECT_EQ(names.otherNameSize, 9u);
        EXPECT_EQ(names.rfc822NameSize, 9u);
        // Built with an explicit count of 10, so that the closing zero is compared as well.
        EXPECT_EQ(std::wstring(names.otherName, 10), copied ? std::wstring(L"user@corp\0", 10) : L"##########");
        EXPECT_EQ(std::wstring(names.rfc822Name, 10), copied ? std::wstring(L"mail@corp\0", 10) : L"##########");
    }
}

TEST(SubjectAltNames, OtherNamesAreReadAsAnyUnicodeString) {
    for (const char* type : {"UTF8", "BMPSTRING"}) {
        SCOPED_TRACE(type);
        AltNames names(64, 64);
        ASSERT_TRUE(names.Read(MakeCertificateWithNames(std::string(kUpn) + type + ":user@corp")));
        EXPECT_STREQ(names.otherName, L"user@corp");
        EXPECT_EQ(names.rfc822NameSize, 64u); // there was none
    }
}

TEST(SubjectAltNames, AnOtherNameMustFitTheDecodeBuffer) {
    // 260 bytes: the platform's string structure and 117 characters with their zero.
    AltNames names(0, 0);
    // 117 characters and their zero take 236 bytes, which leaves 24 of the 260 for the structure.
    // One character more would need 262.
    ASSERT_TRUE(names.Read(MakeCertificateWithNames(std::string(kUpn) + "UTF8:" + std::string(117, 'u'))));
    EXPECT_EQ(names.otherNameSize, 117u);
    EXPECT_FALSE(names.Read(MakeCertificateWithNames(std::string(kUpn) + "UTF8:" + std::string(118, 'u'))));
    EXPECT_FALSE(names.Read(MakeCertificateWithNames(std::string(kUpn) + "UTF8:" + std::string(300, 'u'))));
}

TEST(SubjectAltNames, FailsWithoutNamesOrSizes) {
    AltNames names(64, 64);
    EXPECT_FALSE(names.Read(MakeCertificate({})));
    EXPECT_FALSE(names.Read({}));
    // The sequence announces 5 bytes but only 4 follow: the extension is there and cannot be
    // decoded.
    EXPECT_FALSE(names.Read(MakeCertificate({{NID_subject_alt_name, "DER:30:05:A0:03:06:01"}})));

    const Bytes der = MakeCertificateWithNames("email:mail@corp");
    uint32_t size = 64;
    // The certificate does hold a name, so only the missing size pointer can cause the failure.
    // Each of the two is left out once.
    EXPECT_FALSE(
        GetCertSubjectAltNames(der.data(), static_cast<uint32_t>(der.size()), nullptr, nullptr, nullptr, &size));
    EXPECT_FALSE(
        GetCertSubjectAltNames(der.data(), static_cast<uint32_t>(der.size()), nullptr, &size, nullptr, nullptr));
}

} // namespace
} // namespace useal::test
