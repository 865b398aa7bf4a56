// The provider's keys as a caller meets them: session keys made from the algorithm table with their parameters, and
// the container's RSA and SM2 pairs, which replace the pair of their kind on the token. The token's own PKCS#11 view
// of the same DLL checks what the provider says of the pairs.
#include "csp_fixture.h"
#include "keys_support.h"
#include "support/shipped_dll.h"

#include "csp/provider.h"

#include <array>
#include <optional>
#include <string>

namespace useal::test {
namespace {

std::optional<DWORD> UlongParam(HCRYPTKEY key, DWORD param) {
    DWORD value = 0;
    DWORD length = sizeof value;
    if (!CryptGetKeyParam(key, param, reinterpret_cast<BYTE*>(&value), &length, 0) || length != sizeof value)
        return std::nullopt;
    return value;
}

Bytes BytesParam(HCRYPTKEY key, DWORD param) {
    DWORD length = 0;
    if (!CryptGetKeyParam(key, param, nullptr, &length, 0))
        return {};
    Bytes value(length);
    if (!CryptGetKeyParam(key, param, value.data(), &length, 0))
        return {};
    value.resize(length);
    return value;
}

BOOL SetUlongParam(HCRYPTKEY key, DWORD param, DWORD value) {
    return CryptSetKeyParam(key, param, reinterpret_cast<const BYTE*>(&value), 0);
}

using KeysTest = ContainerTest;

struct SessionKeyCase {
    ALG_ID algid;
    DWORD flags;
    ALG_ID answeredAlgid;
    DWORD keyBits;
    DWORD blockBits;
};

TEST_F(KeysTest, SessionKeysFollowTheAlgorithmTable) {
    constexpr SessionKeyCase kCases[] = {
        {CALG_RC2, 0, CALG_RC2, 40, 64},
        {CALG_RC2, 128 << 16, CALG_RC2, 128, 64},
        {CALG_RC4, CRYPT_EXPORTABLE, CALG_RC4, 40, 0},
        {CALG_DES, 0, CALG_DES, 64, 64},
        {CALG_3DES, 0, CALG_3DES, 192, 64},
        {CALG_AES_128, 0, CALG_AES_128, 128, 128},
        {CALG_AES_192, 0, CALG_AES_192, 192, 128},
        {CALG_AES_256, 0, CALG_AES_256, 256, 128},
        // The length in the flags decides, and the value's length names the AES algorithm.
        {CALG_AES_128, 0x01000000, CALG_AES_256, 256, 128},
        {kCalgSsf33, 0, kCalgSsf33, 128, 128},
        {kCalgScb2, 0, kCalgScb2, 128, 128},
        {kCalgScb2Old, 0, kCalgScb2, 128, 128},
    };
    for (const SessionKeyCase& row : kCases) {
        SCOPED_TRACE(testing::Message() << std::hex << "algid 0x" << row.algid << " flags 0x" << row.flags);
        Key key;
        ASSERT_TRUE(CryptGenKey(m_provider, row.algid, row.flags, key.out())) << std::hex << GetLastError();
        EXPECT_EQ(UlongParam(key, KP_ALGID), row.answeredAlgid);
        EXPECT_EQ(UlongParam(key, KP_KEYLEN), row.keyBits);
        EXPECT_EQ(UlongParam(key, KP_BLOCKLEN), row.blockBits);
        EXPECT_EQ(UlongParam(key, KP_PERMISSIONS), static_cast<DWORD>(CRYPT_ENCRYPT | CRYPT_DECRYPT));
        if (row.blockBits != 0)
            EXPECT_EQ(UlongParam(key, KP_MODE), static_cast<DWORD>(CRYPT_MODE_CBC));
        else
            EXPECT_CSP_ERROR(UlongParam(key, KP_MODE).has_value(), NTE_BAD_ALGID);
    }
}

TEST_F(KeysTest, AlgorithmsOutsideTheTableAndLengthsWithoutAKeyAreRefused) {
    // IDEA is in the table, but the slot has no generator for it.
    for (const ALG_ID algid : {kCalgSms4, static_cast<ALG_ID>(0x6604), static_cast<ALG_ID>(CALG_SHA1), kCalgIdea}) {
        Key key;
        EXPECT_CSP_ERROR(CryptGenKey(m_provider, algid, 0, key.out()), NTE_BAD_ALGID);
    }
    // Fewer than 8 bits leave no key byte; AES takes no length but its three.
    for (const auto& [algid, bits] : {std::pair{CALG_RC2, 7}, std::pair{CALG_RC4, 4}, std::pair{CALG_AES_128, 100}}) {
        Key key;
        EXPECT_CSP_ERROR(CryptGenKey(m_provider, algid, bits << 16, key.out()), NTE_FAIL);
    }
}

TEST_F(KeysTest, ParametersAnswerTheirSizeAndRefuseWhatTheKeyHasNot) {
    Key aes, rc4;
    ASSERT_TRUE(CryptGenKey(m_provider, CALG_AES_128, 0, aes.out()));
    ASSERT_TRUE(CryptGenKey(m_provider, CALG_RC4, 0, rc4.out()));

    std::array<BYTE, 16> iv{};
    for (size_t i = 0; i < iv.size(); ++i)
        iv[i] = static_cast<BYTE>(0xA0 + i);
    ASSERT_TRUE(CryptSetKeyParam(aes, KP_IV, iv.data(), 0)) << std::hex << GetLastError();
    DWORD length = 8;
    std::array<BYTE, 16> read{};
    EXPECT_CSP_ERROR(CryptGetKeyParam(aes, KP_IV, read.data(), &length, 0), ERROR_MORE_DATA);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(BytesParam(aes, KP_IV), Bytes(iv.begin(), iv.end()));
    length = 2;
    EXPECT_CSP_ERROR(CryptGetKeyParam(aes, KP_KEYLEN, read.data(), &length, 0), ERROR_MORE_DATA);
    EXPECT_EQ(length, 4u);

    // A stream cipher has no IV, and no key but RC2 an effective length.
    EXPECT_CSP_ERROR(CryptSetKeyParam(rc4, KP_IV, iv.data(), 0), NTE_BAD_KEY);
    length = sizeof read;
    EXPECT_CSP_ERROR(CryptGetKeyParam(rc4, KP_IV, read.data(), &length, 0), NTE_BAD_ALGID);
    EXPECT_CSP_ERROR(SetUlongParam(aes, KP_EFFECTIVE_KEYLEN, 40), NTE_BAD_FLAGS);
    EXPECT_CSP_ERROR(UlongParam(aes, KP_EFFECTIVE_KEYLEN).has_value(), NTE_BAD_ALGID);
    EXPECT_CSP_ERROR(SetUlongParam(aes, KP_PADDING, 2), NTE_BAD_DATA);
    EXPECT_TRUE(SetUlongParam(aes, KP_PADDING, PKCS5_PADDING));
    EXPECT_CSP_ERROR(UlongParam(aes, KP_P).has_value(), NTE_BAD_TYPE);
    EXPECT_CSP_ERROR(SetUlongParam(aes, KP_P, 0), NTE_BAD_TYPE);
    // A certificate belongs to a pair, never to a session key.
    EXPECT_CSP_ERROR(CryptSetKeyParam(aes, KP_CERTIFICATE, iv.data(), 0), NTE_BAD_KEY);

    Key rc2;
    ASSERT_TRUE(CryptGenKey(m_provider, CALG_RC2, 0, rc2.out()));
    EXPECT_TRUE(SetUlongParam(rc2, KP_EFFECTIVE_KEYLEN, 64));
    EXPECT_EQ(UlongParam(rc2, KP_EFFECTIVE_KEYLEN), 64u);
}

TEST_F(KeysTest, TheModeAnswersWhatTheCiphersUse) {
    Key des;
    ASSERT_TRUE(CryptGenKey(m_provider, CALG_DES, 0, des.out()));
    ASSERT_TRUE(SetUlongParam(des, KP_MODE, CRYPT_MODE_ECB));
    EXPECT_EQ(UlongParam(des, KP_MODE), static_cast<DWORD>(CRYPT_MODE_ECB));
    // A mode that the ciphers do not have runs as CBC, and is told so.
    ASSERT_TRUE(SetUlongParam(des, KP_MODE, CRYPT_MODE_OFB));
    EXPECT_EQ(UlongParam(des, KP_MODE), static_cast<DWORD>(CRYPT_MODE_CBC));
}

TEST_F(KeysTest, SaltIsTheTailOfTheKeyAndLeftOutOfItsLength) {
    Key rc2;
    ASSERT_TRUE(CryptGenKey(m_provider, CALG_RC2, 0, rc2.out()));
    EXPECT_EQ(BytesParam(rc2, KP_SALT), Bytes());
    const Bytes salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    ASSERT_TRUE(CryptSetKeyParam(rc2, KP_SALT, salt.data(), 0)) << std::hex << GetLastError();
    EXPECT_EQ(BytesParam(rc2, KP_SALT), salt);
    EXPECT_EQ(UlongParam(rc2, KP_KEYLEN), 40u);
    DWORD length = 4;
    BYTE shortBuffer[4] = {};
    EXPECT_CSP_ERROR(CryptGetKeyParam(rc2, KP_SALT, shortBuffer, &length, 0), ERROR_MORE_DATA);
    EXPECT_EQ(length, 11u);

    // A new salt replaces the old one; one that does not fit is refused and leaves it.
    Bytes twelve(12, 0x5A);
    CRYPT_DATA_BLOB tooLong{static_cast<DWORD>(twelve.size()), twelve.data()};
    EXPECT_CSP_ERROR(CryptSetKeyParam(rc2, KP_SALT_EX, reinterpret_cast<const BYTE*>(&tooLong), 0), NTE_FAIL);
    Bytes three{7, 7, 7};
    CRYPT_DATA_BLOB shorter{static_cast<DWORD>(three.size()), three.data()};
    ASSERT_TRUE(CryptSetKeyParam(rc2, KP_SALT_EX, reinterpret_cast<const BYTE*>(&shorter), 0));
    EXPECT_EQ(BytesParam(rc2, KP_SALT), three);
    EXPECT_EQ(UlongParam(rc2, KP_KEYLEN), 40u);
    CRYPT_DATA_BLOB missing{4, nullptr};
    EXPECT_CSP_ERROR(CryptSetKeyParam(rc2, KP_SALT_EX, reinterpret_cast<const BYTE*>(&missing), 0),
                     ERROR_INVALID_PARAMETER);

    // Only RC2 and RC4 keys of at most 16 bytes take a salt.
    Key aes128, aes256;
    ASSERT_TRUE(CryptGenKey(m_provider, CALG_AES_128, 0, aes128.out()));
    ASSERT_TRUE(CryptGenKey(m_provider, CALG_AES_256, 0, aes256.out()));
    EXPECT_CSP_ERROR(CryptSetKeyParam(aes128, KP_SALT, salt.data(), 0), NTE_BAD_KEY);
    EXPECT_CSP_ERROR(CryptSetKeyParam(aes256, KP_SALT, salt.data(), 0), NTE_FAIL);
}

TEST_F(KeysTest, TheSaltEndsTheKeyValueOnTheToken) {
    Key rc2;
    ASSERT_TRUE(CryptGenKey(m_provider, CALG_RC2, CRYPT_EXPORTABLE, rc2.out()));
    const Bytes salt{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    ASSERT_TRUE(CryptSetKeyParam(rc2, KP_SALT, salt.data(), 0)) << std::hex << GetLastError();

    TokenView token;
    CK_OBJECT_CLASS secretKey = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_RC2;
    const std::vector<CK_OBJECT_HANDLE> keys =
        token.Find({{CKA_CLASS, &secretKey, sizeof secretKey}, {CKA_KEY_TYPE, &type, sizeof type}});
    ASSERT_EQ(keys.size(), 1u);
    const std::optional<Bytes> value = token.Value(keys[0], CKA_VALUE);
    ASSERT_TRUE(value);
    ASSERT_EQ(value->size(), 16u);
    EXPECT_EQ(Bytes(value->begin() + 5, value->end()), salt);
}

struct CreatedSaltCase {
    ALG_ID algid;
    DWORD bits;
    DWORD saltBytes;
};

TEST_F(KeysTest, CreatedSaltFillsWhatTheKeyLeavesOfSixteenBytes) {
    constexpr CreatedSaltCase kCases[] = {
        {CALG_RC2, 40, 11}, {CALG_RC4, 8, 11}, {CALG_RC4, 80, 6}, {CALG_RC2, 128, 0}, {CALG_RC4, 256, 0},
    };
    for (const CreatedSaltCase& row : kCases) {
        SCOPED_TRACE(testing::Message() << std::hex << "algid 0x" << row.algid << std::dec << " bits " << row.bits);
        Key key;
        ASSERT_TRUE(CryptGenKey(m_provider, row.algid, row.bits << 16 | CRYPT_CREATE_SALT, key.out()))
            << std::hex << GetLastError();
        EXPECT_EQ(BytesParam(key, KP_SALT).size(), row.saltBytes);
        EXPECT_EQ(UlongParam(key, KP_KEYLEN), row.bits);
    }
    Key first, second;
    ASSERT_TRUE(CryptGenKey(m_provider, CALG_RC2, CRYPT_CREATE_SALT, first.out()));
    ASSERT_TRUE(CryptGenKey(m_provider, CALG_RC2, CRYPT_CREATE_SALT, second.out()));
    EXPECT_NE(BytesParam(first, KP_SALT), BytesParam(second, KP_SALT));
}

// The container's pair of one kind as the token's PKCS#11 interface shows it.
struct TokenPair {
    std::vector<CK_OBJECT_HANDLE> publicKeys;
    std::vector<CK_OBJECT_HANDLE> privateKeys;
};

TokenPair PairOnToken(const TokenView& token, const char* id) {
    return {token.FindById(CKO_PUBLIC_KEY, id), token.FindById(CKO_PRIVATE_KEY, id)};
}

TEST_F(KeysTest, RsaPairsReplaceThePairOfTheirKind) {
    Key signature;
    ASSERT_TRUE(CryptGenKey(m_provider, AT_SIGNATURE, 2048 << 16, signature.out())) << std::hex << GetLastError();
    Key exchange;
    ASSERT_TRUE(CryptGenKey(m_provider, CALG_RSA_KEYX, 0, exchange.out())) << std::hex << GetLastError();

    TokenView token;
    ASSERT_TRUE(token);
    const TokenPair firstSignature = PairOnToken(token, "csp-test2");
    ASSERT_EQ(firstSignature.publicKeys.size(), 1u);
    EXPECT_EQ(token.Ulong(firstSignature.publicKeys[0], CKA_MODULUS_BITS), 2048u);
    EXPECT_EQ(token.Value(firstSignature.publicKeys[0], CKA_ENCRYPT), Bytes{CK_FALSE});
    EXPECT_EQ(token.Value(firstSignature.publicKeys[0], CKA_PUBLIC_EXPONENT), (Bytes{0x00, 0x01, 0x00, 0x01}));
    const TokenPair firstExchange = PairOnToken(token, "csp-test1");
    ASSERT_EQ(firstExchange.publicKeys.size(), 1u);
    EXPECT_EQ(token.Ulong(firstExchange.publicKeys[0], CKA_MODULUS_BITS), 1024u);
    EXPECT_EQ(token.Value(firstExchange.publicKeys[0], CKA_ENCRYPT), Bytes{CK_TRUE});

    // A new signature pair: the old one is gone, the exchange pair stays.
    Key again;
    ASSERT_TRUE(CryptGenKey(m_provider, CALG_RSA_SIGN, 1024 << 16, again.out())) << std::hex << GetLastError();
    const TokenPair secondSignature = PairOnToken(token, "csp-test2");
    ASSERT_EQ(secondSignature.publicKeys.size(), 1u);
    EXPECT_NE(secondSignature.publicKeys[0], firstSignature.publicKeys[0]);
    EXPECT_EQ(token.Ulong(secondSignature.publicKeys[0], CKA_MODULUS_BITS), 1024u);
    EXPECT_FALSE(token.Value(firstSignature.publicKeys[0], CKA_MODULUS).has_value());
    EXPECT_EQ(PairOnToken(token, "csp-test1").publicKeys, firstExchange.publicKeys);
}

TEST_F(KeysTest, AFailedGenerationKeepsTheOldPair) {
    Key signature;
    ASSERT_TRUE(CryptGenKey(m_provider, AT_SIGNATURE, 0, signature.out())) << std::hex << GetLastError();
    TokenView token;
    const TokenPair before = PairOnToken(token, "csp-test2");
    ASSERT_EQ(before.publicKeys.size(), 1u);
    // A length that the token does not make.
    Key refused;
    EXPECT_CSP_ERROR(CryptGenKey(m_provider, AT_SIGNATURE, 100 << 16, refused.out()), SCARD_E_NO_MEMORY);
    EXPECT_EQ(PairOnToken(token, "csp-test2").publicKeys, before.publicKeys);
}

TEST_F(KeysTest, Sm2PairsAreMadeOnTheTokenWithTheirUsage) {
    Key signature, exchange;
    ASSERT_TRUE(CryptGenKey(m_provider, kCalgSm2Signature, 0, signature.out())) << std::hex << GetLastError();
    ASSERT_TRUE(CryptGenKey(m_provider, kCalgSm2Exchange, 0, exchange.out())) << std::hex << GetLastError();

    TokenView token;
    const TokenPair signing = PairOnToken(token, "csp-test2");
    const TokenPair exchanging = PairOnToken(token, "csp-test1");
    ASSERT_EQ(signing.publicKeys.size(), 1u);
    ASSERT_EQ(exchanging.publicKeys.size(), 1u);
    EXPECT_EQ(token.Ulong(signing.publicKeys[0], CKA_KEY_TYPE), static_cast<CK_ULONG>(CKK_EC));
    EXPECT_EQ(token.Value(signing.publicKeys[0], CKA_VERIFY), Bytes{CK_TRUE});
    EXPECT_EQ(token.Value(signing.publicKeys[0], CKA_ENCRYPT), Bytes{CK_FALSE});
    EXPECT_EQ(token.Value(exchanging.publicKeys[0], CKA_ENCRYPT), Bytes{CK_TRUE});
    EXPECT_EQ(token.Value(exchanging.publicKeys[0], CKA_VERIFY), Bytes{CK_FALSE});
    const std::optional<Bytes> point = token.Value(exchanging.publicKeys[0], CKA_EC_POINT);
    ASSERT_TRUE(point);
    EXPECT_EQ(point->size(), 64u);

    // The encryption pair is the exchange pair again, and replaces it.
    Key encrypt;
    ASSERT_TRUE(CryptGenKey(m_provider, kCalgSm2Encrypt, 0, encrypt.out())) << std::hex << GetLastError();
    const TokenPair replaced = PairOnToken(token, "csp-test1");
    ASSERT_EQ(replaced.publicKeys.size(), 1u);
    EXPECT_NE(replaced.publicKeys, exchanging.publicKeys);
    EXPECT_EQ(PairOnToken(token, "csp-test2").publicKeys, signing.publicKeys);
}

// The platform's Crypt* functions refuse a key handle that they did not give out for the provider handle, so the
// foreign handles reach the provider through its exports.
TEST_F(KeysTest, AContextDestroysOnlyItsOwnKeys) {
    const auto acquire = Export<decltype(&CPAcquireContext)>("CPAcquireContext");
    const auto release = Export<decltype(&CPReleaseContext)>("CPReleaseContext");
    const auto genKey = Export<decltype(&CPGenKey)>("CPGenKey");
    const auto destroyKey = Export<decltype(&CPDestroyKey)>("CPDestroyKey");
    const auto getKeyParam = Export<decltype(&CPGetKeyParam)>("CPGetKeyParam");
    HCRYPTPROV mine = 0, other = 0;
    ASSERT_TRUE(acquire(&mine, kContainer, CRYPT_SILENT, nullptr)) << std::hex << GetLastError();
    ASSERT_TRUE(acquire(&other, kContainer, CRYPT_SILENT, nullptr)) << std::hex << GetLastError();
    HCRYPTKEY pair = 0, key = 0, othersKey = 0;
    ASSERT_TRUE(genKey(mine, AT_KEYEXCHANGE, 0, &pair)) << std::hex << GetLastError();
    EXPECT_EQ(pair, kExchangePairHandle);
    HCRYPTKEY signaturePair = 0;
    ASSERT_TRUE(genKey(mine, AT_SIGNATURE, 0, &signaturePair)) << std::hex << GetLastError();
    EXPECT_EQ(signaturePair, kSignaturePairHandle);
    ASSERT_TRUE(genKey(mine, CALG_AES_128, 0, &key));
    ASSERT_TRUE(genKey(other, CALG_AES_128, 0, &othersKey));

    TokenView token;
    const TokenPair onToken = PairOnToken(token, "csp-test1");
    ASSERT_EQ(onToken.publicKeys.size(), 1u);
    EXPECT_CSP_ERROR(destroyKey(mine, onToken.publicKeys[0]), NTE_BAD_KEY);
    EXPECT_CSP_ERROR(destroyKey(mine, othersKey), NTE_BAD_KEY);
    EXPECT_CSP_ERROR(destroyKey(mine, 0x1234), NTE_BAD_KEY);
    EXPECT_EQ(PairOnToken(token, "csp-test1").publicKeys, onToken.publicKeys);
    DWORD algid = 0, length = sizeof algid;
    EXPECT_TRUE(getKeyParam(other, othersKey, KP_ALGID, reinterpret_cast<BYTE*>(&algid), &length, 0));
    EXPECT_CSP_ERROR(getKeyParam(mine, othersKey, KP_ALGID, reinterpret_cast<BYTE*>(&algid), &length, 0), NTE_BAD_KEY);

    // The own key goes, and its handle with it.
    EXPECT_TRUE(destroyKey(mine, key));
    EXPECT_CSP_ERROR(getKeyParam(mine, key, KP_ALGID, reinterpret_cast<BYTE*>(&algid), &length, 0), NTE_BAD_KEY);
    EXPECT_CSP_ERROR(destroyKey(mine, key), NTE_BAD_KEY);
    EXPECT_TRUE(destroyKey(mine, pair));
    EXPECT_EQ(PairOnToken(token, "csp-test1").publicKeys, onToken.publicKeys);
    EXPECT_TRUE(release(other, 0));
    EXPECT_TRUE(release(mine, 0));
}

} // namespace
} // namespace useal::test
