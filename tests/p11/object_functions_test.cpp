// The object and key calls and the object search on a ready simulated token with a user logged in, through the inner
// functions of the calls: key pairs checked by OpenSSL, what a search and a handle show after a logout, and derived
// keys checked against OpenSSL's Diffie-Hellman.
#include "foundation/owned.h"
#include "foundation/result.h"
#include "p11/environment.h"
#include "p11/library_state.h"
#include "p11/object_functions.h"
#include "p11/session_functions.h"
#include "p11_fixture.h"

#include <build_settings.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace useal::test {
namespace {

// These two are not const because CK_ATTRIBUTE holds its value as a plain void pointer. The
// templates below share their addresses, so a call that wrote through a template would change what
// the later tests pass.
CK_BBOOL kYes = CK_TRUE;
CK_BBOOL kNo = CK_FALSE;
// Templates pass this with sizeof, so the container name goes in with its terminating zero: 8
// bytes for the 7 letters.
constexpr char kContainer[] = "signing";

// Starts each test with the library initialized, the user logged in and a read-write session open.
// The login is made on the slot, not through the session, so a test can log the user off and go on
// using m_session as a guest.
class ObjectFunctions : public ReadySlotTest {
protected:
    void SetUp() override {
        ReadySlotTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function. Without this check
        // the lines below would go on and dereference a slot that may not be there.
        if (HasFatalFailure())
            return;
        ASSERT_EQ(_C_Initialize(nullptr), CKR_OK);
        ASSERT_EQ(LoginUser(*m_slot), CKR_OK);
        m_session = Open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
    }
    // GoogleTest runs TearDown even after SetUp stopped early, so this call can come without a
    // successful _C_Initialize before it. Its result is not checked.
    void TearDown() override { _C_Finalize(nullptr); }

    // Takes the login away underneath the open session. The slot has to be locked first; the
    // holder is made only once the lock is held, and gives it back when the function returns. A
    // failed lock ends this helper but not the test that called it.
    void Logoff() {
        ASSERT_EQ(m_slot->Lock(), CKR_OK);
        const LockSlotHolder unlock(m_slot);
        m_slot->Logoff();
    }

    // Returns the first failure, be it the lock's or the login's, so that the test can assert on
    // it. The test that uses it logs the user off beforehand.
    CK_RV LoginSo() {
        RETURN_IF_FAILED(m_slot->Lock());
        const LockSlotHolder unlock(m_slot);
        return m_slot->LoginToToken(CKU_SO, reinterpret_cast<const uint8_t*>(settings::kDefaultSoPin),
                                    static_cast<uint32_t>(std::strlen(settings::kDefaultSoPin)));
    }

    // A token RSA pair of 1024 bits in a named container.
    void GenerateRsaPair(CK_OBJECT_HANDLE& publicKey, CK_OBJECT_HANDLE& privateKey) {
        // Both halves name the same container, which is how one container comes to hold the pair.
        // The keys are token objects, so m_session must be read-write. If the generation fails,
        // the assertion returns from this helper only, and the caller goes on with the handles it
        // passed in.
        CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_ULONG bits = 1024;
        CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &kYes, 1},
                                         {CKA_MODULUS_BITS, &bits, sizeof bits},
                                         {CKA_CONTAINER_NAME, const_cast<char*>(kContainer), sizeof kContainer}};
        CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &kYes, 1},
                                          {CKA_PRIVATE, &kYes, 1},
                                          {CKA_CONTAINER_NAME, const_cast<char*>(kContainer), sizeof kContainer}};
        ASSERT_EQ(
            _C_GenerateKeyPair(m_session, &mechanism, publicTemplate, 3, privateTemplate, 3, &publicKey, &privateKey),
            CKR_OK);
    }

    // Asks twice, as PKCS #11 intends: with a null pointer the call only reports the length, and
    // the second call fills a buffer of that size. It is meant for attributes that the caller may
    // read. For a sensitive one the reported length is CK_UNAVAILABLE_INFORMATION, which is no
    // buffer size.
    Bytes Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE query{type, nullptr, 0};
        EXPECT_EQ(_C_GetAttributeValue(m_session, object, &query, 1), CKR_OK);
        Bytes value(query.ulValueLen);
        query.pValue = value.data();
        EXPECT_EQ(_C_GetAttributeValue(m_session, object, &query, 1), CKR_OK);
        return value;
    }

    // Runs a whole search and ends it, so that the session is free for the next operation. An
    // empty pattern goes in as a null template with a count of 0. One call fetches at most 64
    // handles, and matches beyond that would be missing from the result. Tests compare the lists
    // as they come, order included.
    std::vector<CK_OBJECT_HANDLE> Find(std::vector<CK_ATTRIBUTE> pattern) {
        std::vector<CK_OBJECT_HANDLE> found(64);
        CK_ULONG count = 0;
        EXPECT_EQ(_C_FindObjectsInit(m_session, pattern.empty() ? nullptr : pattern.data(),
                                     static_cast<CK_ULONG>(pattern.size())),
                  CKR_OK);
        EXPECT_EQ(_C_FindObjects(m_session, found.data(), static_cast<CK_ULONG>(found.size()), &count), CKR_OK);
        EXPECT_EQ(_C_FindObjectsFinal(m_session), CKR_OK);
        found.resize(count);
        return found;
    }

    // Every object of the slot, those that the caller may not see included.
    size_t ObjectCount() {
        // Counts in the slot's own map instead of searching. After a logout Find would not show a
        // private key that was left behind, but this count would still rise.
        EXPECT_EQ(m_slot->Lock(), CKR_OK);
        const LockSlotHolder unlock(m_slot);
        return m_slot->GetObjects().size();
    }

    // Asks the store for the token information while the slot is locked. Comparing the figure
    // before and after a refused call shows whether something was left on the card, which a count
    // of handles alone would not prove.
    CK_ULONG FreePrivateMemory() {
        EXPECT_EQ(m_slot->Lock(), CKR_OK);
        const LockSlotHolder unlock(m_slot);
        CK_TOKEN_INFO info{};
        EXPECT_EQ(m_slot->GetStore()->GetTokenInfo(&info), CKR_OK);
        return info.ulFreePrivateMemory;
    }

    static bool Has(const std::vector<CK_OBJECT_HANDLE>& handles, CK_OBJECT_HANDLE handle) {
        return std::ranges::find(handles, handle) != handles.end();
    }

    CK_SESSION_HANDLE m_session = 0;
};

// The token signs, and OpenSSL verifies with nothing but the modulus and exponent read back from
// the public key. A pair whose halves do not belong together, or a wrongly reported modulus, would
// fail here.
TEST_F(ObjectFunctions, GeneratedRsaPairSignsWhatOpenSslVerifiesAndKeepsItsSecret) {
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    GenerateRsaPair(publicKey, privateKey);
    const Bytes modulus = Attribute(publicKey, CKA_MODULUS);
    const Bytes exponent = Attribute(publicKey, CKA_PUBLIC_EXPONENT);
    // 1024 bits are 128 bytes, so the modulus comes without padding or an extra sign byte. An RSA
    // signature is as long as the modulus, hence the buffer of 128 below.
    ASSERT_EQ(modulus.size(), 128u);

    const std::string data = "the document to sign";
    CK_MECHANISM sha256{CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes signature(128);
    CK_ULONG length = static_cast<CK_ULONG>(signature.size());
    ASSERT_EQ(_C_SignInit(m_session, &sha256, privateKey), CKR_OK);
    ASSERT_EQ(_C_Sign(m_session, reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(data.data())),
                      static_cast<CK_ULONG>(data.size()), signature.data(), &length),
              CKR_OK);

    Owned<RSA, RSA_free> rsa(RSA_new());
    // RSA_set0_key takes over both numbers, so they are freed with the RSA object and must not be
    // freed here. The private exponent stays null because verifying needs the public half only.
    RSA_set0_key(rsa.get(), BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr),
                 BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr), nullptr);
    uint8_t digest[32];
    unsigned int digestLength = 0;
    // The token's mechanism hashes the data itself, while RSA_verify expects a finished digest.
    // The same text is therefore hashed here separately.
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), digest, &digestLength, EVP_sha256(), nullptr), 1);
    EXPECT_EQ(RSA_verify(NID_sha256, digest, digestLength, signature.data(), length, rsa.get()), 1);

    // The null pointer asks for the length alone, and even that is refused: the call answers
    // CKR_ATTRIBUTE_SENSITIVE and overwrites the 0 with CK_UNAVAILABLE_INFORMATION. The template
    // never asked for a sensitive key.
    CK_ATTRIBUTE secret{CKA_PRIVATE_EXPONENT, nullptr, 0};
    EXPECT_EQ(_C_GetAttributeValue(m_session, privateKey, &secret, 1), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(secret.ulValueLen, CK_UNAVAILABLE_INFORMATION);
}

TEST_F(ObjectFunctions, KeyPairGenerationRefusesReadOnlyTokenKeysAndGuests) {
    const CK_SESSION_HANDLE readOnly = Open(CKF_SERIAL_SESSION);
    CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 1024;
    // The public half is a session object here. In the read-only case below, it is therefore the
    // private half on the token that brings the refusal.
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &kNo, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
    CK_ATTRIBUTE privateOnToken[] = {{CKA_TOKEN, &kYes, 1}};
    CK_ATTRIBUTE privateInSession[] = {{CKA_TOKEN, &kNo, 1}};
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    EXPECT_EQ(_C_GenerateKeyPair(readOnly, &mechanism, publicTemplate, 2, privateOnToken, 1, &publicKey, &privateKey),
              CKR_SESSION_READ_ONLY);
    EXPECT_EQ(_C_GenerateKeyPair(m_session, nullptr, publicTemplate, 2, privateInSession, 1, &publicKey, &privateKey),
              CKR_ARGUMENTS_BAD);
    // A null template with a count of 2 is refused here, whereas _C_FindObjectsInit takes the same
    // combination as an empty template.
    EXPECT_EQ(_C_GenerateKeyPair(m_session, &mechanism, nullptr, 2, privateInSession, 1, &publicKey, &privateKey),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(_C_GenerateKeyPair(m_session, &mechanism, publicTemplate, 2, privateInSession, 1, &publicKey, nullptr),
              CKR_ARGUMENTS_BAD);
    // The logout comes last, so the refusals above were given to a logged-in user and cannot be
    // explained by a missing login. The arguments that follow are complete, which leaves the login
    // as the only thing lacking.
    Logoff();
    EXPECT_EQ(
        _C_GenerateKeyPair(m_session, &mechanism, publicTemplate, 2, privateInSession, 1, &publicKey, &privateKey),
        CKR_USER_NOT_LOGGED_IN);
}

// No call here creates a container directly; it comes into being with the key pair that names it.
TEST_F(ObjectFunctions, SearchShowsContainersOnlyByClassAndPrivateKeysOnlyToTheUser) {
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    GenerateRsaPair(publicKey, privateKey);
    CK_OBJECT_CLASS containerClass = CKO_CONTAINER;
    CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
    const CK_ATTRIBUTE containers{CKA_CLASS, &containerClass, sizeof containerClass};
    const CK_ATTRIBUTE privateKeys{CKA_CLASS, &privateClass, sizeof privateClass};

    const auto everything = Find({});
    EXPECT_TRUE(Has(everything, publicKey));
    EXPECT_TRUE(Has(everything, privateKey));
    const auto containerObjects = Find({containers});
    // Exactly one, although both keys name the container: the second key joins it instead of
    // adding another.
    ASSERT_EQ(containerObjects.size(), 1u);
    EXPECT_FALSE(Has(everything, containerObjects[0]));
    EXPECT_EQ(Find({privateKeys}), std::vector<CK_OBJECT_HANDLE>{privateKey});

    Logoff();
    // The comparison is with the whole list, so it also shows that neither the private key nor the
    // container turns up for a guest.
    EXPECT_EQ(Find({}), std::vector<CK_OBJECT_HANDLE>{publicKey});
    EXPECT_TRUE(Find({privateKeys}).empty());
    ASSERT_EQ(LoginSo(), CKR_OK);
    EXPECT_TRUE(Find({privateKeys}).empty()) << "the SO sees no private key";
}

// Makes three session objects from the same two attributes that then serve as the search pattern.
// Three matches fetched two at a time give a full page, a partial page and an empty one.
TEST_F(ObjectFunctions, SearchPagesThroughMatchesAndRefusesToStartBesideAnOperation) {
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    const char label[] = "page";
    CK_ATTRIBUTE data[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                           {CKA_LABEL, const_cast<char*>(label), sizeof label}};
    CK_OBJECT_HANDLE made = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(_C_CreateObject(m_session, data, 2, &made), CKR_OK);

    ASSERT_EQ(_C_FindObjectsInit(m_session, data, 2), CKR_OK);
    CK_OBJECT_HANDLE page[2] = {};
    // Starts at a value that no answer here would give, so the 0 checked below must have been
    // written by the call.
    CK_ULONG count = 99;
    EXPECT_EQ(_C_FindObjects(m_session, page, 0, &count), CKR_OK);
    EXPECT_EQ(count, 0u) << "a maximum of 0 moves nothing";
    // The search keeps its place between calls: 2 handles, then the remaining 1, then 0. Running
    // out of matches is a success with a count of 0, not an error, and the search stays open until
    // it is ended.
    for (const CK_ULONG expected : {2u, 1u, 0u}) {
        EXPECT_EQ(_C_FindObjects(m_session, page, 2, &count), CKR_OK);
        EXPECT_EQ(count, expected);
    }
    EXPECT_EQ(_C_FindObjects(m_session, nullptr, 2, &count), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(_C_FindObjects(m_session, page, 2, nullptr), CKR_ARGUMENTS_BAD);

    // The two bad calls above did not end the search, so there is still one to finish. Only after
    // this does a further fetch find no operation.
    EXPECT_EQ(_C_FindObjectsFinal(m_session), CKR_OK);
    EXPECT_EQ(_C_FindObjects(m_session, page, 2, &count), CKR_OPERATION_NOT_INITIALIZED);

    // A null template with a count is an empty template: every object that the caller may see.
    const auto everything = Find({});
    ASSERT_EQ(_C_FindObjectsInit(m_session, nullptr, 2), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> all(64);
    ASSERT_EQ(_C_FindObjects(m_session, all.data(), static_cast<CK_ULONG>(all.size()), &count), CKR_OK);
    all.resize(count);
    EXPECT_EQ(all, everything);
    EXPECT_EQ(_C_FindObjectsFinal(m_session), CKR_OK);

    // The digest is started and left open on purpose, to occupy the session. The search must be
    // refused, and the refused start must not leave a search that the next call could fetch from.
    CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
    ASSERT_EQ(_C_DigestInit(m_session, &sha1), CKR_OK);
    EXPECT_EQ(_C_FindObjectsInit(m_session, data, 2), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(_C_FindObjects(m_session, page, 2, &count), CKR_OPERATION_NOT_INITIALIZED);
}

// A private object stays in the slot's map after a logout; without a user login it is not there for any call that
// reads it, changes it or uses its value.
TEST_F(ObjectFunctions, PrivateObjectsAreNotThereAfterALogout) {
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
    uint8_t value[16] = {1, 2, 3};
    CK_ATTRIBUTE secretTemplate[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                                     {CKA_KEY_TYPE, &generic, sizeof generic},
                                     {CKA_TOKEN, &kYes, 1},
                                     {CKA_PRIVATE, &kYes, 1},
                                     {CKA_VALUE, value, sizeof value}};
    CK_OBJECT_HANDLE secret = 0;
    ASSERT_EQ(_C_CreateObject(m_session, secretTemplate, 5, &secret), CKR_OK);
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    GenerateRsaPair(publicKey, privateKey);

    const char label[] = "renamed";
    CK_ATTRIBUTE readLabel{CKA_LABEL, nullptr, 0};
    CK_ATTRIBUTE setLabel{CKA_LABEL, const_cast<char*>(label), sizeof label};
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    // The bytes of the secret serve as a peer's public value, and the key that goes with them is
    // an RSA key. The derivation need not succeed: the loops below look only at whether the answer
    // is CKR_OBJECT_HANDLE_INVALID.
    CK_MECHANISM dh{CKM_DH_PKCS_DERIVE, value, sizeof value};
    CK_ULONG wrappedLength = 0;
    CK_OBJECT_HANDLE derived = 0;
    struct Use {
        const char* what;
        std::function<CK_RV()> call;
    };
    // Each use is a closure, so the very same calls can be made before and after the logout. The
    // wrapping passes no output buffer and asks for the length only.
    const Use uses[] = {
        {"read", [&] { return _C_GetAttributeValue(m_session, secret, &readLabel, 1); }},
        {"change", [&] { return _C_SetAttributeValue(m_session, secret, &setLabel, 1); }},
        {"wrap", [&] { return _C_WrapKey(m_session, &rsa, publicKey, secret, nullptr, &wrappedLength); }},
        {"derive from", [&] { return _C_DeriveKey(m_session, &dh, privateKey, nullptr, 0, &derived); }},
    };
    EXPECT_EQ(uses[0].call(), CKR_OK);
    EXPECT_EQ(uses[1].call(), CKR_OK);
    // This is the control for the loop after the logout. None of the uses may complain of the
    // handle yet, so when the same calls do so later, the logout is the cause.
    for (const Use& use : uses)
        EXPECT_NE(use.call(), CKR_OBJECT_HANDLE_INVALID) << use.what << " while the user is logged in";
    Logoff();
    for (const Use& use : uses)
        EXPECT_EQ(use.call(), CKR_OBJECT_HANDLE_INVALID) << use.what;
}

// A secret key whose value the caller may not read, wrapped and unwrapped again; and a key that OpenSSL wrapped under
// the token's public key, unwrapped on the token.
TEST_F(ObjectFunctions, WrappedKeysUnwrapToTheirValueAndTemplatesLimitBoth) {
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    GenerateRsaPair(publicKey, privateKey);
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE aes = CKK_AES;
    CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
    Bytes value(16);
    for (size_t i = 0; i < value.size(); ++i)
        value[i] = static_cast<uint8_t>(0xA0 + i);
    // The key is sensitive but extractable: its value cannot be read, yet it may leave the token
    // wrapped. It is not private, so a user login is not what decides about it.
    CK_ATTRIBUTE sensitive[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                                {CKA_KEY_TYPE, &aes, sizeof aes},
                                {CKA_PRIVATE, &kNo, 1},
                                {CKA_SENSITIVE, &kYes, 1},
                                {CKA_EXTRACTABLE, &kYes, 1},
                                {CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())}};
    CK_OBJECT_HANDLE secret = 0;
    ASSERT_EQ(_C_CreateObject(m_session, sensitive, 6, &secret), CKR_OK);
    CK_ATTRIBUTE read{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(_C_GetAttributeValue(m_session, secret, &read, 1), CKR_ATTRIBUTE_SENSITIVE);

    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    CK_ULONG length = 0;
    ASSERT_EQ(_C_WrapKey(m_session, &rsa, publicKey, secret, nullptr, &length), CKR_OK);
    // The wrapped form is one RSA block as long as the 1024-bit modulus, whatever the key's own
    // length. Here 16 bytes become 128.
    EXPECT_EQ(length, 128u);
    Bytes wrapped(length);
    ASSERT_EQ(_C_WrapKey(m_session, &rsa, publicKey, secret, wrapped.data(), &length), CKR_OK);

    // The new key takes its attributes from this template and not from the key that was wrapped.
    // An AES key that was sensitive comes back as a generic secret that is not, which is what lets
    // the test read and compare its value.
    CK_ATTRIBUTE open[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                           {CKA_KEY_TYPE, &generic, sizeof generic},
                           {CKA_PRIVATE, &kNo, 1},
                           {CKA_SENSITIVE, &kNo, 1}};
    CK_OBJECT_HANDLE unwrapped = 0;
    ASSERT_EQ(_C_UnwrapKey(m_session, &rsa, privateKey, wrapped.data(), length, open, 4, &unwrapped), CKR_OK);
    EXPECT_EQ(Attribute(unwrapped, CKA_VALUE), value);

    Owned<RSA, RSA_free> peer(RSA_new());
    const Bytes modulus = Attribute(publicKey, CKA_MODULUS);
    const Bytes exponent = Attribute(publicKey, CKA_PUBLIC_EXPONENT);
    RSA_set0_key(peer.get(), BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr),
                 BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr), nullptr);
    // Ten bytes, ending in a zero. The unwrapped key must keep that length and the last zero, so a
    // value cut at a zero byte or filled up to a usual key size would not match.
    const Bytes theirs{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00};
    Bytes byOpenSsl(RSA_size(peer.get()));
    ASSERT_EQ(RSA_public_encrypt(static_cast<int>(theirs.size()), theirs.data(), byOpenSsl.data(), peer.get(),
                                 RSA_PKCS1_PADDING),
              128);
    ASSERT_EQ(_C_UnwrapKey(m_session, &rsa, privateKey, byOpenSsl.data(), 128, open, 4, &unwrapped), CKR_OK);
    EXPECT_EQ(Attribute(unwrapped, CKA_VALUE), theirs);
    // A wrapping of nothing holds no key.
    Bytes empty(RSA_size(peer.get()));
    // PKCS #1 padding allows a message of length 0, so this is a well-formed block that deciphers
    // to nothing. With that length no byte of the buffer passed in is used.
    ASSERT_EQ(RSA_public_encrypt(0, theirs.data(), empty.data(), peer.get(), RSA_PKCS1_PADDING), 128);
    const auto beforeEmpty = Find({});
    CK_OBJECT_HANDLE nothing = 0;
    EXPECT_EQ(_C_UnwrapKey(m_session, &rsa, privateKey, empty.data(), 128, open, 4, &nothing), CKR_WRAPPED_KEY_INVALID);
    EXPECT_EQ(Find({}), beforeEmpty);

    // The unwrapping key takes AES keys only; a generic key it unwraps is taken away again.
    CK_ATTRIBUTE onlyAes{CKA_KEY_TYPE, &aes, sizeof aes};
    // The value of this attribute is itself an array of attributes, and its length counts bytes,
    // not entries. One entry is therefore sizeof onlyAes.
    CK_ATTRIBUTE limit{CKA_UNWRAP_TEMPLATE, &onlyAes, sizeof onlyAes};
    ASSERT_EQ(_C_SetAttributeValue(m_session, privateKey, &limit, 1), CKR_OK);
    const auto before = Find({});
    // Starts at a handle that is not 0, so the check below shows that the refused call cleared it
    // and did not merely leave it alone.
    CK_OBJECT_HANDLE refused = 77;
    EXPECT_EQ(_C_UnwrapKey(m_session, &rsa, privateKey, byOpenSsl.data(), 128, open, 4, &refused),
              CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(refused, 0u);
    EXPECT_EQ(Find({}), before);
    // Starting at the second entry drops CKA_CLASS and keeps the other three. Without a class the
    // call does not know what to make, and answers so before the key's unwrap template matters.
    EXPECT_EQ(_C_UnwrapKey(m_session, &rsa, privateKey, byOpenSsl.data(), 128, &open[1], 3, &refused),
              CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(Find({}), before);

    // The wrapping key wraps AES keys only, and no key leaves that is not extractable.
    CK_ATTRIBUTE wrapLimit{CKA_WRAP_TEMPLATE, &onlyAes, sizeof onlyAes};
    ASSERT_EQ(_C_SetAttributeValue(m_session, publicKey, &wrapLimit, 1), CKR_OK);
    // The secret is an AES key and passes the limit. The handle in the next line now stands for
    // the ten-byte generic key, which does not, and the call answers as if there were no such key.
    EXPECT_EQ(_C_WrapKey(m_session, &rsa, publicKey, secret, nullptr, &length), CKR_OK);
    EXPECT_EQ(_C_WrapKey(m_session, &rsa, publicKey, unwrapped, nullptr, &length), CKR_OBJECT_HANDLE_INVALID);
    // An AES key, so it meets the wrap template just set. That leaves CKA_EXTRACTABLE as the
    // reason for the refusal below.
    CK_ATTRIBUTE kept[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                           {CKA_KEY_TYPE, &aes, sizeof aes},
                           {CKA_PRIVATE, &kNo, 1},
                           {CKA_EXTRACTABLE, &kNo, 1},
                           {CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())}};
    CK_OBJECT_HANDLE unextractable = 0;
    ASSERT_EQ(_C_CreateObject(m_session, kept, 5, &unextractable), CKR_OK);
    EXPECT_EQ(_C_WrapKey(m_session, &rsa, publicKey, unextractable, nullptr, &length), CKR_KEY_NOT_WRAPPABLE);
    CK_MECHANISM aesCbc{CKM_AES_CBC, nullptr, 0};
    EXPECT_EQ(_C_WrapKey(m_session, &aesCbc, publicKey, secret, nullptr, &length), CKR_MECHANISM_INVALID);
}

// Oakley group 2 with generator 2, as OpenSSL knows it.
struct DhGroup {
    Bytes prime;
    Bytes base{2};
    // Copies the prime out as big-endian bytes, the form that PKCS #11 takes, and frees OpenSSL's
    // number on leaving. Templates point straight into these buffers, so the group has to outlive
    // the calls that use them.
    DhGroup() {
        Owned<BIGNUM, BN_free> p(BN_get_rfc2409_prime_1024(nullptr));
        prime.resize(BN_num_bytes(p.get()));
        BN_bn2bin(p.get(), prime.data());
    }
};

// Plays both sides of an exchange: the token holds one key pair and OpenSSL the other, and each
// combines its own private value with the public value of the other side. Equal results show that
// the token's derivation follows the standard.
TEST_F(ObjectFunctions, DerivedDhSecretIsOpenSslsAndAFailedDerivationLeavesNoKey) {
    DhGroup group;
    CK_MECHANISM generate{CKM_DH_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 1024;
    CK_ATTRIBUTE publicTemplate[] = {{CKA_PRIME, group.prime.data(), static_cast<CK_ULONG>(group.prime.size())},
                                     {CKA_BASE, group.base.data(), static_cast<CK_ULONG>(group.base.size())}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_VALUE_BITS, &bits, sizeof bits}, {CKA_DERIVE, &kYes, 1}};
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    ASSERT_EQ(_C_GenerateKeyPair(m_session, &generate, publicTemplate, 2, privateTemplate, 2, &publicKey, &privateKey),
              CKR_OK);
    const Bytes ours = Attribute(publicKey, CKA_VALUE);

    Owned<DH, DH_free> peer(DH_new());
    // On success DH_set0_pqg takes over the numbers, so they are not freed here. The subgroup
    // order is left null because the group is given by its prime and generator alone.
    ASSERT_EQ(DH_set0_pqg(peer.get(), BN_bin2bn(group.prime.data(), static_cast<int>(group.prime.size()), nullptr),
                          nullptr, BN_bin2bn(group.base.data(), 1, nullptr)),
              1);
    ASSERT_EQ(DH_generate_key(peer.get()), 1);
    const BIGNUM* peerPublic = nullptr;
    // The public number still belongs to the peer object and is only borrowed, so it is copied
    // into bytes and not freed.
    DH_get0_key(peer.get(), &peerPublic, nullptr);
    Bytes theirs(BN_num_bytes(peerPublic));
    BN_bn2bin(peerPublic, theirs.data());
    Bytes expected(DH_size(peer.get()));
    const int secretLength =
        DH_compute_key(expected.data(), BN_bin2bn(ours.data(), static_cast<int>(ours.size()), nullptr), peer.get());
    ASSERT_GT(secretLength, 0);
    // DH_compute_key leaves out leading zero bytes and returns the length it wrote. The buffer is
    // cut to that length, which is usually 128 but can be less; otherwise the comparison would run
    // into unused bytes.
    expected.resize(secretLength);

    CK_MECHANISM derive{CKM_DH_PKCS_DERIVE, theirs.data(), static_cast<CK_ULONG>(theirs.size())};
    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
    // The key is marked as not sensitive so that the test can read the derived value. No length is
    // given, and the whole secret is expected.
    CK_ATTRIBUTE secretTemplate[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                                     {CKA_KEY_TYPE, &generic, sizeof generic},
                                     {CKA_SENSITIVE, &kNo, 1}};
    CK_OBJECT_HANDLE derived = 0;
    ASSERT_EQ(_C_DeriveKey(m_session, &derive, privateKey, secretTemplate, 3, &derived), CKR_OK);
    EXPECT_EQ(Attribute(derived, CKA_VALUE), expected);

    // A public RSA key has no value to take the secret: the derivation fails and leaves nothing behind.
    CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE rsa = CKK_RSA;
    CK_ATTRIBUTE noValue[] = {{CKA_CLASS, &publicClass, sizeof publicClass}, {CKA_KEY_TYPE, &rsa, sizeof rsa}};
    const auto before = Find({});
    CK_OBJECT_HANDLE failed = 77;
    EXPECT_EQ(_C_DeriveKey(m_session, &derive, privateKey, noValue, 2, &failed), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(Find({}), before);

    // A token key larger than the card's free memory is not stored: the store's refusal comes back.
    const std::string huge(70000, 'L');
    // The label of 70000 bytes is what makes the key too large, and CKA_TOKEN is what sends it to
    // the card. The search afterwards must show that no object remains from the attempt.
    CK_ATTRIBUTE tooLarge[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                               {CKA_KEY_TYPE, &generic, sizeof generic},
                               {CKA_TOKEN, &kYes, 1},
                               {CKA_LABEL, const_cast<char*>(huge.data()), static_cast<CK_ULONG>(huge.size())}};
    EXPECT_EQ(_C_DeriveKey(m_session, &derive, privateKey, tooLarge, 4, &failed), CKR_DEVICE_MEMORY);
    EXPECT_EQ(Find({}), before);

    CK_MECHANISM noPeer{CKM_DH_PKCS_DERIVE, nullptr, 0};
    CK_MECHANISM wrong{CKM_RSA_PKCS, nullptr, 0};
    // Each of these three calls changes one argument of the derivation that succeeded above: no
    // public value from a peer, an RSA mechanism, and nowhere to put the handle.
    EXPECT_EQ(_C_DeriveKey(m_session, &noPeer, privateKey, secretTemplate, 3, &derived), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(_C_DeriveKey(m_session, &wrong, privateKey, secretTemplate, 3, &derived), CKR_MECHANISM_INVALID);
    EXPECT_EQ(_C_DeriveKey(m_session, &derive, privateKey, secretTemplate, 3, nullptr), CKR_ARGUMENTS_BAD);
}

// Keys private by their class's default, made for a caller without a user login: the slot lets them through, but that
// caller could neither give one its value nor take it away again.
TEST_F(ObjectFunctions, WithoutAUserLoginNoPrivateKeyIsUnwrappedOrDerived) {
    // Keys that a guest may use: session pairs whose private halves are not private.
    CK_MECHANISM rsaGenerate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ULONG bits = 1024;
    CK_ATTRIBUTE rsaPublic[] = {{CKA_TOKEN, &kNo, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
    CK_ATTRIBUTE rsaPrivate[] = {{CKA_TOKEN, &kNo, 1}, {CKA_PRIVATE, &kNo, 1}};
    CK_OBJECT_HANDLE rsaPublicKey = 0;
    CK_OBJECT_HANDLE rsaPrivateKey = 0;
    // Both pairs are generated while the user is still logged in. Their private halves carry
    // CKA_PRIVATE false, so their handles stay usable after the logout.
    ASSERT_EQ(_C_GenerateKeyPair(m_session, &rsaGenerate, rsaPublic, 2, rsaPrivate, 2, &rsaPublicKey, &rsaPrivateKey),
              CKR_OK);
    DhGroup group;
    CK_MECHANISM dhGenerate{CKM_DH_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_ATTRIBUTE dhPublic[] = {{CKA_PRIME, group.prime.data(), static_cast<CK_ULONG>(group.prime.size())},
                               {CKA_BASE, group.base.data(), static_cast<CK_ULONG>(group.base.size())}};
    CK_ATTRIBUTE dhPrivate[] = {{CKA_VALUE_BITS, &bits, sizeof bits}, {CKA_DERIVE, &kYes, 1}, {CKA_PRIVATE, &kNo, 1}};
    CK_OBJECT_HANDLE dhPublicKey = 0;
    CK_OBJECT_HANDLE dhPrivateKey = 0;
    ASSERT_EQ(_C_GenerateKeyPair(m_session, &dhGenerate, dhPublic, 2, dhPrivate, 3, &dhPublicKey, &dhPrivateKey),
              CKR_OK);
    // Its own public value stands in for a peer's.
    Bytes peer = Attribute(dhPublicKey, CKA_VALUE);

    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    uint8_t value[16] = {0x5A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    Bytes wrapped(128);
    CK_ULONG wrappedLength = static_cast<CK_ULONG>(wrapped.size());
    // Encrypting the bare value under the public key gives the same kind of block as wrapping a
    // key, so no secret key object has to be created first.
    ASSERT_EQ(_C_EncryptInit(m_session, &rsa, rsaPublicKey), CKR_OK);
    ASSERT_EQ(_C_Encrypt(m_session, value, sizeof value, wrapped.data(), &wrappedLength), CKR_OK);
    Logoff();
    // Measured after all the preparation, so that any later difference comes from the attempts in
    // the loop.
    const CK_ULONG freeAtLogoff = FreePrivateMemory();

    CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
    // Says nothing of CKA_PRIVATE, so the default decides. The template after it differs in
    // stating that the key is neither private nor sensitive.
    CK_ATTRIBUTE byDefault[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                                {CKA_KEY_TYPE, &generic, sizeof generic}};
    CK_ATTRIBUTE open[] = {{CKA_CLASS, &secretClass, sizeof secretClass},
                           {CKA_KEY_TYPE, &generic, sizeof generic},
                           {CKA_PRIVATE, &kNo, 1},
                           {CKA_SENSITIVE, &kNo, 1}};
    CK_MECHANISM derive{CKM_DH_PKCS_DERIVE, peer.data(), static_cast<CK_ULONG>(peer.size())};
    struct Make {
        const char* what;
        std::function<CK_RV(CK_ATTRIBUTE*, CK_ULONG, CK_OBJECT_HANDLE*)> call;
    };
    // Both calls are brought to one signature, so unwrapping and deriving go through exactly the
    // same checks.
    const Make makes[] = {
        {"unwrap",
         [&](CK_ATTRIBUTE* attributes, CK_ULONG count, CK_OBJECT_HANDLE* key) {
             return _C_UnwrapKey(m_session, &rsa, rsaPrivateKey, wrapped.data(), wrappedLength, attributes, count, key);
         }},
        {"derive",
         [&](CK_ATTRIBUTE* attributes, CK_ULONG count, CK_OBJECT_HANDLE* key) {
             return _C_DeriveKey(m_session, &derive, dhPrivateKey, attributes, count, key);
         }},
    };
    for (const Make& make : makes) {
        // Taken anew in each round, because the round before ends with a successful call whose key
        // stays in the slot.
        const size_t before = ObjectCount();
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(make.call(byDefault, 2, &key), CKR_USER_NOT_LOGGED_IN) << make.what;
        EXPECT_EQ(ObjectCount(), before) << make.what << " left a key behind";
        // The session is read-write, so a token key is not refused for the session's sake; the
        // answer must again be the missing login.
        CK_ATTRIBUTE onToken[] = {byDefault[0], byDefault[1], {CKA_TOKEN, &kYes, 1}};
        EXPECT_EQ(make.call(onToken, 3, &key), CKR_USER_NOT_LOGGED_IN) << make.what << " on the token";
        EXPECT_EQ(ObjectCount(), before) << make.what << " left a token key behind";
        // The same caller, the same keys and the same input now succeed. The refusals above were
        // therefore about the privacy of the new key and not about the guest's use of the old
        // ones.
        ASSERT_EQ(make.call(open, 4, &key), CKR_OK) << make.what;
        const Bytes made = Attribute(key, CKA_VALUE);
        // The comparison goes through std::string because what is a plain pointer, and comparing
        // it with a literal would compare addresses.
        if (make.what == std::string("unwrap")) {
            EXPECT_EQ(made.size(), sizeof value);
        } else {
            // The DH secret is written without its leading zero bytes: one derivation in 256 is shorter than the prime.
            ASSERT_FALSE(made.empty());
            EXPECT_LE(made.size(), 128u);
            EXPECT_NE(made.front(), 0) << "a leading zero byte kept";
        }
    }
    // The keys that were made successfully do not disturb this figure: their template does not ask
    // for the token, so they are session objects. Only a refused token key could have used up the
    // card's memory.
    EXPECT_EQ(FreePrivateMemory(), freeAtLogoff) << "a refused token key stayed on the card";
}

} // namespace
} // namespace useal::test
