/*
 * Runs the software secret keys through table-driven tests: a key object is built from a family
 * row and a value, an operation is begun on it for one mechanism, and its output is compared with
 * published vectors or with OpenSSL. Key and operation have separate duties. The key checks its
 * size and the mechanism, while the operation carries the stream position or chain from one call
 * to the next. Tests that need a clean start therefore begin a new operation instead of reusing
 * one. The remaining tables cover refusals, block sizes and default attributes.
 */
#include "secret_key_fixture.h"

#include "support/hex.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

namespace useal {
namespace {

using test::Begin;
using test::Cipher;
using test::FromHex;
using test::MakeKey;
using test::Mechanism;
using test::Pattern;
using test::ToHex;

// The row goes to the constructor after slot id 1 and selects the cipher family; the value is set
// afterwards as CKA_VALUE. A value of the wrong size still passes here, which the refusal test
// depends on.
std::unique_ptr<CSoftSecretKeyObj> MakeSoftKey(const SoftSecretKeyRow& row, ByteView value) {
    return MakeKey<CSoftSecretKeyObj>(value, 1u, row);
}

// One known answer, with its bytes written as hexadecimal text. An empty `parameter` becomes a
// mechanism without a parameter.
struct PublishedCipher {
    const char* source;
    const SoftSecretKeyRow& row;
    CK_MECHANISM_TYPE mechanism;
    // The IV for CBC, and for RC2 ECB the effective key bits as a 4-byte little-endian number:
    // "3F000000" is 63 and "80000000" is 128.
    const char* parameter;
    const char* key;
    const char* plaintext;
    const char* ciphertext;
};

// The RC2 rows vary key length and effective bits separately: the 1-byte key 88 still runs with 64
// effective bits. Spaces in a string only group the digits.
const PublishedCipher kPublished[] = {
    {"FIPS 197 C.1", kAesKeyRow, CKM_AES_ECB, "", "00CF3BA3E3CC6CC2887CA4115725F521",
     "00112233445566778899AABBCCDDEEFF", "69C4E0D86A7B0430D8CDB78070B4C55A"},
    {"FIPS 197 C.2", kAesKeyRow, CKM_AES_ECB, "", "00A5C20211FF2E81DCC2DF62AD19189258B82B388B741718",
     "00112233445566778899AABBCCDDEEFF", "DDA97CA4864CDFE06EAF70A0EC0D7191"},
    {"FIPS 197 C.3", kAesKeyRow, CKM_AES_ECB, "", "00067880F5E256C7C47EEF1BB4E86325E82DCEBCDFAD870F21490F3DAED05397",
     "00112233445566778899AABBCCDDEEFF", "8EA2B7CA516745BFEAFC49904B496089"},
    {"SP 800-38A F.2.1", kAesKeyRow, CKM_AES_CBC, "00CF3BA3E3CC6CC2887CA4115725F521",
     "2B7E151628AED2A6ABF7158809CF4F3C", "6BC1BEE22E409F96E93D7E117393172AAE2D8A571E03AC9C9EB76FAC45AF8E51",
     "7649ABAC8119B246CEE98E9B12E9197D5086CB9B507219EE95DB113A917678B2"},
    {"FIPS 81", kDesKeyRow, CKM_DES_ECB, "", "0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"SP 800-67", kDes3KeyRow, CKM_DES3_ECB, "", "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123",
     "5468652071756663 6B2062726F776E20 666F78206A756D70", "A826FD8CE53B855F CCE21C8112256FE6 68D5C05DD9B6B900"},
    {"RFC 2268, 63 bits", kRc2KeyRow, CKM_RC2_ECB, "3F000000", "0000000000000000", "0000000000000000",
     "EBB773F993278EFF"},
    {"RFC 2268, 64 bits", kRc2KeyRow, CKM_RC2_ECB, "40000000", "3000000000000000", "1000000000000001",
     "30649EDF9BE7D2C2"},
    {"RFC 2268, 1-byte key", kRc2KeyRow, CKM_RC2_ECB, "40000000", "88", "0000000000000000", "61A8A244ADACCCF0"},
    {"RFC 2268, 128 bits", kRc2KeyRow, CKM_RC2_ECB, "80000000", "88BCA90E90875A7F0F79C384627BAFB2", "0000000000000000",
     "2269552AB0F85CA6"},
    {"RFC 6229", kRc4KeyRow, CKM_RC4, "", "0102030405", "00000000000000000000000000000000",
     "B2396305F03DC027CCC3524A0A1118A8"},
    {"ARC4 Key/Plaintext", kRc4KeyRow, CKM_RC4, "", "4B6579", "506C61696E74657874", "BBF316E8D940AF0AD3"},
};

TEST(SoftSecretKey, EncryptsAndDecryptsPublishedVectors) {
    for (const PublishedCipher& row : kPublished) {
        SCOPED_TRACE(row.source);
        const auto key = MakeSoftKey(row.row, FromHex(row.key));
        // Kept in a named variable because the mechanism stores only a pointer to these bytes; a
        // temporary would be gone before PrepareKey and NewCipher read it.
        const Bytes parameter = FromHex(row.parameter);
        const CK_MECHANISM mechanism = Mechanism(row.mechanism, parameter);
        ASSERT_EQ(key->PrepareKey(&mechanism), CKR_OK);
        // Each direction begins its own operation. With RC4, decrypting on the operation that had
        // just encrypted would continue further along the key stream and give wrong bytes. The
        // expected text goes through FromHex and ToHex to drop its grouping spaces.
        EXPECT_EQ(ToHex(Cipher(*Begin(*key, mechanism), true, FromHex(row.plaintext))), ToHex(FromHex(row.ciphertext)));
        EXPECT_EQ(ToHex(Cipher(*Begin(*key, mechanism), false, FromHex(row.ciphertext))),
                  ToHex(FromHex(row.plaintext)));
    }
}

// OpenSSL's ciphers, single DES and RC4 from its legacy set.
Bytes OpenSslCipher(const char* name, ByteView key, ByteView iv, ByteView data, bool encrypt) {
    // Loaded once, on the first call. Loading a provider explicitly stops OpenSSL from loading its
    // default one by itself, so "default" has to be named beside "legacy", or AES and triple DES
    // could not be fetched.
    static OSSL_PROVIDER* const providers[] = {OSSL_PROVIDER_load(nullptr, "legacy"),
                                               OSSL_PROVIDER_load(nullptr, "default")};
    EXPECT_TRUE(providers[0] && providers[1]);
    const Owned<EVP_CIPHER, EVP_CIPHER_free> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
    const Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> context(EVP_CIPHER_CTX_new());
    Bytes out(data.size());
    int written = 0;
    // The chain stops at the first step that fails, and `name` then tells which cipher it was. No
    // final call follows, so block ciphers need data of whole blocks. With padding left on, a
    // decryption would hold back its last block.
    EXPECT_TRUE(cipher && context &&
                EVP_CipherInit_ex(context.get(), cipher.get(), nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                                  encrypt) == 1 &&
                EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
                EVP_CipherUpdate(context.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) == 1)
        << name;
    return out;
}

// One cipher to compare. `name` is what OpenSSL fetches and must describe the same cipher, key
// length and mode as `row`, `mechanism` and `keySize`.
struct OpenSslCipherRow {
    const char* name;
    const SoftSecretKeyRow& row;
    CK_MECHANISM_TYPE mechanism;
    size_t keySize;
    // Zero for ECB and RC4: the empty IV then becomes a null parameter for the key object and a
    // null IV for OpenSSL.
    size_t ivSize;
};

// The two CBC_PAD rows are compared with OpenSSL's unpadded output, so Encrypt must add no padding
// of its own at this level. RC4 uses 16 bytes because that is OpenSSL's default key length for it,
// and OpenSslCipher sets no other.
const OpenSslCipherRow kOpenSsl[] = {
    {"DES-CBC", kDesKeyRow, CKM_DES_CBC, 8, 8},
    {"DES-EDE3-CBC", kDes3KeyRow, CKM_DES3_CBC_PAD, 24, 8},
    {"DES-EDE3-ECB", kDes3KeyRow, CKM_DES3_ECB, 24, 0},
    {"AES-128-CBC", kAesKeyRow, CKM_AES_CBC, 16, 16},
    {"AES-192-ECB", kAesKeyRow, CKM_AES_ECB, 24, 0},
    {"AES-256-CBC", kAesKeyRow, CKM_AES_CBC_PAD, 32, 16},
    {"RC4", kRc4KeyRow, CKM_RC4, 16, 0},
};

// A chain or stream continues across the parts of an operation, and decrypting in place gives the data back.
TEST(SoftSecretKey, AgreesWithOpenSslOverRandomDataInParts) {
    for (const OpenSslCipherRow& row : kOpenSsl) {
        SCOPED_TRACE(row.name);
        const Bytes value = Pattern(row.keySize, 11), iv = Pattern(row.ivSize, 12), data = Pattern(480, 13);
        const auto key = MakeSoftKey(row.row, value);
        const CK_MECHANISM mechanism = Mechanism(row.mechanism, iv);
        const auto encryption = Begin(*key, mechanism);
        Bytes ciphertext(data.size());
        // Parts of 16, 32, 48, ... bytes.
        for (uint32_t at = 0, part = 16; at < data.size(); at += part, part += 16) {
            // Trims the last part. The first seven parts add up to 448 bytes, and the eighth would
            // be 128 but only 32 remain. Every part stays a multiple of 16, so it is whole blocks
            // for AES and DES alike.
            part = std::min(part, static_cast<uint32_t>(data.size()) - at);
            ASSERT_EQ(encryption->Encrypt(data.data() + at, ciphertext.data() + at, part), CKR_OK);
        }
        EXPECT_EQ(ToHex(ciphertext), ToHex(OpenSslCipher(row.name, value, iv, data, true)));

        const auto decryption = Begin(*key, mechanism);
        Bytes inPlace = ciphertext;
        // With input and output in the same buffer, CBC has to keep each ciphertext block before
        // overwriting it, since the next block is chained to it. The second call begins at byte
        // 240 and needs the last ciphertext block of the first call, which the buffer no longer
        // holds.
        ASSERT_EQ(decryption->Decrypt(inPlace.data(), inPlace.data(), 240), CKR_OK);
        ASSERT_EQ(decryption->Decrypt(inPlace.data() + 240, inPlace.data() + 240, 240), CKR_OK);
        EXPECT_EQ(ToHex(inPlace), ToHex(data));
    }
}

// One key, two sessions at once: neither operation moves the other's stream, schedule or chain.
TEST(SoftSecretKey, TwoOperationsOnOneKeyKeepTheirOwnState) {
    const auto rc4 = MakeKey<CRC4KeyObj>(FromHex("0102030405"), 1u);
    const CK_MECHANISM stream = Mechanism(CKM_RC4);
    const auto first = Begin(*rc4, stream), second = Begin(*rc4, stream);
    const Bytes zeros(8);
    // Encrypting zeros yields the bare key stream. `first` gives bytes 1 to 5, and later 6 to 8.
    // If the two shared a position, `b` would be 3DC027CCC3 instead of B2396305F0.
    const Bytes a = Cipher(*first, true, ByteView(zeros).first(5));
    const Bytes b = Cipher(*second, true, ByteView(zeros).first(5));
    const Bytes c = Cipher(*first, true, ByteView(zeros).first(3));
    EXPECT_EQ(ToHex(Join(a, c)), "B2396305F03DC027");
    EXPECT_EQ(ToHex(b), "B2396305F0");

    // RFC 2268: one 16-byte key with 64 and with 128 effective bits.
    const auto rc2 = MakeKey<CRC2KeyObj>(FromHex("88BCA90E90875A7F0F79C384627BAFB2"), 1u);
    const Bytes bits64 = FromHex("40000000"), bits128 = FromHex("80000000");
    // The RC2 key schedule depends on the effective bits as well as on the key, so one schedule
    // kept in the key object would be replaced when `wide` begins. Running `narrow` before and
    // after `wide` shows that its schedule stays; in ECB an equal block must give an equal result.
    const auto narrow = Begin(*rc2, Mechanism(CKM_RC2_ECB, bits64));
    const auto wide = Begin(*rc2, Mechanism(CKM_RC2_ECB, bits128));
    EXPECT_EQ(ToHex(Cipher(*narrow, true, Bytes(8))), "1A807D272BBE5DB1");
    EXPECT_EQ(ToHex(Cipher(*wide, true, Bytes(8))), "2269552AB0F85CA6");
    EXPECT_EQ(ToHex(Cipher(*narrow, true, Bytes(8))), "1A807D272BBE5DB1");

    // Two CBC chains from two IVs, interleaved, each as if alone.
    const auto aes = MakeKey<CAESKeyObj>(Pattern(16), 1u);
    const Bytes iv1 = Pattern(16, 2), iv2 = Pattern(16, 3), data = Pattern(64, 4);
    const auto alone = Cipher(*Begin(*aes, Mechanism(CKM_AES_CBC, iv1)), true, data);
    const auto one = Begin(*aes, Mechanism(CKM_AES_CBC, iv1)), other = Begin(*aes, Mechanism(CKM_AES_CBC, iv2));
    const Bytes head = Cipher(*one, true, ByteView(data).first(32));
    // Only the effect on state matters here, so the output is dropped. If the chain belonged to
    // the key, the second half of `one` would be chained to the last block of `other` and differ
    // from `alone`.
    Cipher(*other, true, data);
    EXPECT_EQ(ToHex(Join(head, Cipher(*one, true, ByteView(data).last(32)))), ToHex(alone));
}

// A key and mechanism that must not work together, with the exact code that both PrepareKey and
// NewCipher have to return.
struct Refusal {
    const char* what;
    const SoftSecretKeyRow& row;
    size_t keySize;
    CK_MECHANISM_TYPE mechanism;
    const char* parameter;
    CK_RV expected;
};

// The codes differ by family: a missing or wrongly sized IV is CKR_MECHANISM_PARAM_INVALID for DES
// and triple DES but CKR_MECHANISM_INVALID for AES. The RC2 numbers are little-endian, so
// "01040000" is 0x0401, or 1025, one above the largest count of 1024.
const Refusal kRefusals[] = {
    {"DES key of 7 bytes", kDesKeyRow, 7, CKM_DES_ECB, "", CKR_KEY_SIZE_RANGE},
    {"DES key of 16 bytes", kDesKeyRow, 16, CKM_DES_ECB, "", CKR_KEY_SIZE_RANGE},
    {"DES CBC without IV", kDesKeyRow, 8, CKM_DES_CBC, "", CKR_MECHANISM_PARAM_INVALID},
    {"DES CBC with a 4-byte IV", kDesKeyRow, 8, CKM_DES_CBC_PAD, "01020304", CKR_MECHANISM_PARAM_INVALID},
    {"3DES key of 16 bytes", kDes3KeyRow, 16, CKM_DES3_ECB, "", CKR_KEY_SIZE_RANGE},
    {"3DES CBC with a 7-byte IV", kDes3KeyRow, 24, CKM_DES3_CBC, "01020304050607", CKR_MECHANISM_PARAM_INVALID},
    {"AES key of 20 bytes", kAesKeyRow, 20, CKM_AES_ECB, "", CKR_KEY_SIZE_RANGE},
    {"AES CBC with an 8-byte IV", kAesKeyRow, 16, CKM_AES_CBC, "0102030405060708", CKR_MECHANISM_INVALID},
    {"AES CBC without IV", kAesKeyRow, 16, CKM_AES_CBC_PAD, "", CKR_MECHANISM_INVALID},
    {"AES with a DES mechanism", kAesKeyRow, 16, CKM_DES_ECB, "", CKR_MECHANISM_INVALID},
    {"RC2 CBC with an 8-byte parameter", kRc2KeyRow, 16, CKM_RC2_CBC, "4000000001020304", CKR_MECHANISM_PARAM_INVALID},
    {"RC2 ECB with a 3-byte parameter", kRc2KeyRow, 16, CKM_RC2_ECB, "400000", CKR_MECHANISM_PARAM_INVALID},
    {"RC2 ECB without parameter", kRc2KeyRow, 16, CKM_RC2_ECB, "", CKR_MECHANISM_PARAM_INVALID},
    {"RC2 with 0 effective bits", kRc2KeyRow, 16, CKM_RC2_ECB, "00000000", CKR_MECHANISM_PARAM_INVALID},
    {"RC2 with 1025 effective bits", kRc2KeyRow, 16, CKM_RC2_ECB, "01040000", CKR_MECHANISM_PARAM_INVALID},
    {"RC2 key of 129 bytes", kRc2KeyRow, 129, CKM_RC2_ECB, "40000000", CKR_KEY_SIZE_RANGE},
    {"RC2 with an AES mechanism", kRc2KeyRow, 16, CKM_AES_ECB, "40000000", CKR_MECHANISM_INVALID},
    {"RC4 with an empty key", kRc4KeyRow, 0, CKM_RC4, "", CKR_KEY_SIZE_RANGE},
    {"RC4 key of 257 bytes", kRc4KeyRow, 257, CKM_RC4, "", CKR_KEY_SIZE_RANGE},
    {"generic secret with a mechanism", kGenericKeyRow, 20, CKM_SHA_1_HMAC, "", CKR_ARGUMENTS_BAD},
};

TEST(SoftSecretKey, PrepareKeyRefusesWrongKeySizesAndParameters) {
    for (const Refusal& row : kRefusals) {
        SCOPED_TRACE(row.what);
        // Creation accepts any length, even the empty RC4 value; the size is judged only when the
        // key is prepared or an operation is begun.
        const auto key = MakeSoftKey(row.row, Pattern(row.keySize));
        const Bytes parameter = FromHex(row.parameter);
        const CK_MECHANISM mechanism = Mechanism(row.mechanism, parameter);
        EXPECT_EQ(key->PrepareKey(&mechanism), row.expected);
        std::unique_ptr<CCipherOperation> operation;
        EXPECT_EQ(key->NewCipher(&mechanism, operation), row.expected);
        // A refused NewCipher must leave the pointer null, so that a caller has no half-made
        // operation to run.
        EXPECT_EQ(operation, nullptr);
    }
    // A null mechanism, and a key that has no value at all.
    EXPECT_EQ(MakeKey<CDESKeyObj>(Pattern(8), 1u)->PrepareKey(nullptr), CKR_ARGUMENTS_BAD);
    // The generic secret is the reverse of the ciphers: it is ready without a mechanism and
    // refuses one, as the last table row shows.
    EXPECT_EQ(MakeKey<CGenericSKObj>(Pattern(20), 1u)->PrepareKey(nullptr), CKR_OK);
    const CK_MECHANISM ecb = Mechanism(CKM_AES_ECB);
    // Built directly, without defaults or a value. A missing CKA_VALUE gives
    // CKR_TEMPLATE_INCOMPLETE, whereas one that is present but empty gives CKR_KEY_SIZE_RANGE.
    EXPECT_EQ(CAESKeyObj(1).PrepareKey(&ecb), CKR_TEMPLATE_INCOMPLETE);
    EXPECT_EQ(CGenericSKObj(1).PrepareKey(nullptr), CKR_TEMPLATE_INCOMPLETE);
}

// For OFB the refusal comes late: NewCipher returns CKR_OK and only Encrypt reports
// CKR_MECHANISM_INVALID. Callers cannot take a successful start as proof that the mode runs.
TEST(SoftSecretKey, FeedbackModesAreAcceptedButNotRunAndPartBlocksAreRefused) {
    const auto des = MakeKey<CDESKeyObj>(Pattern(8), 1u);
    const Bytes iv = Pattern(8);
    const auto ofb = Begin(*des, Mechanism(CKM_DES_OFB64, iv));
    Bytes out(8, 0xEE);
    EXPECT_EQ(ofb->Encrypt(Pattern(8).data(), out.data(), 8), CKR_MECHANISM_INVALID);
    const auto ecb = Begin(*des, Mechanism(CKM_DES_ECB));
    // Twelve bytes are one and a half DES blocks, while `out` holds only one. The length has to be
    // checked before the first block is written, and the untouched 0xEE bytes prove that for both
    // refused calls.
    EXPECT_EQ(ecb->Encrypt(Pattern(12).data(), out.data(), 12), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(ToHex(out), "EEEEEEEEEEEEEEEE");
}

// `size` is expected on refusal too, where it has to remain 0.
struct BlockSizeRow {
    const SoftSecretKeyRow& row;
    CK_MECHANISM_TYPE mechanism;
    CK_RV result;
    uint32_t size;
};

TEST(SoftSecretKey, GivesTheBlockSizeOfItsMechanisms) {
    const BlockSizeRow rows[] = {
        {kDesKeyRow, CKM_DES_CBC_PAD, CKR_OK, 8},
        {kDesKeyRow, CKM_DES_CFB8, CKR_OK, 1},
        {kDesKeyRow, CKM_DES_MAC, CKR_MECHANISM_INVALID, 0},
        {kDes3KeyRow, CKM_DES3_CBC, CKR_OK, 8},
        {kAesKeyRow, CKM_AES_CBC, CKR_OK, 16},
        {kRc2KeyRow, CKM_RC2_CBC, CKR_OK, 8},
        {kRc4KeyRow, CKM_RC4, CKR_OK, 1},
        {kGenericKeyRow, CKM_RC4, CKR_GENERAL_ERROR, 0},
    };
    for (const BlockSizeRow& row : rows) {
        // The key has neither defaults nor a value, and the CBC mechanisms carry no IV: the block
        // size follows from family and mechanism alone.
        CSoftSecretKeyObj key(1, row.row);
        const CK_MECHANISM mechanism = Mechanism(row.mechanism);
        uint32_t size = 0;
        EXPECT_EQ(key.GetBlockSize(&mechanism, &size), row.result) << row.mechanism;
        EXPECT_EQ(size, row.size) << row.mechanism;
    }
}

TEST(SoftSecretKey, DefaultsGiveClassKeyTypeAndUsage) {
    const auto aes = MakeKey<CAESKeyObj>(Pattern(16), 1u);
    EXPECT_EQ(aes->GetUlong(CKA_CLASS), CKO_SECRET_KEY);
    EXPECT_EQ(aes->GetUlong(CKA_KEY_TYPE), CKK_AES);
    EXPECT_EQ(aes->GetFlag(CKA_ENCRYPT), true);
    EXPECT_EQ(aes->GetObjName(), L"Obj_base");
    // The totals include attributes without a value, so adding or removing a default for secret
    // keys changes this number and the 24 below.
    EXPECT_EQ(aes->Attrs().size(), 23u);
    EXPECT_NE(aes->GetAttr(CKA_CHECK_VALUE), nullptr); // the optional attributes of every secret key

    const auto generic = MakeKey<CGenericSKObj>(Pattern(20), 1u);
    EXPECT_EQ(generic->Attrs().size(), 24u);
    EXPECT_EQ(generic->GetFlag(CKA_DERIVE), true);
    EXPECT_EQ(generic->GetFlag(CKA_ENCRYPT), false);
    EXPECT_EQ(generic->GetObjName(), L"General Secret Object");
    EXPECT_EQ(CRC4KeyObj(1).GetObjName(), L"RC4 Object");
}

} // namespace
} // namespace useal
