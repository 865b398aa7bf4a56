// An enrolment as a certificate authority runs it through the shipped DLL, with OpenSSL on the authority's side:
// the token makes the signature pair, the authority certifies it, envelopes an exchange pair under it, certifies that
// too and sends a session key wrapped under it. Then what the token holds is looked at through PKCS#11, and SM2
// signatures with Z are checked by OpenSSL.
#include "skf_fixture.h"
#include "support/hex.h"
#include "support/openssl_sm2.h"
#include "support/skf_enrolment.h"

#include <build_settings.h>

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <string>
#include <vector>

namespace useal::test {
namespace {

// Sixteen bytes is the SM4 key size, which SessionKeyDeciphers needs for its ECB round trip. The
// key is fresh on each call, so a session key left from an earlier run cannot make a test pass.
Bytes RandomKey() {
    Bytes key(16);
    EXPECT_EQ(RAND_bytes(key.data(), 16), 1);
    return key;
}

// Callers pass the result through ToHex before comparing, so a mismatch prints as readable hex and
// not as a raw structure.
template <class Blob>
Bytes BytesOf(const Blob& blob) {
    return ToBytes(RecordBytes(blob));
}

// One object that the container's name finds through PKCS#11, as text: its class, key type and usage, and the value
// that ties it to what the interface gave (a public key's modulus or point, a certificate's encoding).
class Pkcs11View {
public:
    // A read-only session is enough: searching, signing and verifying change no token object. The
    // checks are EXPECT because GoogleTest's ASSERT macros return from the function and cannot be
    // used in a constructor.
    Pkcs11View() {
        const CK_FUNCTION_LIST& p11 = *Skf().p11;
        EXPECT_EQ(p11.C_OpenSession(TokenSlot(), CKF_SERIAL_SESSION, nullptr, nullptr, &m_session), CKR_OK);
        // The user is logged in through the other interface already: the login is the token's, not the session's.
        const CK_RV login = p11.C_Login(m_session, CKU_USER,
                                        reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(settings::kDefaultUserPin)),
                                        static_cast<CK_ULONG>(std::string(settings::kDefaultUserPin).size()));
        EXPECT_TRUE(login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN) << std::hex << login;
    }
    // The view owns the session, so a handle taken from Session() or Key() must not be used once
    // the view is gone.
    ~Pkcs11View() { Skf().p11->C_CloseSession(m_session); }

    // The objects whose CKA_CONTAINER_NAME is the name, described and sorted. The container object itself shows
    // only to a search that names its class.
    std::vector<std::string> ObjectsOf(const std::string& container) const {
        // The terminating NUL is part of the searched value: a name of three characters is matched
        // as four bytes. PKCS#11 compares length and content exactly, so without it the search
        // would find nothing.
        std::string name = container + '\0';
        CK_OBJECT_CLASS containerClass = CKO_CONTAINER;
        CK_ATTRIBUTE search[] = {{CKA_CONTAINER_NAME, name.data(), static_cast<CK_ULONG>(name.size())},
                                 {CKA_CLASS, &containerClass, sizeof containerClass}};
        // One template serves both searches. A count of 1 matches by name alone, a count of 2 adds
        // the class entry and so brings out the container object.
        std::vector<CK_OBJECT_HANDLE> found = Find(search, 1);
        const std::vector<CK_OBJECT_HANDLE> containers = Find(search, 2);
        // Nothing removes duplicates here. If the search by name also returned the container
        // object, it would be listed twice and the comparison with the expected list would fail.
        found.insert(found.end(), containers.begin(), containers.end());
        std::vector<std::string> objects;
        for (const CK_OBJECT_HANDLE object : found)
            objects.push_back(Describe(object));
        // PKCS#11 promises no order for found objects, so the tests sort their expected list in
        // the same way before comparing.
        std::ranges::sort(objects);
        return objects;
    }

    // The handle of the one key of the class and usage that the container holds.
    CK_OBJECT_HANDLE Key(const std::string& container, CK_OBJECT_CLASS keyClass, CK_ATTRIBUTE_TYPE usage) const {
        std::string name = container + '\0';
        // The usage flag is what tells a container's two key pairs apart: CKA_SIGN as true finds
        // the signature private key, while the exchange private key has it false.
        CK_BBOOL yes = CK_TRUE;
        CK_ATTRIBUTE search[] = {{CKA_CONTAINER_NAME, name.data(), static_cast<CK_ULONG>(name.size())},
                                 {CKA_CLASS, &keyClass, sizeof keyClass},
                                 {usage, &yes, sizeof yes}};
        const std::vector<CK_OBJECT_HANDLE> found = Find(search, 3);
        // A count other than one is recorded as a failure but does not stop the test. With nothing
        // found the caller gets CK_INVALID_HANDLE, which the next PKCS#11 call has to refuse.
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? CK_INVALID_HANDLE : found.front();
    }

    CK_SESSION_HANDLE Session() const { return m_session; }

private:
    // Runs one complete search. A session can have a single search active, so C_FindObjectsFinal
    // has to come before the next C_FindObjectsInit, as when ObjectsOf searches twice in a row.
    std::vector<CK_OBJECT_HANDLE> Find(CK_ATTRIBUTE* search, CK_ULONG count) const {
        const CK_FUNCTION_LIST& p11 = *Skf().p11;
        EXPECT_EQ(p11.C_FindObjectsInit(m_session, search, count), CKR_OK);
        // Room for 32 handles, the most that one search returns here; a full container in these
        // tests shows seven objects. The vector is then cut to the number found.
        std::vector<CK_OBJECT_HANDLE> found(32);
        CK_ULONG size = 0;
        EXPECT_EQ(p11.C_FindObjects(m_session, found.data(), static_cast<CK_ULONG>(found.size()), &size), CKR_OK);
        EXPECT_EQ(p11.C_FindObjectsFinal(m_session), CKR_OK);
        found.resize(size);
        return found;
    }

    // The attribute's value; empty when the object has none.
    Bytes Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const {
        // The first call has no buffer and just asks for the length, the second fetches the value.
        // An attribute that the object lacks fails the first call, which is an expected answer and
        // not a test failure.
        CK_ATTRIBUTE attribute = {type, nullptr, 0};
        if (Skf().p11->C_GetAttributeValue(m_session, object, &attribute, 1) != CKR_OK)
            return {};
        Bytes value(attribute.ulValueLen);
        attribute.pValue = value.data();
        EXPECT_EQ(Skf().p11->C_GetAttributeValue(m_session, object, &attribute, 1), CKR_OK);
        return value;
    }

    // Reads an attribute as a fixed-size number. A value of another size, or none, gives 0: an
    // object without a readable class is then described as "class 0", which matches no expected
    // entry.
    template <class Value>
    Value Number(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const {
        const Bytes value = Attribute(object, type);
        Value number{};
        if (value.size() == sizeof number)
            std::copy(value.begin(), value.end(), reinterpret_cast<uint8_t*>(&number));
        return number;
    }

    // Gives " sign" for a flag that is set and " sign-" for one that is clear. A missing attribute
    // counts as clear, so the text does not tell the two cases apart.
    std::string Flag(CK_OBJECT_HANDLE object, const char* name, CK_ATTRIBUTE_TYPE type) const {
        const Bytes value = Attribute(object, type);
        return std::string(" ") + name + (value.size() == 1 && value[0] ? "" : "-");
    }

    // Containers and certificates return first, as they have no key type to read. A private key is
    // described by type and usage alone; a public key also carries its modulus or point, which
    // must match the expected bytes exactly, with no extra encoding around them.
    std::string Describe(CK_OBJECT_HANDLE object) const {
        const auto objectClass = Number<CK_OBJECT_CLASS>(object, CKA_CLASS);
        if (objectClass == CKO_CONTAINER)
            return "container";
        if (objectClass == CKO_CERTIFICATE)
            return "certificate " + ToHex(Attribute(object, CKA_VALUE));
        const auto keyType = Number<CK_KEY_TYPE>(object, CKA_KEY_TYPE);
        std::string text = keyType == CKK_RSA  ? "RSA"
                           : keyType == CKK_EC ? "EC"
                                               : "key type " + std::to_string(keyType);
        if (objectClass == CKO_PRIVATE_KEY)
            return text + " private" + Flag(object, "sign", CKA_SIGN) + Flag(object, "decrypt", CKA_DECRYPT);
        if (objectClass != CKO_PUBLIC_KEY)
            return "class " + std::to_string(objectClass);
        text += " public" + Flag(object, "verify", CKA_VERIFY) + Flag(object, "encrypt", CKA_ENCRYPT);
        return text + " " + ToHex(Attribute(object, keyType == CKK_RSA ? CKA_MODULUS : CKA_EC_POINT));
    }

    CK_SESSION_HANDLE m_session = CK_INVALID_HANDLE;
};

// A container of a token of the kind that the parameter names, the user logged in.
class Enrolment : public ContainerTest, public testing::WithParamInterface<const char*> {
protected:
    // The card is chosen in the constructor because GoogleTest runs SetUp after it; a choice made
    // in the test body would come after SetUp has finished.
    Enrolment() { m_card = GetParam(); }

    template <class Blob>
    Blob ExportedPublicKey(BOOL signature) {
        // TRUE asks for the signature key, FALSE for the exchange key. The size query also checks
        // the kind of key, since the ECC and RSA blobs differ in size. The same length variable
        // then tells the second call how much room there is.
        Blob blob{};
        ULONG length = 0;
        EXPECT_EQ(Skf().SKF_ExportPublicKey(m_container, signature, nullptr, &length), SAR_OK);
        EXPECT_EQ(length, sizeof blob);
        EXPECT_EQ(Skf().SKF_ExportPublicKey(m_container, signature, reinterpret_cast<BYTE*>(&blob), &length), SAR_OK);
        return blob;
    }

    // The certificate goes in and comes out unchanged, in its place.
    void StoresCertificate(BOOL signature, Bytes certificate) {
        // An ASSERT that fails in this helper leaves the helper and not the test: the failure is
        // recorded and the caller goes on with its next step.
        ASSERT_EQ(Skf().SKF_ImportCertificate(m_container, signature, certificate.data(),
                                              static_cast<ULONG>(certificate.size())),
                  SAR_OK);
        ULONG length = 0;
        ASSERT_EQ(Skf().SKF_ExportCertificate(m_container, signature, nullptr, &length), SAR_OK);
        Bytes exported(length);
        ASSERT_EQ(Skf().SKF_ExportCertificate(m_container, signature, exported.data(), &length), SAR_OK);
        exported.resize(length);
        EXPECT_EQ(ToHex(exported), ToHex(certificate));
    }

    // The wrapped key becomes a session key that deciphers what OpenSSL enciphered with the key in the clear.
    void SessionKeyDeciphers(Bytes wrapped, ByteView sessionKey) {
        HANDLE key = nullptr;
        // The wrapped key was enciphered to the exchange public key, so this import succeeds only
        // if the container holds the matching private key. The later decryption then shows that
        // the right key came out.
        ASSERT_EQ(Skf().SKF_ImportSessionKey(m_container, SGD_SMS4_ECB, wrapped.data(),
                                             static_cast<ULONG>(wrapped.size()), &key),
                  SAR_OK);
        // 48 bytes are three whole SM4 blocks of 16, so no padding is involved and the plaintext
        // should come back at the same length.
        const Bytes data = Pattern(48, 7);
        Bytes enciphered = Sm4EcbEncrypt(sessionKey, data);
        // All zero is enough: ECB takes no IV, and no padding is asked for.
        BLOCKCIPHERPARAM parameter{};
        ASSERT_EQ(Skf().SKF_DecryptInit(key, parameter), SAR_OK);
        Bytes plain(enciphered.size());
        ULONG length = static_cast<ULONG>(plain.size());
        ASSERT_EQ(
            Skf().SKF_Decrypt(key, enciphered.data(), static_cast<ULONG>(enciphered.size()), plain.data(), &length),
            SAR_OK);
        plain.resize(length);
        EXPECT_EQ(ToHex(plain), ToHex(data));
        Skf().SKF_CloseHandle(key);
    }
};

// The order matters. The signature pair must exist before the envelope, which is made for its
// public key and opened with its private key, and the session key can be unwrapped only once the
// exchange pair is in.
TEST_P(Enrolment, Sm2SignatureAndEnvelopedExchangePairWithCertificatesAndSessionKey) {
    ECCPUBLICKEYBLOB signatureKey{};
    ASSERT_EQ(Skf().SKF_GenECCKeyPair(m_container, SGD_SM2_1, &signatureKey), SAR_OK);
    EXPECT_EQ(signatureKey.BitLen, 256u);
    EXPECT_EQ(ToHex(BytesOf(ExportedPublicKey<ECCPUBLICKEYBLOB>(TRUE))), ToHex(BytesOf(signatureKey)));

    const TestAuthority authority(TestAuthority::Kind::Sm2);
    // This holds the public half alone, as the private key stays on the token. That is enough for
    // the authority, which puts the public key into the certificate and signs with its own key.
    const OpenSslSm2Key signer = Sm2PublicKeyOf(PointOf(signatureKey));
    const Bytes signatureCertificate = authority.Issue(*signer.key, "Signer");
    StoresCertificate(TRUE, signatureCertificate);

    Sm2Envelope envelope = EnvelopeSm2Pair(signatureKey);
    ASSERT_EQ(Skf().SKF_ImportECCKeyPair(m_container, envelope.get()), SAR_OK);
    const ECCPUBLICKEYBLOB exchangeKey = ExportedPublicKey<ECCPUBLICKEYBLOB>(FALSE);
    EXPECT_EQ(ToHex(PointOf(exchangeKey)), ToHex(envelope.exchangeKey.publicKey));
    const Bytes exchangeCertificate = authority.Issue(*envelope.exchangeKey.key, "Signer");
    StoresCertificate(FALSE, exchangeCertificate);
    EXPECT_TRUE(authority.Issued(signatureCertificate, *signer.key));

    // The exchange private key is the enveloped one: only it deciphers what OpenSSL wrapped under its public key.
    const Bytes sessionKey = RandomKey();
    SessionKeyDeciphers(EccCipherBlob(envelope.exchangeKey, sessionKey), sessionKey);

    ULONG type = 0;
    EXPECT_EQ(Skf().SKF_GetContainerType(m_container, &type), SAR_OK);
    EXPECT_EQ(type, 2u) << "an SM2 container";

    const Pkcs11View p11;
    // The whole content of the container: two key pairs, two certificates and the container
    // object. The comparison is exact, so an extra, missing or doubly listed object fails, as does
    // a key with both usages.
    std::vector<std::string> expected = {
        "EC private sign decrypt-",
        "EC private sign- decrypt",
        "EC public verify encrypt- " + ToHex(PointOf(signatureKey)),
        "EC public verify- encrypt " + ToHex(envelope.exchangeKey.publicKey),
        "certificate " + ToHex(signatureCertificate),
        "certificate " + ToHex(exchangeCertificate),
        "container",
    };
    std::ranges::sort(expected);
    EXPECT_EQ(p11.ObjectsOf(kContainerName), expected);
}

// The signature pair has 2048 bits and the exchange pair 1024, so keys stored in each other's
// place would show in BitLen as well as in the modulus.
TEST_P(Enrolment, RsaSignatureAndEnvelopedExchangePairWithCertificatesAndSessionKey) {
    RSAPUBLICKEYBLOB signatureKey{};
    ASSERT_EQ(Skf().SKF_GenRSAKeyPair(m_container, 2048, &signatureKey), SAR_OK);
    EXPECT_EQ(signatureKey.BitLen, 2048u);
    EXPECT_EQ(ToHex(BytesOf(ExportedPublicKey<RSAPUBLICKEYBLOB>(TRUE))), ToHex(BytesOf(signatureKey)));

    const TestAuthority authority(TestAuthority::Kind::Rsa);
    const OwnedPkey signer = RsaKeyOf(signatureKey);
    const Bytes signatureCertificate = authority.Issue(*signer, "Signer");
    StoresCertificate(TRUE, signatureCertificate);
    EXPECT_TRUE(authority.Issued(signatureCertificate, *signer));

    // The envelope has two parts: a symmetric key wrapped for the signature key, and the exchange
    // pair enciphered under that symmetric key. The algorithm is an argument of the import call,
    // whereas an SM2 envelope carries it in its own ulSymmAlgID.
    RsaEnvelope envelope = EnvelopeRsaPair(signatureKey, 1024);
    ASSERT_EQ(Skf().SKF_ImportRSAKeyPair(m_container, SGD_SMS4_ECB, envelope.wrappedKey.data(),
                                         static_cast<ULONG>(envelope.wrappedKey.size()), envelope.encryptedBlob.data(),
                                         static_cast<ULONG>(envelope.encryptedBlob.size())),
              SAR_OK);
    const RSAPUBLICKEYBLOB exchangeKey = ExportedPublicKey<RSAPUBLICKEYBLOB>(FALSE);
    EXPECT_EQ(exchangeKey.BitLen, 1024u);
    EXPECT_EQ(ToHex(RsaModulusOf(*RsaKeyOf(exchangeKey))), ToHex(RsaModulusOf(*envelope.exchangeKey)));
    const Bytes exchangeCertificate = authority.Issue(*envelope.exchangeKey, "Signer");
    StoresCertificate(FALSE, exchangeCertificate);

    const Bytes sessionKey = RandomKey();
    SessionKeyDeciphers(RsaPkcs1Encrypt(*envelope.exchangeKey, sessionKey), sessionKey);

    ULONG type = 0;
    EXPECT_EQ(Skf().SKF_GetContainerType(m_container, &type), SAR_OK);
    EXPECT_EQ(type, 1u) << "an RSA container";

    const Pkcs11View p11;
    std::vector<std::string> expected = {
        "RSA private sign decrypt-",
        "RSA private sign- decrypt",
        "RSA public verify encrypt- " + ToHex(RsaModulusOf(*signer)),
        "RSA public verify- encrypt " + ToHex(RsaModulusOf(*envelope.exchangeKey)),
        "certificate " + ToHex(signatureCertificate),
        "certificate " + ToHex(exchangeCertificate),
        "container",
    };
    std::ranges::sort(expected);
    EXPECT_EQ(p11.ObjectsOf(kContainerName), expected);

    // The signature key that the interface made signs through PKCS#11, and OpenSSL verifies with its certificate's key.
    const CK_FUNCTION_LIST& pkcs11 = *Skf().p11;
    Bytes message = Pattern(100, 3);
    // This mechanism hashes the message itself, so the plain message goes in and no digest is
    // computed here.
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(pkcs11.C_SignInit(p11.Session(), &mechanism, p11.Key(kContainerName, CKO_PRIVATE_KEY, CKA_SIGN)), CKR_OK);
    // An RSA signature is as long as the modulus: 2048 / 8 = 256 bytes.
    Bytes signature(256);
    CK_ULONG length = static_cast<CK_ULONG>(signature.size());
    ASSERT_EQ(
        pkcs11.C_Sign(p11.Session(), message.data(), static_cast<CK_ULONG>(message.size()), signature.data(), &length),
        CKR_OK);
    signature.resize(length);
    EXPECT_TRUE(RsaSha256Verifies(*signer, message, signature));
    const CK_OBJECT_HANDLE verifier = p11.Key(kContainerName, CKO_PUBLIC_KEY, CKA_VERIFY);
    // C_Verify ends the operation whatever its result, so each check needs its own C_VerifyInit.
    ASSERT_EQ(pkcs11.C_VerifyInit(p11.Session(), &mechanism, verifier), CKR_OK);
    EXPECT_EQ(
        pkcs11.C_Verify(p11.Session(), message.data(), static_cast<CK_ULONG>(message.size()), signature.data(), length),
        CKR_OK);
    // One flipped bit must give exactly CKR_SIGNATURE_INVALID. Another error code would mean that
    // the call failed for a different reason than the changed message.
    message[0] ^= 1;
    ASSERT_EQ(pkcs11.C_VerifyInit(p11.Session(), &mechanism, verifier), CKR_OK);
    EXPECT_EQ(
        pkcs11.C_Verify(p11.Session(), message.data(), static_cast<CK_ULONG>(message.size()), signature.data(), length),
        CKR_SIGNATURE_INVALID);
}

// The default card reports operating system 1.0, whose envelope import the module re-forms; the later kind 1.1.
INSTANTIATE_TEST_SUITE_P(Cards, Enrolment, testing::Values("6200MQ", "6200MQ-COS1.1"));

// Adds nothing to the fixture but a suite name of its own. It sets no card, so these tests run on
// the fixture's default one.
class Sm2Signature : public ContainerTest {};

TEST_F(Sm2Signature, WithZOfTheIdentityVerifiesInOpenSslForThatIdentityAndMessageOnly) {
    ECCPUBLICKEYBLOB generated{}, publicKey{};
    ASSERT_EQ(Skf().SKF_GenECCKeyPair(m_container, SGD_SM2_1, &generated), SAR_OK);
    ULONG size = sizeof publicKey;
    ASSERT_EQ(Skf().SKF_ExportPublicKey(m_container, TRUE, reinterpret_cast<BYTE*>(&publicKey), &size), SAR_OK);
    const OpenSslSm2Key verifier = Sm2PublicKeyOf(PointOf(publicKey));
    // The identities differ in length as well as content, 16 and 18 characters. Z starts with the
    // length in bits, so it begins with 0x0080 for the first and 0x0090 for the second.
    const std::string identities[] = {"1234567812345678", "signer@example.org"};
    Bytes message = ToBytes(TextBytes("The parties agree to the terms above."));
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(identities[i]);
        std::string id = identities[i];
        HANDLE hash = nullptr;
        // Passing the public key and the identity makes the digest start from Z, so the result
        // below is SM3(Z || M) and not plain SM3(M). The id is a local copy because the call takes
        // a pointer to non-const bytes.
        ASSERT_EQ(Skf().SKF_DigestInit(m_device, SGD_SM3, &publicKey, reinterpret_cast<BYTE*>(id.data()),
                                       static_cast<ULONG>(id.size()), &hash),
                  SAR_OK);
        BYTE e[32];
        ULONG length = sizeof e;
        ASSERT_EQ(Skf().SKF_Digest(hash, message.data(), static_cast<ULONG>(message.size()), e, &length), SAR_OK);
        ASSERT_EQ(length, 32u);
        ECCSIGNATUREBLOB signature{};
        // The sign call takes the 32-byte digest as it is and adds neither Z nor another hash, so
        // the identity enters through SKF_DigestInit alone.
        ASSERT_EQ(Skf().SKF_ECCSignData(m_container, e, 32, &signature), SAR_OK);

        EXPECT_TRUE(Sm2VerifiesWithId(verifier, TextBytes(id), message, signature));
        // 1 - i picks the other identity: in round 0 the signature made for the first must fail
        // for the second, and in round 1 the reverse. This shows that the identity really went
        // into the digest.
        EXPECT_FALSE(Sm2VerifiesWithId(verifier, TextBytes(identities[1 - i]), message, signature));
        // The change is made on a copy, since the next round signs the same message again.
        Bytes changed = message;
        changed.back() ^= 1;
        EXPECT_FALSE(Sm2VerifiesWithId(verifier, TextBytes(id), changed, signature));
    }
}

} // namespace
} // namespace useal::test
