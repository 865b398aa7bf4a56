// Digests, signatures and verification of a PKCS#11 session on a ready simulated token, through the inner functions
// of the calls, checked against OpenSSL.
#include "foundation/owned.h"
#include "objects/obj_rsa_key.h"
#include "p11/environment.h"
#include "p11/session_functions.h"
#include "p11_fixture.h"
#include "simulator/control/control.h"
#include "support/hex.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

namespace useal::test {
namespace {

namespace sim = simulator;

// Runs digests, signatures, verifications and recoveries through the session functions, each as an
// init call followed by a one-part call or by updates and a final call. The fixture generates an
// RSA key pair before each test, and the helpers sign or verify with it while OpenSSL, given the
// same public numbers, serves as the independent judge. The running operation lives in the
// session, as bits in m_opFlags together with its key and hash, so many tests probe which results
// end an operation and which leave it open. Some tests set those bits by hand to stand for an
// encryption or decryption that was never started.
CK_BBOOL kYes = CK_TRUE;

// Takes the characters without a terminator, so "abc" becomes exactly 3 bytes, the length passed
// in the calls below.
Bytes Text(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Adds an RSA key pair to the logged-in user session of the base fixture. Its helpers report
// failures with EXPECT and still return what they have, so a failed call shows up at its own line
// and again in the caller's comparison.
class SessionSign : public UserSessionTest {
protected:
    void SetUp() override {
        UserSessionTest::SetUp();
        // A failed ASSERT in the base SetUp only returns from that function, so without this check
        // the key generation would go on with a slot that may not be ready.
        if (HasFatalFailure())
            return;
        GenerateRsaPair(true, m_public, m_private);
    }

    // Makes a 1024-bit pair and returns both handles through the references, since a function that
    // uses ASSERT must return void. The slot stays locked during the generation and is released by
    // the holder on every way out. A caller must check the handles or rely on the test having
    // failed, because they keep their old values if the lock fails.
    void GenerateRsaPair(bool onToken, uint32_t& publicHandle, uint32_t& privateHandle) {
        const CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_ULONG bits = 1024;
        CK_ATTRIBUTE publicTemplate[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}};
        CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &kYes, 1}};
        ASSERT_EQ(m_slot->Lock(), CKR_OK);
        const LockSlotHolder unlock(m_slot);
        // The private template holds just CKA_TOKEN, so a count of 0 leaves that attribute out and
        // a count of 1 asks for a token key. The public template is the same in both cases.
        ASSERT_EQ(m_slot->GenerateKeyPair(&mechanism, publicTemplate, 1, privateTemplate, onToken ? 1 : 0,
                                          &publicHandle, &privateHandle, &Session()),
                  CKR_OK);
    }

    // OpenSSL's RSA key of our public-key object.
    Owned<RSA, RSA_free> OpenSslKey() {
        CP11ObjBase* key = m_slot->GetObject(m_public);
        const CP11ObjAttr* n = key ? key->GetAttr(CKA_MODULUS) : nullptr;
        const CP11ObjAttr* e = key ? key->GetAttr(CKA_PUBLIC_EXPONENT) : nullptr;
        Owned<RSA, RSA_free> rsa(RSA_new());
        if (!n || !e)
            return rsa;
        // RSA_set0_key takes ownership of both numbers, so they are freed with the RSA object and
        // not here. The null private exponent makes this a public-only key.
        RSA_set0_key(rsa.get(), BN_bin2bn(n->Value(), static_cast<int>(n->Length()), nullptr),
                     BN_bin2bn(e->Value(), static_cast<int>(e->Length()), nullptr), nullptr);
        return rsa;
    }

    // Hashes the data in one go and has RSA_verify compare it with the PKCS#1 v1.5 signature; the
    // digest's NID tells OpenSSL which algorithm identifier to expect inside the padding. An empty
    // view is valid input and checks a signature over the empty message.
    bool OpenSslVerifies(const EVP_MD* md, ByteView data, ByteView signature) {
        uint8_t digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_Digest(data.data(), data.size(), digest, &length, md, nullptr) != 1)
            return false;
        return RSA_verify(EVP_MD_type(md), digest, length, signature.data(), static_cast<unsigned>(signature.size()),
                          OpenSslKey().get()) == 1;
    }

    // A key of 0, which PKCS#11 reserves as the invalid handle, selects the fixture's private key.
    // The 256-byte buffer is larger than the 128-byte signature on purpose: the length written
    // back, not the buffer size, decides how long the returned signature is.
    Bytes SignOnePart(CK_MECHANISM_TYPE type, Bytes data, uint32_t key = 0) {
        CK_MECHANISM mechanism{type, nullptr, 0};
        EXPECT_EQ(_C_SignInit(m_session, &mechanism, key ? key : m_private), CKR_OK);
        Bytes signature(256);
        CK_ULONG length = static_cast<CK_ULONG>(signature.size());
        EXPECT_EQ(_C_Sign(m_session, data.data(), static_cast<CK_ULONG>(data.size()), signature.data(), &length),
                  CKR_OK);
        signature.resize(length);
        return signature;
    }

    // Feeds each part with its own update. With an empty list the final call follows the init
    // directly, which the empty-message test relies on.
    Bytes SignInParts(CK_MECHANISM_TYPE type, const std::vector<std::string>& parts) {
        CK_MECHANISM mechanism{type, nullptr, 0};
        EXPECT_EQ(_C_SignInit(m_session, &mechanism, m_private), CKR_OK);
        for (const std::string& part : parts) {
            Bytes bytes = Text(part);
            EXPECT_EQ(_C_SignUpdate(m_session, bytes.data(), static_cast<CK_ULONG>(bytes.size())), CKR_OK);
        }
        Bytes signature(256);
        CK_ULONG length = static_cast<CK_ULONG>(signature.size());
        EXPECT_EQ(_C_SignFinal(m_session, signature.data(), &length), CKR_OK);
        signature.resize(length);
        return signature;
    }

    // Returns just the result of the final call, so that callers can expect a failure there; the
    // init and the updates must succeed in any case.
    CK_RV VerifyInParts(CK_MECHANISM_TYPE type, const std::vector<std::string>& parts, Bytes signature) {
        CK_MECHANISM mechanism{type, nullptr, 0};
        EXPECT_EQ(_C_VerifyInit(m_session, &mechanism, m_public), CKR_OK);
        for (const std::string& part : parts) {
            Bytes bytes = Text(part);
            EXPECT_EQ(_C_VerifyUpdate(m_session, bytes.data(), static_cast<CK_ULONG>(bytes.size())), CKR_OK);
        }
        return _C_VerifyFinal(m_session, signature.data(), static_cast<CK_ULONG>(signature.size()));
    }

    uint32_t m_public = 0;
    uint32_t m_private = 0;
};

TEST_F(SessionSign, HashAndSignGivesOneSignatureInOnePartAndInUnevenParts) {
    const struct {
        CK_MECHANISM_TYPE mechanism;
        const EVP_MD* md;
    } cases[] = {
        {CKM_MD5_RSA_PKCS, EVP_md5()},       {CKM_SHA1_RSA_PKCS, EVP_sha1()},     {CKM_SHA256_RSA_PKCS, EVP_sha256()},
        {CKM_SHA384_RSA_PKCS, EVP_sha384()}, {CKM_SHA512_RSA_PKCS, EVP_sha512()},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.mechanism);
        const Bytes whole = SignOnePart(test.mechanism, Text("abc"));
        // A signature is as long as the modulus: 1024 bits are 128 bytes, whichever hash is used.
        EXPECT_EQ(whole.size(), 128u);
        EXPECT_TRUE(OpenSslVerifies(test.md, Text("abc"), whole));
        // PKCS#1 v1.5 padding has no random part in signatures, so the same message must give
        // identical bytes however it was split.
        EXPECT_EQ(SignInParts(test.mechanism, {"a", "bc"}), whole);
    }
}

TEST_F(SessionSign, VerificationAcceptsTheSignatureInOneAndInManyParts) {
    const Bytes signature = SignOnePart(CKM_SHA256_RSA_PKCS, Text("abc"));
    CK_MECHANISM sha256{CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes data = Text("abc");
    Bytes copy = signature;
    ASSERT_EQ(_C_VerifyInit(m_session, &sha256, m_public), CKR_OK);
    EXPECT_EQ(_C_Verify(m_session, data.data(), 3, copy.data(), 128), CKR_OK);
    // The empty middle part must count as no data at all, even though an empty vector may hand
    // over a null pointer with its length of 0.
    EXPECT_EQ(VerifyInParts(CKM_SHA256_RSA_PKCS, {"ab", "", "c"}, signature), CKR_OK);
    // The message differs in its last character only. The signature has the right length, so the
    // answer is about its value and not about its length.
    EXPECT_EQ(VerifyInParts(CKM_SHA256_RSA_PKCS, {"abd"}, signature), CKR_SIGNATURE_INVALID);
}

TEST_F(SessionSign, RawMechanismsSignWhatOpenSslRecovers) {
    Owned<RSA, RSA_free> rsa = OpenSslKey();
    Bytes recovered(128);

    const Bytes data = Pattern(36);
    const Bytes padded = SignOnePart(CKM_RSA_PKCS, data);
    ASSERT_EQ(padded.size(), 128u);
    // With this padding mode OpenSSL strips the padding and returns the payload length, so 36
    // confirms both the padding and the data size.
    ASSERT_EQ(RSA_public_decrypt(128, padded.data(), recovered.data(), rsa.get(), RSA_PKCS1_PADDING), 36);
    EXPECT_EQ(Bytes(recovered.begin(), recovered.begin() + 36), data);

    // The raw operation takes the data right-aligned in a block of the modulus length.
    const Bytes raw = SignOnePart(CKM_RSA_X_509, Bytes{0x12, 0x34});
    // Without padding OpenSSL returns the full 128-byte block, in which the two data bytes sit at
    // offsets 126 and 127.
    ASSERT_EQ(RSA_public_decrypt(128, raw.data(), recovered.data(), rsa.get(), RSA_NO_PADDING), 128);
    EXPECT_EQ(ToHex({recovered.data() + 126, 2}), "1234");
    // The count leaves out the last two bytes, so all 126 bytes before the data must be zero.
    EXPECT_EQ(std::count(recovered.begin(), recovered.end() - 2, 0), 126);

    // Both recover what they signed.
    for (const auto& [mechanism, signature, expected] :
         {std::tuple{CKM_RSA_PKCS, padded, data}, std::tuple{CKM_RSA_X_509, raw, Bytes{0x12, 0x34}}}) {
        CK_MECHANISM recover{mechanism, nullptr, 0};
        ASSERT_EQ(_C_VerifyRecoverInit(m_session, &recover, m_public), CKR_OK);
        Bytes out(128);
        CK_ULONG length = 0;
        Bytes copy = signature;
        EXPECT_EQ(_C_VerifyRecover(m_session, copy.data(), 128, nullptr, &length), CKR_OK);
        // The size is that of the signed data, 36 or 2 bytes. For the raw mechanism this means the
        // leading zeros of the block are not returned.
        EXPECT_EQ(length, expected.size());
        // The length is both input and output: the size query left the data length in it, and it
        // must hold the buffer's capacity for the real call.
        length = static_cast<CK_ULONG>(out.size());
        EXPECT_EQ(_C_VerifyRecover(m_session, copy.data(), 128, out.data(), &length), CKR_OK);
        out.resize(length);
        EXPECT_EQ(out, expected);
    }
}

TEST_F(SessionSign, SizeQueriesAndShortBuffersKeepTheOperationAndItsData) {
    CK_MECHANISM sha224{CKM_SHA224, nullptr, 0};
    Bytes data = Text("abc");
    ASSERT_EQ(_C_DigestInit(m_session, &sha224), CKR_OK);
    // One byte less than the 28 bytes of a SHA-224 digest, to hit the limit exactly.
    Bytes digest(27);
    CK_ULONG length = static_cast<CK_ULONG>(digest.size());
    EXPECT_EQ(_C_Digest(m_session, data.data(), 3, digest.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 28u);
    digest.resize(28);
    // The same data is passed again after the refused call. Had that call already fed the hash,
    // this digest would cover "abcabc" and the value below would not match.
    EXPECT_EQ(_C_Digest(m_session, data.data(), 3, digest.data(), &length), CKR_OK);
    EXPECT_EQ(ToHex(digest), "23097D223405D8228642A477BDA255B32AADBCE4BDA0B3F7E36C9DA7");
    // The successful call above ended the operation, unlike the one with the short buffer.
    EXPECT_EQ(_C_DigestFinal(m_session, digest.data(), &length), CKR_OPERATION_NOT_INITIALIZED);

    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(_C_SignInit(m_session, &pkcs, m_private), CKR_OK);
    length = 0;
    EXPECT_EQ(_C_Sign(m_session, data.data(), 3, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 128u);
    Bytes signature(127);
    length = 127;
    EXPECT_EQ(_C_Sign(m_session, data.data(), 3, signature.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 128u);
    signature.resize(128);
    // Neither the size query nor the short buffer used up the operation, so one init serves all
    // three calls; this successful one closes it.
    EXPECT_EQ(_C_Sign(m_session, data.data(), 3, signature.data(), &length), CKR_OK);
    EXPECT_EQ(_C_Sign(m_session, data.data(), 3, signature.data(), &length), CKR_OPERATION_NOT_INITIALIZED);

    // A multi-part signature answers its size query before it finishes the running hash.
    CK_MECHANISM sha256{CKM_SHA256_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(_C_SignInit(m_session, &sha256, m_private), CKR_OK);
    ASSERT_EQ(_C_SignUpdate(m_session, data.data(), 3), CKR_OK);
    length = 0;
    EXPECT_EQ(_C_SignFinal(m_session, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 128u);
    // The length still holds 128 from the size query, which is also the capacity of the buffer.
    // The verification below shows that the query did not disturb the hash of "abc".
    EXPECT_EQ(_C_SignFinal(m_session, signature.data(), &length), CKR_OK);
    EXPECT_TRUE(OpenSslVerifies(EVP_sha256(), data, signature));
}

TEST_F(SessionSign, EveryOperationHasItsOwnFreshRunningHash) {
    Bytes junk = Text("junk");
    Bytes data = Text("abc");
    CK_MECHANISM sha256{CKM_SHA256_RSA_PKCS, nullptr, 0};
    // Fed and then abandoned by a one-part signature: none of it reaches the next signature.
    ASSERT_EQ(_C_SignInit(m_session, &sha256, m_private), CKR_OK);
    ASSERT_EQ(_C_SignUpdate(m_session, junk.data(), 4), CKR_OK);
    Bytes signature(128);
    CK_ULONG length = 128;
    // The one-part call hashes its own data alone; if it went on with the fed hash, the signature
    // would cover "junkabc".
    ASSERT_EQ(_C_Sign(m_session, data.data(), 3, signature.data(), &length), CKR_OK);
    EXPECT_TRUE(OpenSslVerifies(EVP_sha256(), data, signature));
    EXPECT_EQ(SignInParts(CKM_SHA256_RSA_PKCS, {"abc"}), signature);

    // A final call with no update covers the empty message.
    const Bytes empty = SignInParts(CKM_SHA1_RSA_PKCS, {});
    EXPECT_TRUE(OpenSslVerifies(EVP_sha1(), {}, empty));
    EXPECT_EQ(VerifyInParts(CKM_SHA1_RSA_PKCS, {}, empty), CKR_OK);

    // A digest and a verification beside each other keep their data apart.
    CK_MECHANISM md5{CKM_MD5, nullptr, 0};
    CK_MECHANISM sha1{CKM_SHA1_RSA_PKCS, nullptr, 0};
    // The verification is opened first and left without data while the digest runs. If the two
    // shared a hash, "junk" would reach the verification and the final call at the end would
    // refuse the signature of the empty message.
    ASSERT_EQ(_C_VerifyInit(m_session, &sha1, m_public), CKR_OK);
    Session().m_opFlags |= OP_DECRYPT; // a digest runs beside a decryption
    ASSERT_EQ(_C_DigestInit(m_session, &md5), CKR_OK);
    ASSERT_EQ(_C_DigestUpdate(m_session, junk.data(), 4), CKR_OK);
    Bytes digest(16);
    length = 16;
    ASSERT_EQ(_C_DigestFinal(m_session, digest.data(), &length), CKR_OK);
    EXPECT_EQ(ToHex(digest), "0C821F675F132D790B3F25E79DA739A7");
    Bytes copy = empty;
    EXPECT_EQ(_C_VerifyFinal(m_session, copy.data(), static_cast<CK_ULONG>(copy.size())), CKR_OK);
}

TEST_F(SessionSign, VerificationChecksTheSignatureLengthAndEnds) {
    const Bytes signature = SignOnePart(CKM_SHA256_RSA_PKCS, Text("abc"));
    Bytes data = Text("abc");
    // Drops the last byte, which leaves 127 of the 128 bytes the modulus calls for.
    Bytes shortSignature(signature.begin(), signature.end() - 1);
    CK_MECHANISM sha256{CKM_SHA256_RSA_PKCS, nullptr, 0};

    ASSERT_EQ(_C_VerifyInit(m_session, &sha256, m_public), CKR_OK);
    EXPECT_EQ(_C_Verify(m_session, data.data(), 3, shortSignature.data(), 127), CKR_SIGNATURE_LEN_RANGE);
    // A failed verification ends the operation just as a successful one does, so a caller needs a
    // new init before trying another signature.
    EXPECT_EQ(_C_Verify(m_session, data.data(), 3, shortSignature.data(), 127), CKR_OPERATION_NOT_INITIALIZED);

    // The multi-part form checks the length too, rather than the value of a short signature.
    EXPECT_EQ(VerifyInParts(CKM_SHA256_RSA_PKCS, {"abc"}, shortSignature), CKR_SIGNATURE_LEN_RANGE);
    EXPECT_EQ(_C_VerifyFinal(m_session, shortSignature.data(), 127), CKR_OPERATION_NOT_INITIALIZED);

    // Raw data has no multi-part form; the operation stays for a one-part verification.
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(_C_SignInit(m_session, &pkcs, m_private), CKR_OK);
    EXPECT_EQ(_C_SignUpdate(m_session, data.data(), 3), CKR_MECHANISM_INVALID);
    CK_ULONG length = 0;
    // The size query succeeds only because the refused update left the operation open.
    EXPECT_EQ(_C_Sign(m_session, data.data(), 3, nullptr, &length), CKR_OK);
    // More than PKCS#1 padding leaves room for.
    Bytes tooLong(118);
    Bytes out(128);
    length = 128;
    EXPECT_EQ(_C_Sign(m_session, tooLong.data(), 118, out.data(), &length), CKR_DATA_LEN_RANGE);
    // Unlike a short output buffer, data of the wrong length ends the operation.
    EXPECT_EQ(_C_Sign(m_session, data.data(), 3, out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(SessionSign, InitRefusesWrongKeysMechanismsAndBusySessions) {
    CK_MECHANISM sha256{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_MECHANISM sha1Digest{CKM_SHA_1, nullptr, 0};
    uint8_t parameter = 0;
    // The parameter length is 0 but the pointer is set, and the pointer alone is enough for a
    // refusal.
    CK_MECHANISM withParameter{CKM_RSA_PKCS, &parameter, 0};
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    // privateKey chooses which of the fixture's two keys is handed to init, so a case can pair a
    // function with the wrong half.
    const struct {
        const char* what;
        CK_RV (*init)(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE);
        CK_MECHANISM* mechanism;
        bool privateKey;
        CK_RV expected;
    } cases[] = {
        {"sign with a public key", _C_SignInit, &sha256, false, CKR_KEY_TYPE_INCONSISTENT},
        {"verify with a private key", _C_VerifyInit, &sha256, true, CKR_KEY_TYPE_INCONSISTENT},
        {"verify-recover with a private key", _C_VerifyRecoverInit, &pkcs, true, CKR_KEY_TYPE_INCONSISTENT},
        {"verify-recover with a parameter", _C_VerifyRecoverInit, &withParameter, false, CKR_MECHANISM_PARAM_INVALID},
        {"sign-recover with a parameter", _C_SignRecoverInit, &withParameter, true, CKR_MECHANISM_PARAM_INVALID},
        {"sign with a digest mechanism", _C_SignInit, &sha1Digest, true, CKR_MECHANISM_INVALID},
        {"sign-recover with a hash", _C_SignRecoverInit, &sha256, true, CKR_MECHANISM_INVALID},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        EXPECT_EQ(test.init(m_session, test.mechanism, test.privateKey ? m_private : m_public), test.expected);
        // A refused init must leave no operation bit behind, or the next case would meet a busy
        // session instead of its own error.
        EXPECT_EQ(Session().m_opFlags, 0u);
    }
    EXPECT_EQ(_C_SignInit(m_session, &sha256, 0x7FFF), CKR_OBJECT_HANDLE_INVALID);

    // A search or a digest runs alone; a digest restarts beside an encryption.
    ASSERT_EQ(_C_DigestInit(m_session, &sha1Digest), CKR_OK);
    EXPECT_EQ(_C_DigestInit(m_session, &sha1Digest), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(_C_SignInit(m_session, &sha256, m_private), CKR_OPERATION_ACTIVE);
    // Sets only the bit, with no cipher operation behind it. It turns the answer to a second
    // DigestInit from CKR_OPERATION_ACTIVE into success.
    Session().m_opFlags |= OP_ENCRYPT;
    CK_MECHANISM sha224{CKM_SHA224, nullptr, 0};
    EXPECT_EQ(_C_DigestInit(m_session, &sha224), CKR_OK);
    Bytes digest(28);
    CK_ULONG length = 28;
    EXPECT_EQ(_C_DigestFinal(m_session, digest.data(), &length), CKR_OK);
    // No data was fed, so this is the SHA-224 digest of the empty message. It shows that the SHA-1
    // digest opened before was replaced, mechanism included.
    EXPECT_EQ(ToHex(digest), "D14A028C2A3A2BC9476102BB288234C415A2B01F828EA62AC5B3E42F");
    // The encryption bit is still set and does not stop a signature, whereas the signature then
    // stops the verification on the next line.
    EXPECT_EQ(_C_SignInit(m_session, &sha256, m_private), CKR_OK);
    EXPECT_EQ(_C_VerifyInit(m_session, &sha256, m_public), CKR_OPERATION_ACTIVE);
}

TEST_F(SessionSign, ADestroyedKeyEndsTheOperation) {
    uint32_t sessionPublic = 0;
    uint32_t sessionPrivate = 0;
    GenerateRsaPair(false, sessionPublic, sessionPrivate);
    CK_MECHANISM sha1{CKM_SHA1_RSA_PKCS, nullptr, 0};
    Bytes data = Text("abc");
    ASSERT_EQ(_C_SignInit(m_session, &sha1, sessionPrivate), CKR_OK);
    ASSERT_EQ(_C_SignUpdate(m_session, data.data(), 3), CKR_OK);
    {
        ASSERT_EQ(m_slot->Lock(), CKR_OK);
        const LockSlotHolder unlock(m_slot);
        // Destroys the key after the data has been hashed, so just the private-key step is left.
        // The enclosing block releases the slot lock before the final call.
        ASSERT_EQ(m_slot->DestroyObject(sessionPrivate, &Session(), false), CKR_OK);
    }
    Bytes signature(128);
    CK_ULONG length = 128;
    // The final call looks the key up again instead of trusting the init. It reports the missing
    // key once and ends the operation, so the repeat finds nothing to finish.
    EXPECT_EQ(_C_SignFinal(m_session, signature.data(), &length), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(_C_SignFinal(m_session, signature.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(Session().m_opFlags, 0u);
}

// A refresh that takes in another process's new key under a reused handle loads it into the object in place: the
// running signature or verification must not go on with the other key's numbers.
TEST_F(SessionSign, AnotherKeyUnderTheHandleEndsTheOperation) {
    uint32_t otherPublic = 0;
    uint32_t otherPrivate = 0;
    GenerateRsaPair(false, otherPublic, otherPrivate);
    // Overwrites the modulus of one object with that of another while the handle stays the same. A
    // check that the handle still finds an object would pass here, so the operation has to notice
    // the changed key itself.
    const auto takeOver = [&](uint32_t handle, uint32_t from) {
        ASSERT_EQ(m_slot->Lock(), CKR_OK);
        const LockSlotHolder unlock(m_slot);
        const CP11ObjAttr* modulus = m_slot->GetObject(from)->GetAttr(CKA_MODULUS);
        ASSERT_EQ(m_slot->GetObject(handle)->SetAttrValue(CKA_MODULUS, modulus->Value(), modulus->Length()), CKR_OK);
    };
    CK_MECHANISM sha1{CKM_SHA1_RSA_PKCS, nullptr, 0};
    Bytes data = Text("abc");
    // Must be made before any modulus is replaced. It is a correct signature for the original key,
    // and its 128 bytes later serve as the output buffer.
    Bytes signature = SignOnePart(CKM_SHA1_RSA_PKCS, data);

    ASSERT_EQ(_C_VerifyInit(m_session, &sha1, m_public), CKR_OK);
    ASSERT_EQ(_C_VerifyUpdate(m_session, data.data(), 3), CKR_OK);
    takeOver(m_public, otherPublic);
    EXPECT_EQ(_C_VerifyFinal(m_session, signature.data(), static_cast<CK_ULONG>(signature.size())),
              CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(Session().m_opFlags, 0u);

    ASSERT_EQ(_C_SignInit(m_session, &sha1, m_private), CKR_OK);
    ASSERT_EQ(_C_SignUpdate(m_session, data.data(), 3), CKR_OK);
    // The first takeover changed the public object only, so the private key is still the original
    // when its signature is initialised and changes while that signature runs.
    takeOver(m_private, otherPrivate);
    CK_ULONG length = static_cast<CK_ULONG>(signature.size());
    EXPECT_EQ(_C_SignFinal(m_session, signature.data(), &length), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(Session().m_opFlags, 0u);
}

TEST_F(SessionSign, AContextLoginHoldsForItsOperationAndKeyOnly) {
    uint32_t sessionPublic = 0;
    uint32_t sessionPrivate = 0;
    GenerateRsaPair(false, sessionPublic, sessionPrivate);
    // The refusals below depend on this: a key that is not private would need no login, and the
    // test would prove nothing.
    ASSERT_TRUE(m_slot->GetObject(sessionPrivate)->IsPrivate());
    {
        ASSERT_EQ(m_slot->Lock(), CKR_OK);
        const LockSlotHolder unlock(m_slot);
        ASSERT_EQ(m_slot->Logoff(), CKR_OK);
    }
    CP11Session& session = Session();
    Bytes data = Text("abc");
    Bytes signature(128);
    CK_ULONG length = 128;
    CK_MECHANISM sha1{CKM_SHA1_RSA_PKCS, nullptr, 0};

    // A mark given for an encryption with a public key lets no signature through.
    session.m_opFlags = OP_ENCRYPT;
    session.m_cipherKey = sessionPublic;
    ASSERT_EQ(session.ContextLoginOperation(), OP_ENCRYPT);
    session.SetContextLogin(OP_ENCRYPT);
    // Init accepts the private key without a login; the login is demanded by the calls that
    // follow.
    ASSERT_EQ(_C_SignInit(m_session, &sha1, sessionPrivate), CKR_OK);
    // These refusals do not end the signature: the same operation continues below once it has a
    // mark of its own.
    EXPECT_EQ(_C_SignUpdate(m_session, data.data(), 3), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(_C_SignFinal(m_session, signature.data(), &length), CKR_USER_NOT_LOGGED_IN);
    // With the encryption bit gone, the signature is the operation that a context login would
    // apply to.
    session.m_opFlags &= ~OP_ENCRYPT;

    // Given for the signature, it lets that signature through, and ends with it.
    ASSERT_EQ(session.ContextLoginOperation(), OP_SIGN);
    EXPECT_EQ(session.OperationKeyHandle(OP_SIGN), sessionPrivate);
    session.SetContextLogin(OP_SIGN);
    EXPECT_EQ(_C_SignUpdate(m_session, data.data(), 3), CKR_OK);
    EXPECT_EQ(_C_SignFinal(m_session, signature.data(), &length), CKR_OK);
    // Same key and mechanism as before, but a new operation: the earlier mark ended with its
    // signature, so this one needs another login.
    ASSERT_EQ(_C_SignInit(m_session, &sha1, sessionPrivate), CKR_OK);
    EXPECT_EQ(_C_Sign(m_session, data.data(), 3, signature.data(), &length), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(SessionSign, ASteadySignatureCostsTwoCardCommands) {
    CK_MECHANISM sha256{CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes data = Text("abc");
    Bytes signature(128);
    // One signature up front, so that commands needed only on first use stay out of the count; the
    // log is cleared after it.
    SignOnePart(CKM_SHA256_RSA_PKCS, data);
    sim::ClearCommandLog(0);
    ASSERT_EQ(_C_SignInit(m_session, &sha256, m_private), CKR_OK);
    CK_ULONG length = 128;
    ASSERT_EQ(_C_Sign(m_session, data.data(), 3, signature.data(), &length), CKR_OK);
    // The key's security environment and the private operation; under T=0 the answer of the second comes with a
    // GET RESPONSE, which belongs to it.
    std::vector<std::string> commands;
    for (const auto& exchange : sim::CommandLog(0))
        if (exchange.command.size() >= 2 && exchange.command[1] != 0xC0)
            commands.push_back(ToHex({exchange.command.data(), 2}));
    // The first two bytes of each command are compared in order, so any extra command, such as a
    // repeated key lookup on the card, would fail the test as well.
    EXPECT_EQ(commands, (std::vector<std::string>{"0022", "002A"}));
}

TEST_F(SessionSign, SessionInfoFollowsTheLoginAndTheSlot) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(Session().GetSessionInfo(nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(Session().GetSessionInfo(&info), CKR_OK);
    EXPECT_EQ(info.slotID, m_slot->GetSlotID());
    // The state combines two things: the session was opened read/write and the user is logged in.
    EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(info.flags, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    EXPECT_EQ(Session().GetToken(), m_slot->GetToken());

    // A session whose slot is not there.
    uint32_t orphan = 0;
    ASSERT_EQ(m_env->m_sessionMgr.OpenSession(m_slot->GetSlotID() + 7, CKF_SERIAL_SESSION, &orphan), CKR_OK);
    EXPECT_EQ(m_env->m_sessionMgr.Find(orphan)->GetSessionInfo(&info), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(m_env->m_sessionMgr.Find(orphan)->GetToken(), nullptr);
    CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
    // The manager still knows this handle, yet without its slot the call answers the same as for a
    // handle that was never opened.
    EXPECT_EQ(_C_DigestInit(orphan, &sha1), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(_C_DigestInit(orphan + 1000, &sha1), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(SessionSign, Sm3WithTheSignersKeyDiffersFromPlainSm3) {
    CK_MECHANISM sm3{CKM_SM3, nullptr, 0};
    Bytes data = Text("abc");
    Bytes plain(32);
    CK_ULONG length = 32;
    ASSERT_EQ(_C_DigestInit(m_session, &sm3), CKR_OK);
    ASSERT_EQ(_C_Digest(m_session, data.data(), 3, plain.data(), &length), CKR_OK);
    EXPECT_EQ(ToHex(plain), "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0");

    // The blob is a 4-byte bit length followed by two 64-byte fields for the coordinates. Each
    // 32-byte coordinate is right-aligned in its field, so x starts at 4 + 32 = 36 and y at 4 + 64
    // + 32 = 100.
    Bytes blob(132);
    // The bit length is little-endian: a 1 in the second byte gives 0x0100 = 256.
    blob[1] = 1; // 256 bits
    const Bytes point = Pattern(64);
    std::copy_n(point.begin(), 32, blob.begin() + 36);
    std::copy_n(point.begin() + 32, 32, blob.begin() + 100);
    const Bytes id = Text("1234567812345678");
    Bytes withZ(32);
    // From here the session's own methods are called instead of the _C_ functions, so the test
    // takes the slot lock itself and holds it to the end.
    ASSERT_EQ(m_slot->Lock(), CKR_OK);
    const LockSlotHolder unlock(m_slot);
    // The public key and the 16-byte signer ID go into a value that is hashed ahead of the
    // message, as SM2 signatures require. The length still holds 32 from the plain digest and
    // serves as the capacity for this one.
    ASSERT_EQ(Session().DigestInit(&sm3, m_slot->GetSlotID(), blob.data(), id.data(), 16), CKR_OK);
    ASSERT_EQ(Session().Digest(data.data(), 3, withZ.data(), &length), CKR_OK);
    EXPECT_NE(withZ, plain);
}

} // namespace
} // namespace useal::test
