// Session keys wrapped under asymmetric keys, through the shipped DLL and against OpenSSL: a key that OpenSSL wraps
// under a container's exchange key imports and enciphers as OpenSSL's SM4 does; what the exports wrap, OpenSSL
// unwraps to the key that then works in the interface's ciphers.
#include "foundation/trace_file.h"
#include "skf_fixture.h"
#include "support/hex.h"
#include "support/openssl_sm2.h"
#include "support/skf_enrolment.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>

#include <windows.h>

namespace useal::test {
namespace {

// Sixteen bytes, the SM4 key size, so the same value can be set on the token and given to OpenSSL
// as the reference key without cutting or filling.
const Bytes kKey = FromHex("0123456789ABCDEFFEDCBA9876543210");
// The PKCS#11 attribute holds a non-const pointer to its value, so these flags are plain variables
// with an address. The templates share them, and nothing here may write to them.
CK_BBOOL kYes = CK_TRUE;
CK_BBOOL kNo = CK_FALSE;

using OwnedRsaKey = std::unique_ptr<RSA, decltype(&RSA_free)>;

// RSA_generate_key_ex copies the exponent into the key, so the local BIGNUM can go when the
// function returns. The check is an EXPECT because an ASSERT needs a function that returns void.
OwnedRsaKey OpenSslRsaKey(int bits) {
    OwnedRsaKey key(RSA_new(), RSA_free);
    std::unique_ptr<BIGNUM, decltype(&BN_free)> exponent(BN_new(), BN_free);
    BN_set_word(exponent.get(), RSA_F4);
    EXPECT_EQ(RSA_generate_key_ex(key.get(), bits, exponent.get(), nullptr), 1);
    return key;
}

// Builds a key with a modulus and an exponent but no private part: it can wrap, not unwrap. Both
// inputs are big-endian numbers, the form in which PKCS#11 gives CKA_MODULUS and
// CKA_PUBLIC_EXPONENT.
OwnedRsaKey OpenSslRsaPublicKey(ByteView modulus, ByteView exponent) {
    OwnedRsaKey key(RSA_new(), RSA_free);
    // RSA_set0_key takes over both BIGNUMs, and RSA_free releases them with the key. Freeing them
    // here as well would release them twice.
    RSA_set0_key(key.get(), BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr),
                 BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr), nullptr);
    return key;
}

// The block is as long as the modulus whatever the value's length, 128 bytes for a 1024-bit key.
// PKCS#1 v1.5 padding needs at least 11 of them, so the value may have up to 117. The padding is
// random: wrapping the same value twice gives different blocks.
Bytes OpenSslRsaWrap(RSA* key, ByteView value) {
    Bytes out(RSA_size(key));
    const int size =
        RSA_public_encrypt(static_cast<int>(value.size()), value.data(), out.data(), key, RSA_PKCS1_PADDING);
    EXPECT_EQ(size, RSA_size(key));
    return out;
}

// Nothing when the block is no PKCS#1 v1.5 type-2 block under the key.
std::optional<Bytes> OpenSslRsaUnwrap(RSA* key, ByteView wrapped) {
    // The value's length is known after decryption, so the buffer starts at the modulus size,
    // which no value can exceed, and is cut afterwards: 128 bytes become 16 for an SM4 key.
    Bytes out(RSA_size(key));
    const int size =
        RSA_private_decrypt(static_cast<int>(wrapped.size()), wrapped.data(), out.data(), key, RSA_PKCS1_PADDING);
    if (size < 0)
        return std::nullopt;
    out.resize(static_cast<size_t>(size));
    return out;
}

// Reads the blob's length field, which lies behind two 64-byte coordinates and a 32-byte hash: 64
// + 64 + 32 = 160. The enciphered bytes begin at 164, so a 16-byte key makes a blob of 180. The
// view must hold at least 164 bytes; memcpy avoids any demand on its alignment.
uint32_t CipherLenOf(ByteView blob) {
    uint32_t length = 0;
    std::memcpy(&length, blob.data() + 160, sizeof length);
    return length;
}

// The caller's bytes end where a page begins that may not be read: a read past them faults.
class BytesBeforeAGuardPage {
public:
    // Takes two pages, bars the second and puts the data flush against it. With pages of 4096
    // bytes, 180 bytes of data start at offset 3916 and the byte after them is the first barred
    // one. The data must fit in one page, or its start would fall before the allocation.
    explicit BytesBeforeAGuardPage(ByteView data) {
        SYSTEM_INFO system{};
        GetSystemInfo(&system);
        const size_t page = system.dwPageSize;
        m_pages = static_cast<BYTE*>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD before = 0;
        // The null test comes first so that a failed allocation does not reach VirtualProtect.
        // That call wants a place for the old protection even though nobody reads it.
        EXPECT_TRUE(m_pages && VirtualProtect(m_pages + page, page, PAGE_NOACCESS, &before));
        m_data = m_pages + page - data.size();
        std::ranges::copy(data, m_data);
    }
    // MEM_RELEASE takes the base address that VirtualAlloc returned and a size of 0. That is why
    // the base is kept beside the data pointer.
    ~BytesBeforeAGuardPage() { VirtualFree(m_pages, 0, MEM_RELEASE); }
    // A copy would hold the same pages and release them a second time.
    BytesBeforeAGuardPage(const BytesBeforeAGuardPage&) = delete;
    BytesBeforeAGuardPage& operator=(const BytesBeforeAGuardPage&) = delete;

    BYTE* data() const { return m_data; }

private:
    BYTE* m_pages = nullptr;
    BYTE* m_data = nullptr;
};

// For input parameters that are declared without const. The callee must not write through the
// pointer: some arguments, such as kKey, are const objects.
BYTE* In(const Bytes& data) {
    return const_cast<BYTE*>(data.data());
}

// A logged-in user's container, with exchange keys made through PKCS#11 where a test needs them.
class SessionKeyTransport : public ContainerTest {
protected:
    void SetUp() override {
        ContainerTest::SetUp();
        // An ASSERT that fails in the base SetUp leaves just that function, so without this test
        // the setup would go on with a half-made fixture.
        if (HasFatalFailure())
            return;
        m_slot = TokenSlot();
        // The session is read/write because MakeExchangePair stores token objects through it. It
        // also owns the session objects that the tests make, which vanish when it closes.
        ASSERT_EQ(Skf().p11->C_OpenSession(m_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &m_session),
                  CKR_OK);
    }

    void TearDown() override {
        // TearDown runs after a failed SetUp too; a handle still 0 means that no session was
        // opened.
        if (m_session)
            Skf().p11->C_CloseSession(m_session);
        ContainerTest::TearDown();
    }

    // A key pair on the token at the exchange place of the container `name`; its public half's handle.
    CK_OBJECT_HANDLE MakeExchangePair(CK_MECHANISM_TYPE type, const std::string& name) {
        // The name is stored with its terminating zero, and the length counts it: "sm2-exchange"
        // has 12 characters and goes in as 13 bytes.
        std::string stored = name;
        stored.push_back('\0');
        const auto nameLength = static_cast<CK_ULONG>(stored.size());
        CK_ULONG bits = 1024;
        // The modulus size stands last so that the count passed below can leave it off for a key
        // pair that has no modulus.
        CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &kYes, 1},
                                         {CKA_ENCRYPT, &kYes, 1},
                                         {CKA_CONTAINER_NAME, stored.data(), nameLength},
                                         {CKA_MODULUS_BITS, &bits, sizeof bits}};
        CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &kYes, 1},
                                          {CKA_PRIVATE, &kYes, 1},
                                          {CKA_DECRYPT, &kYes, 1},
                                          {CKA_CONTAINER_NAME, stored.data(), nameLength}};
        CK_MECHANISM mechanism{type, nullptr, 0};
        CK_OBJECT_HANDLE publicKey = 0;
        CK_OBJECT_HANDLE privateKey = 0;
        const CK_ULONG publicCount = type == CKM_RSA_PKCS_KEY_PAIR_GEN ? 4 : 3;
        EXPECT_EQ(Skf().p11->C_GenerateKeyPair(m_session, &mechanism, publicTemplate, publicCount, privateTemplate, 4,
                                               &publicKey, &privateKey),
                  CKR_OK);
        return publicKey;
    }

    // Asks twice: a null pointer makes the token report the length, then a buffer of exactly that
    // size takes the value.
    Bytes Attribute(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE size{type, nullptr, 0};
        EXPECT_EQ(Skf().p11->C_GetAttributeValue(m_session, object, &size, 1), CKR_OK);
        Bytes value(size.ulValueLen);
        CK_ATTRIBUTE read{type, value.data(), size.ulValueLen};
        EXPECT_EQ(Skf().p11->C_GetAttributeValue(m_session, object, &read, 1), CKR_OK);
        return value;
    }

    // A secret key made through PKCS#11, named as the interface names its session keys.
    HANDLE MakeSecretKey(CK_MECHANISM_TYPE type, CK_ULONG length, CK_BBOOL extractable) {
        // The template does not set CKA_TOKEN, so the key is a session object and lasts no longer
        // than m_session.
        CK_MECHANISM mechanism{type, nullptr, 0};
        CK_ATTRIBUTE attributes[] = {
            {CKA_PRIVATE, &kNo, 1}, {CKA_EXTRACTABLE, &extractable, 1}, {CKA_VALUE_LEN, &length, sizeof length}};
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(Skf().p11->C_GenerateKey(m_session, &mechanism, attributes, 3, &key), CKR_OK);
        // The handle carries the slot above the low 16 bits and the PKCS#11 object handle in them:
        // slot 2 and object 0x35 give 0x20035. An object handle above 0xFFFF would run into the
        // slot.
        return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(m_slot << 16 | key));
    }

    // Sets a plain value as a key, so a test knows what an export has to unwrap to. A second call
    // with the same identifier makes the first handle invalid.
    HANDLE SetKey(ULONG algId, const Bytes& value = kKey) {
        HANDLE key = nullptr;
        EXPECT_EQ(Skf().SKF_SetSymmKey(m_device, In(value), algId, &key), SAR_OK);
        return key;
    }

    // The claimed length is separate from the vector's size, so a test can understate or overstate
    // it. The other overload passes the true size.
    ULONG Import(HCONTAINER container, ULONG algId, const Bytes& wrapped, HANDLE& key, size_t length) {
        return Skf().SKF_ImportSessionKey(container, algId, In(wrapped), static_cast<ULONG>(length), &key);
    }
    ULONG Import(HCONTAINER container, ULONG algId, const Bytes& wrapped, HANDLE& key) {
        return Import(container, algId, wrapped, key, wrapped.size());
    }

    CK_SLOT_ID m_slot = 0;
    CK_SESSION_HANDLE m_session = 0;
};

TEST_F(SessionKeyTransport, KeyWrappedByOpenSslUnderTheRsaExchangeKeyImportsAndEnciphersAsSm4) {
    const TraceTail trace;
    const CK_OBJECT_HANDLE publicKey = MakeExchangePair(CKM_RSA_PKCS_KEY_PAIR_GEN, kContainerName);
    const OwnedRsaKey exchange =
        OpenSslRsaPublicKey(Attribute(publicKey, CKA_MODULUS), Attribute(publicKey, CKA_PUBLIC_EXPONENT));
    // Three whole 16-byte blocks, so ECB compares with OpenSSL without a padded tail.
    const Bytes data = Pattern(48);

    // A longer key keeps its first 16 bytes, a shorter one is filled with zeros.
    struct Row {
        Bytes wrapped;
        Bytes value;
    };
    const Bytes eight = FromHex("0011223344556677");
    const Row rows[] = {
        {kKey, kKey}, {Join(kKey, FromHex("A1A2A3A4A5A6A7A8")), kKey}, {eight, Join(eight, Bytes(8, 0))}};
    // Keeps the handle from the first row, to show after the loop that the later imports made it
    // invalid.
    HANDLE first = nullptr;
    for (const Row& row : rows) {
        SCOPED_TRACE(ToHex(row.wrapped));
        HANDLE key = nullptr;
        ASSERT_EQ(Import(m_container, SGD_SMS4_ECB, OpenSslRsaWrap(exchange.get(), row.wrapped), key), SAR_OK);
        EXPECT_EQ(ToHex(EncryptOnToken(key, data)), ToHex(Sm4EcbEncrypt(row.value, data)));
        if (!first)
            first = key;
    }
    // Each import replaced the key that the one before made under the same identifier.
    EXPECT_EQ(Skf().SKF_EncryptInit(first, BLOCKCIPHERPARAM{}), SAR_INVALIDHANDLEERR);
    ExpectKeyNotTraced(trace, kKey);

    // The identifier is tested once the key is unwrapped; the wrapped length against the modulus.
    const Bytes wrapped = OpenSslRsaWrap(exchange.get(), kKey);
    HANDLE key = nullptr;
    EXPECT_EQ(Import(m_container, 0x103, wrapped, key), SAR_INVALIDPARAMERR);
    // The modulus has 1024 bits, so 128 bytes is the one length accepted; this line and the next
    // try 127 and 129.
    EXPECT_EQ(Import(m_container, SGD_SMS4_ECB, wrapped, key, 127), SAR_INDATALENERR);
    EXPECT_EQ(Import(m_container, SGD_SMS4_ECB, Join(wrapped, Bytes{0}), key), SAR_INDATALENERR);
    // The damaged block keeps the right length, so it passes the length test and fails in the
    // unwrapping itself.
    Bytes damaged = wrapped;
    damaged[5] ^= 0x40;
    EXPECT_EQ(Import(m_container, SGD_SMS4_ECB, damaged, key), SAR_FAIL);
}

TEST_F(SessionKeyTransport, KeyWrappedByOpenSslUnderTheSm2ExchangeKeyImportsAndEnciphersAsSm4) {
    const TraceTail trace;
    HCONTAINER sm2 = nullptr;
    // The SM2 pair gets a container of its own, joined to it by the name given to both calls.
    ASSERT_EQ(Skf().SKF_CreateContainer(m_application, Text("sm2-exchange"), &sm2), SAR_OK);
    const CK_OBJECT_HANDLE publicKey = MakeExchangePair(CKM_EC_KEY_PAIR_GEN, "sm2-exchange");
    const OpenSslSm2Key exchange = Sm2PublicKeyOf(Attribute(publicKey, CKA_EC_POINT));
    const Bytes blob = EccCipherBlobOf(OpenSslSm2Encrypt(exchange, kKey));
    // 164 bytes before the enciphered key and 16 for the key itself. The offsets and lengths used
    // below rest on this size.
    ASSERT_EQ(blob.size(), 180u);

    HANDLE key = nullptr;
    ASSERT_EQ(Import(sm2, SGD_SMS4_ECB, blob, key), SAR_OK);
    const Bytes data = Pattern(32);
    EXPECT_EQ(ToHex(EncryptOnToken(key, data)), ToHex(Sm4EcbEncrypt(kKey, data)));
    ExpectKeyNotTraced(trace, kKey);

    // A length that claims more than the caller's bytes: no more is read than the blob declares.
    const BytesBeforeAGuardPage guarded(blob);
    // The claim is 244 bytes, but the blob's own length field says 16, so reading has to stop at
    // 164 + 16 = 180, where the barred page begins.
    ASSERT_EQ(Skf().SKF_ImportSessionKey(sm2, SGD_SMS4_ECB, guarded.data(), 180 + 64, &key), SAR_OK);
    EXPECT_EQ(ToHex(EncryptOnToken(key, data)), ToHex(Sm4EcbEncrypt(kKey, data)));

    // A blob that the card cannot decipher makes nothing, and the key imported before stays.
    Bytes damaged = blob;
    damaged[170] ^= 0x01; // in C2, which C3 no longer matches
    // A fresh null handle shows that the refused import hands nothing out, while `key` still names
    // the earlier key for the check after it.
    HANDLE refused = nullptr;
    EXPECT_EQ(Import(sm2, SGD_SMS4_ECB, damaged, refused), SAR_UNKNOWNERR);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(ToHex(EncryptOnToken(key, data)), ToHex(Sm4EcbEncrypt(kKey, data)));

    // The caller's length must hold the blob's C2, and C2 must fit the card's command.
    struct Row {
        uint32_t cipherLen;
        size_t length;
    };
    // 179 is one byte short of 164 + 16; 100 does not even reach the length field; a length of 0
    // leaves no key to decipher. In the last row the caller's 382 bytes do hold the 218, so the
    // size of C2 alone is the reason for refusal.
    const Row lies[] = {{16, 179}, {16, 100}, {0, 180}, {218, 164 + 218}};
    for (const Row& row : lies) {
        SCOPED_TRACE(testing::Message() << row.cipherLen << " in " << row.length);
        Bytes lying = blob;
        // The buffer grows to the claimed length where that is larger, 382 bytes in the last row,
        // but is never cut, so the short rows lie through the length argument alone.
        lying.resize(std::max(lying.size(), row.length));
        std::memcpy(lying.data() + 160, &row.cipherLen, sizeof row.cipherLen);
        EXPECT_EQ(Import(sm2, SGD_SMS4_ECB, lying, key, row.length), SAR_INDATALENERR);
    }
    Skf().SKF_CloseContainer(sm2);
}

TEST_F(SessionKeyTransport, ImportNeedsTheUserAndTheExchangeKey) {
    // As long as a block under a 1024-bit key, so the first refusal comes from the absent exchange
    // pair and not from a wrong length.
    const Bytes wrapped(128, 0x5A);
    HANDLE key = nullptr;
    EXPECT_EQ(Import(m_container, SGD_SMS4_ECB, wrapped, key), SAR_OBJERR);
    EXPECT_EQ(Import(nullptr, SGD_SMS4_ECB, wrapped, key), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_ImportSessionKey(m_container, SGD_SMS4_ECB, nullptr, 128, &key), SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_ImportSessionKey(m_container, SGD_SMS4_ECB, In(wrapped), 128, nullptr), SAR_INVALIDPARAMERR);
    ASSERT_EQ(Skf().SKF_ClearSecureState(m_application), SAR_OK);
    // The same call gave SAR_OBJERR while the user was logged in, so the login is tested before
    // the exchange key is looked for.
    EXPECT_EQ(Import(m_container, SGD_SMS4_ECB, wrapped, key), SAR_USER_NOT_LOGGED_IN);
}

TEST_F(SessionKeyTransport, AnExchangePlaceThatHoldsNoAsymmetricKeyUnwrapsNothing) {
    // A secret key with a card key index, put at the container's exchange private place through its handle table.
    CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
    CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
    CK_BYTE keyIndex = 1;
    CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &secret, sizeof secret},
                                 {CKA_KEY_TYPE, &generic, sizeof generic},
                                 {CKA_TOKEN, &kNo, 1},
                                 {CKA_VALUE, In(kKey), static_cast<CK_ULONG>(kKey.size())},
                                 {CKA_REAL_KEY_INDEX, &keyIndex, 1}};
    CK_OBJECT_HANDLE stranger = 0;
    ASSERT_EQ(Skf().p11->C_CreateObject(m_session, attributes, 5, &stranger), CKR_OK);
    // The low 16 bits of the interface's handle are the PKCS#11 object handle, the same layout
    // that MakeSecretKey builds.
    const auto container = static_cast<CK_OBJECT_HANDLE>(reinterpret_cast<uintptr_t>(m_container) & 0xFFFF);
    Bytes table = Attribute(container, CKA_VALUE);
    // The table is read as 4-byte object handles. The exchange private key is the second, bytes 4
    // to 7, so at least 8 bytes must be there before the overwrite.
    ASSERT_GE(table.size(), 8u);
    const auto place = static_cast<uint32_t>(stranger);
    std::memcpy(table.data() + 4, &place, sizeof place);
    CK_ATTRIBUTE changed{CKA_VALUE, table.data(), static_cast<CK_ULONG>(table.size())};
    ASSERT_EQ(Skf().p11->C_SetAttributeValue(m_session, container, &changed, 1), CKR_OK);

    // What comes is not taken as the key.
    HANDLE key = nullptr;
    // The input is itself a well-formed 16-byte key. An import that passed it through unwrapped
    // would succeed here, so both the error and the null handle matter.
    EXPECT_EQ(Import(m_container, SGD_SMS4_ECB, kKey, key), SAR_KEYNOTFOUNTERR);
    EXPECT_EQ(key, nullptr);
}

TEST_F(SessionKeyTransport, RsaExportWrapsANewKeyThatOpenSslUnwrapsToTheKeyThatEnciphers) {
    const TraceTail trace;
    // No login is needed to make and send a session key.
    ASSERT_EQ(Skf().SKF_ClearSecureState(m_application), SAR_OK);
    const OwnedRsaKey peer = OpenSslRsaKey(1024);
    RSAPUBLICKEYBLOB blob = RsaPublicBlobOf(*peer);
    HANDLE key = nullptr;
    ULONG length = 0;
    // With no output buffer the call reports the block's size, 128 for the 1024-bit peer.
    ASSERT_EQ(Skf().SKF_RSAExportSessionKey(m_container, SGD_SMS4_ECB, &blob, nullptr, &length, &key), SAR_OK);
    EXPECT_EQ(length, 128u);

    Bytes wrapped(length);
    ASSERT_EQ(Skf().SKF_RSAExportSessionKey(m_container, SGD_SMS4_ECB, &blob, wrapped.data(), &length, &key), SAR_OK);
    ASSERT_EQ(length, 128u);
    const std::optional<Bytes> value = OpenSslRsaUnwrap(peer.get(), wrapped);
    ASSERT_TRUE(value);
    ASSERT_EQ(value->size(), 16u);
    const Bytes data = Pattern(32);
    EXPECT_EQ(ToHex(EncryptOnToken(key, data)), ToHex(Sm4EcbEncrypt(*value, data)));
    ExpectKeyNotTraced(trace, *value);

    // Each call makes a new key in place of the one before.
    const HANDLE before = key;
    ASSERT_EQ(Skf().SKF_RSAExportSessionKey(m_container, SGD_SMS4_ECB, &blob, wrapped.data(), &length, &key), SAR_OK);
    EXPECT_EQ(Skf().SKF_EncryptInit(before, BLOCKCIPHERPARAM{}), SAR_INVALIDHANDLEERR);
    // Compares the unwrapped values, not the blocks: random padding would make the blocks differ
    // even for the same key.
    EXPECT_NE(OpenSslRsaUnwrap(peer.get(), wrapped), value);

    EXPECT_EQ(Skf().SKF_RSAExportSessionKey(m_container, 0x301, &blob, wrapped.data(), &length, &key),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_RSAExportSessionKey(m_container, SGD_SMS4_ECB, nullptr, wrapped.data(), &length, &key),
              SAR_INVALIDPARAMERR);
}

// SM1 and SSF33 have no OpenSSL counterpart here, so each key is proved by enciphering and
// deciphering on the token. The peer only confirms that 16 bytes were wrapped.
TEST_F(SessionKeyTransport, ExportedKeysOfEveryCipherWorkOnTheCard) {
    const OwnedRsaKey peer = OpenSslRsaKey(1024);
    RSAPUBLICKEYBLOB blob = RsaPublicBlobOf(*peer);
    const Bytes data = Pattern(32);
    for (const ULONG algId : {SGD_SM1_ECB, SGD_SSF33_ECB, SGD_SMS4_ECB}) {
        SCOPED_TRACE(testing::Message() << std::hex << algId);
        HANDLE key = nullptr;
        Bytes wrapped(128);
        ULONG length = 128;
        ASSERT_EQ(Skf().SKF_RSAExportSessionKey(m_container, algId, &blob, wrapped.data(), &length, &key), SAR_OK);
        // A failed unwrap counts as an empty value, so it shows up as size 0 instead of reading an
        // empty optional.
        ASSERT_EQ(OpenSslRsaUnwrap(peer.get(), wrapped).value_or(Bytes{}).size(), 16u);
        const Bytes enciphered = EncryptOnToken(key, data);
        // Without this, a cipher that returned its input unchanged would pass the round trip.
        EXPECT_NE(enciphered, data);
        ASSERT_EQ(Skf().SKF_DecryptInit(key, BLOCKCIPHERPARAM{}), SAR_OK);
        Bytes back(enciphered.size());
        // The variable still holds the wrapped length; on entry it must state the room in `back`,
        // and on return it gives the bytes written.
        length = static_cast<ULONG>(back.size());
        ASSERT_EQ(Skf().SKF_Decrypt(key, In(enciphered), static_cast<ULONG>(enciphered.size()), back.data(), &length),
                  SAR_OK);
        back.resize(length);
        EXPECT_EQ(back, data);
    }
}

TEST_F(SessionKeyTransport, RsaExportExWrapsTheValueOfAnExistingKey) {
    const OwnedRsaKey peer = OpenSslRsaKey(2048);
    RSAPUBLICKEYBLOB blob = RsaPublicBlobOf(*peer);
    const HANDLE key = SetKey(SGD_SMS4_CBC);
    Bytes wrapped(256);
    // Less than the 256 bytes of a 2048-bit block: the call must fail and still report the size
    // needed.
    ULONG length = 100;
    EXPECT_EQ(Skf().SKF_RSAExportSessionKeyEx(key, &blob, wrapped.data(), &length), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 256u);
    // Cleared so that the 256 checked next can come from the size query alone, not from the call
    // before.
    length = 0;
    EXPECT_EQ(Skf().SKF_RSAExportSessionKeyEx(key, &blob, nullptr, &length), SAR_OK);
    EXPECT_EQ(length, 256u);
    ASSERT_EQ(Skf().SKF_RSAExportSessionKeyEx(key, &blob, wrapped.data(), &length), SAR_OK);
    EXPECT_EQ(length, 256u);
    EXPECT_EQ(OpenSslRsaUnwrap(peer.get(), wrapped), kKey);

    // A key length that the wrapping refuses is refused by the size query too, not promised a block.
    for (const ULONG bits : {0ul, 1000ul, 4096ul}) {
        RSAPUBLICKEYBLOB refused = blob;
        refused.BitLen = bits;
        length = 0;
        EXPECT_EQ(Skf().SKF_RSAExportSessionKeyEx(key, &refused, nullptr, &length), SAR_INDATAERR) << bits;
        // 100 bytes would be too few for a good key as well, so SAR_INDATAERR instead of
        // SAR_BUFFER_TOO_SMALL shows that the key length is judged first.
        length = 100;
        EXPECT_EQ(Skf().SKF_RSAExportSessionKeyEx(key, &refused, wrapped.data(), &length), SAR_INDATAERR) << bits;
    }
}

TEST_F(SessionKeyTransport, ExFormsWrapOnlyASecretKeyThatMayLeave) {
    const OwnedRsaKey rsaPeer = OpenSslRsaKey(1024);
    RSAPUBLICKEYBLOB rsaBlob = RsaPublicBlobOf(*rsaPeer);
    const OpenSslSm2Key sm2Peer = GenerateSm2Key();
    ECCPUBLICKEYBLOB eccBlob = EccPublicBlob(sm2Peer.publicKey);
    const auto slotBits = static_cast<uintptr_t>(m_slot << 16);
    const auto withSlot = [](uintptr_t value) { return reinterpret_cast<HANDLE>(value); };

    const CK_OBJECT_HANDLE publicKey = MakeExchangePair(CKM_RSA_PKCS_KEY_PAIR_GEN, kContainerName);
    const OwnedRsaKey exchange =
        OpenSslRsaPublicKey(Attribute(publicKey, CKA_MODULUS), Attribute(publicKey, CKA_PUBLIC_EXPONENT));
    HANDLE imported = nullptr;
    ASSERT_EQ(Import(m_container, SGD_SMS4_ECB, OpenSslRsaWrap(exchange.get(), kKey), imported), SAR_OK);
    // The second call replaces this key, which leaves a stale handle for the table. The imported
    // key has the same identifier but is untouched by both calls, as its row expects success.
    const HANDLE replaced = SetKey(SGD_SMS4_ECB);
    SetKey(SGD_SMS4_ECB);

    struct Row {
        const char* what;
        HANDLE key;
        ULONG result;
    };
    // The slot row swaps bits 16 to 23 and keeps the rest: 0x20035 would become 0x7F0035. The keys
    // of 33 and 32 bytes stand on either side of the longest value that may be wrapped.
    const Row rows[] = {
        {"the container", m_container, SAR_INVALIDHANDLEERR},
        {"a public key", withSlot(slotBits | publicKey), SAR_INVALIDHANDLEERR},
        {"a replaced key", replaced, SAR_INVALIDHANDLEERR},
        {"a slot that does not exist", withSlot(0x7F0000 | (reinterpret_cast<uintptr_t>(replaced) & 0xFF00FFFF)),
         SAR_DEVICE_REMOVED},
        {"an unextractable key", MakeSecretKey(CKM_SMS4_KEY_GEN, 16, CK_FALSE), SAR_NOTEXPORTERR},
        {"a key longer than 32 bytes", MakeSecretKey(CKM_GENERIC_SECRET_KEY_GEN, 33, CK_TRUE), SAR_INDATALENERR},
        {"a generic key of 32 bytes", MakeSecretKey(CKM_GENERIC_SECRET_KEY_GEN, 32, CK_TRUE), SAR_OK},
        {"the imported key", imported, SAR_OK},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // 256 bytes hold both the 128-byte RSA block and the SM2 blob, so a refusal is never about
        // room. The length is set again before the second call because the first may have changed
        // it.
        Bytes out(256);
        ULONG length = static_cast<ULONG>(out.size());
        EXPECT_EQ(Skf().SKF_RSAExportSessionKeyEx(row.key, &rsaBlob, out.data(), &length), row.result);
        length = static_cast<ULONG>(out.size());
        EXPECT_EQ(Skf().SKF_ECCExportSessionKeyEx(row.key, &eccBlob, out.data(), &length), row.result);
    }

    // The imported key is private: it leaves only while the user is logged in.
    ASSERT_EQ(Skf().SKF_ClearSecureState(m_application), SAR_OK);
    Bytes out(256);
    ULONG length = static_cast<ULONG>(out.size());
    EXPECT_EQ(Skf().SKF_RSAExportSessionKeyEx(imported, &rsaBlob, out.data(), &length), SAR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(Skf().SKF_ECCExportSessionKeyEx(imported, &eccBlob, out.data(), &length), SAR_USER_NOT_LOGGED_IN);
}

TEST_F(SessionKeyTransport, EccExportWrapsANewKeyThatOpenSslSm2Unwraps) {
    const TraceTail trace;
    ASSERT_EQ(Skf().SKF_ClearSecureState(m_application), SAR_OK);
    const OpenSslSm2Key peer = GenerateSm2Key();
    ECCPUBLICKEYBLOB blob = EccPublicBlob(peer.publicKey);
    // This export takes no length, so the caller must provide the full 180 bytes. The 0xEE filling
    // ensures that the 16 read from the length field was written by the call.
    Bytes wrapped(180, 0xEE);
    HANDLE key = nullptr;
    ASSERT_EQ(Skf().SKF_ECCExportSessionKey(m_container, SGD_SMS4_ECB, &blob,
                                            reinterpret_cast<ECCCIPHERBLOB*>(wrapped.data()), &key),
              SAR_OK);
    EXPECT_EQ(CipherLenOf(wrapped), 16u);
    // The blob keeps the hash ahead of the enciphered key, so its parts are put in C1, C2, C3
    // order before OpenSSL deciphers them.
    const std::optional<Bytes> value = OpenSslSm2Decrypt(peer, C1C2C3Of(wrapped));
    ASSERT_TRUE(value);
    const Bytes data = Pattern(32);
    EXPECT_EQ(ToHex(EncryptOnToken(key, data)), ToHex(Sm4EcbEncrypt(*value, data)));
    ExpectKeyNotTraced(trace, *value);

    EXPECT_EQ(Skf().SKF_ECCExportSessionKey(m_container, 0x301, &blob, reinterpret_cast<ECCCIPHERBLOB*>(wrapped.data()),
                                            &key),
              SAR_INVALIDPARAMERR);
    EXPECT_EQ(Skf().SKF_ECCExportSessionKey(m_container, SGD_SMS4_ECB, nullptr,
                                            reinterpret_cast<ECCCIPHERBLOB*>(wrapped.data()), &key),
              SAR_INVALIDPARAMERR);
}

TEST_F(SessionKeyTransport, EccExportExWrapsTheValueOfAnExistingKey) {
    const OpenSslSm2Key peer = GenerateSm2Key();
    ECCPUBLICKEYBLOB blob = EccPublicBlob(peer.publicKey);
    const HANDLE key = SetKey(SGD_SMS4_ECB);
    ULONG length = 0;
    EXPECT_EQ(Skf().SKF_ECCExportSessionKeyEx(key, &blob, nullptr, &length), SAR_OK);
    EXPECT_EQ(length, 180u);
    Bytes wrapped(200, 0xEE);
    // One byte less than needed, the tightest case that must be refused; the length then comes
    // back as 180.
    length = 179;
    EXPECT_EQ(Skf().SKF_ECCExportSessionKeyEx(key, &blob, wrapped.data(), &length), SAR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 180u);
    EXPECT_EQ(wrapped, Bytes(200, 0xEE)) << "a short buffer stays untouched";
    // States the real room, 200 bytes. The call lowers it to the 180 it used, and byte 180, the
    // first after the blob, must keep its filling.
    length = static_cast<ULONG>(wrapped.size());
    ASSERT_EQ(Skf().SKF_ECCExportSessionKeyEx(key, &blob, wrapped.data(), &length), SAR_OK);
    EXPECT_EQ(length, 180u);
    EXPECT_EQ(CipherLenOf(wrapped), 16u);
    EXPECT_EQ(wrapped[180], 0xEE) << "nothing is written past the blob";
    EXPECT_EQ(OpenSslSm2Decrypt(peer, C1C2C3Of(wrapped)), kKey);
}

} // namespace
} // namespace useal::test
