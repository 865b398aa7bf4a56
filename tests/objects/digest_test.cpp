/*
 * Checks the digest objects against published vectors and against OpenSSL, then the SM3 variant
 * that hashes a signer's Z ahead of the message. DigestOf drives the Init, Update, Final sequence
 * for most tests, while the piecewise test makes these calls itself to cover restarts and block
 * boundaries. For SM3 with an identity, PublicKeyBlob lays out the key that CSM3Obj reads, and
 * OpenSslAcceptsDigest lets OpenSSL judge the result by verifying a signature over it. ComputeZ is
 * also compared with a Z assembled by hand.
 */
#include "objects/obj_digest.h"

#include "support/hex.h"
#include "support/openssl_sm2.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

namespace useal {
namespace {

using test::FromHex;
using test::Pattern;
using test::ToHex;

// Final takes no length, so the buffer must be sized from GetDigestSize beforehand. Because Init
// comes first on each call, one object can be passed here repeatedly, which the HMAC test relies
// on.
Bytes DigestOf(CDigestObj& digest, ByteView data) {
    Bytes out(digest.GetDigestSize());
    EXPECT_EQ(digest.Init(), CKR_OK);
    EXPECT_EQ(digest.Update(data.data(), static_cast<uint32_t>(data.size())), CKR_OK);
    EXPECT_EQ(digest.Final(out.data()), CKR_OK);
    return out;
}

// The digest is upper-case hex because it is compared as text with the output of ToHex. The order
// of the rows in kPublished matters too: the identity test takes row 10, SM3 of "abc", by its
// index.
struct PublishedDigest {
    CK_MECHANISM_TYPE mechanism;
    const char* message;
    const char* digest;
};

// RFC 1319, RFC 1321, FIPS 180-4's examples and GM/T 0004's two examples.
constexpr PublishedDigest kPublished[] = {
    {CKM_MD2, "", "8350E5A3E24C153DF2275C9F80692773"},
    {CKM_MD2, "message digest", "AB4F496BFB2A530B219FF33031FE06B0"},
    {CKM_MD5, "abc", "900150983CD24FB0D6963F7D28E17F72"},
    {CKM_MD5, "message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
    {CKM_SHA_1, "abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
    {CKM_SHA_1, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
    {CKM_SHA224, "abc", "23097D223405D8228642A477BDA255B32AADBCE4BDA0B3F7E36C9DA7"},
    {CKM_SHA256, "abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
    {CKM_SHA384, "abc",
     "CB00753F45A35E8BB5A03D699AC65007272C32AB0EDED1631A8B605A43FF5BED8086072BA1E7CC2358BAECA134C825A7"},
    {CKM_SHA512, "abc",
     "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A2192992A274FC1A836BA3C23A3FEEBBD"
     "454D4423643CE80E2A9AC94FA54CA49F"},
    {CKM_SM3, "abc", "66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0"},
    {CKM_SM3, "abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd",
     "DEBE9FF92275B8A138604889C18E5A4D6FDB70E5387E5765293DCBA39C0C5732"},
};

TEST(Digest, GivesThePublishedDigestsAndTheirSizes) {
    for (const PublishedDigest& row : kPublished) {
        SCOPED_TRACE(row.message);
        const std::unique_ptr<CDigestObj> digest = NewDigestObj(row.mechanism);
        ASSERT_NE(digest, nullptr);
        const Bytes expected = FromHex(row.digest);
        EXPECT_EQ(digest->GetDigestSize(), expected.size());
        EXPECT_EQ(ToHex(DigestOf(*digest, TextBytes(row.message))), row.digest);
    }
    // An HMAC mechanism needs a key, which this factory has no parameter for, so it answers with
    // null.
    EXPECT_EQ(NewDigestObj(CKM_SHA256_HMAC), nullptr);
}

// The digest row is held by reference, so it must outlive the table; the rows named in kHmacs are
// namespace-level objects.
struct PublishedHmac {
    const char* source;
    const MbedDigestRow& row;
    const char* key;
    const char* message;
    const char* mac;
};

const PublishedHmac kHmacs[] = {
    {"RFC 2202 MD5 1", kMd5Row, "0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B", "Hi There", "9294727A3638BB1C13F48EF8158BFC9D"},
    {"RFC 2202 MD5 2", kMd5Row, "4A656665", "what do ya want for nothing?", "750C783E6AB0B503EAA86E310A5DB738"},
    {"RFC 2202 SHA-1 1", kSha1Row, "0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B", "Hi There",
     "B617318655057264E28BC0B6FB378C8EF146BE00"},
    {"RFC 4231 SHA-224 1", kSha224Row, "0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B", "Hi There",
     "896FB1128ABBDF196832107CD49DF33F47B4B1169912BA4F53684B22"},
    {"RFC 4231 SHA-256 2", kSha256Row, "4A656665", "what do ya want for nothing?",
     "5BDCC146BF60754E6A042426089575C75A003F089D2739839DEC58B964EC3843"},
    {"RFC 4231 SHA-384 1", kSha384Row, "0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B", "Hi There",
     "AFD03944D84895626B0825F4AB46907F15F9DADBE4101EC682AA034C7CEBC59CFAEA9EA9076EDE7F4AF152E8B2FA9CB6"},
    {"RFC 4231 SHA-512 1", kSha512Row, "0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B0B", "Hi There",
     "87AA7CDEA5EF619D4FF0B4241A1D6CB02379F4E2CE4EC2787AD0B30545E17CDEDAA833B7D6B8A702038B274EAEA3F4E4"
     "BE9D914EEB61F1702E696C203A126854"},
};

TEST(Digest, GivesThePublishedHmacs) {
    for (const PublishedHmac& row : kHmacs) {
        SCOPED_TRACE(row.source);
        // Giving the digest object a key turns it into an HMAC whose output has the size of the
        // underlying digest.
        CMbedDigestObj hmac(row.row, FromHex(row.key));
        EXPECT_EQ(ToHex(DigestOf(hmac, TextBytes(row.message))), row.mac);
        // Init starts again under the same key.
        EXPECT_EQ(ToHex(DigestOf(hmac, TextBytes(row.message))), row.mac);
    }
    // RFC 4231 case 6: a key longer than the block is hashed first.
    CMbedDigestObj longKey(kSha256Row, Bytes(131, 0xAA));
    // SHA-256 works in 64-byte blocks, so the 131-byte key is replaced by its 32-byte digest
    // before it is padded to a block.
    EXPECT_EQ(ToHex(DigestOf(longKey, TextBytes("Test Using Larger Than Block-Size Key - Hash Key First"))),
              "60E431591EE0B67F0D8A26AACBF5B77F8E0BC6213728C5140546040F0EE37F54");
}

// Holds the getter rather than its result, because EVP_sha256() and the like are run-time calls
// and could not stand in a constexpr table.
struct OpenSslDigest {
    CK_MECHANISM_TYPE mechanism;
    const EVP_MD* (*md)();
};

// OpenSSL carries no MD2; the published vectors cover it.
constexpr OpenSslDigest kOpenSsl[] = {
    {CKM_MD5, EVP_md5},       {CKM_SHA_1, EVP_sha1},    {CKM_SHA224, EVP_sha224}, {CKM_SHA256, EVP_sha256},
    {CKM_SHA384, EVP_sha384}, {CKM_SHA512, EVP_sha512}, {CKM_SM3, EVP_sm3},
};

// The piece lengths follow piece * 3 % 200: 1, 3, 9, 27, 81, 43, 129 and so on, some shorter and
// some longer than a block. A length never becomes 0, since 3 shares no factor with 200, so the
// loop always advances. The last piece is cut to what is left: after 961 bytes the next length
// would be 123, and 39 are fed.
TEST(Digest, AgreesWithOpenSslOverDataFedInPiecesAndRestarts) {
    const Bytes data = Pattern(1000, 7);
    for (const OpenSslDigest& row : kOpenSsl) {
        SCOPED_TRACE(row.mechanism);
        // EVP_Digest reports the real length in size, so the buffer starts at OpenSSL's maximum
        // and is then cut down; otherwise its unused tail would enter the comparison.
        Bytes expected(EVP_MAX_MD_SIZE);
        unsigned int size = 0;
        ASSERT_EQ(EVP_Digest(data.data(), data.size(), expected.data(), &size, row.md(), nullptr), 1);
        expected.resize(size);

        const std::unique_ptr<CDigestObj> digest = NewDigestObj(row.mechanism);
        ASSERT_EQ(digest->Init(), CKR_OK);
        digest->Update(Pattern(77, 3).data(), 77); // discarded by the next Init
        ASSERT_EQ(digest->Init(), CKR_OK);
        // Pieces across block boundaries, and an empty one.
        for (size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 3 % 200)
            ASSERT_EQ(digest->Update(data.data() + at, static_cast<uint32_t>(std::min(piece, data.size() - at))),
                      CKR_OK);
        // A null pointer is accepted with length 0; with a length above 0 it is refused, as the
        // SHA-256 object shows in the next test.
        ASSERT_EQ(digest->Update(nullptr, 0), CKR_OK);
        Bytes out(digest->GetDigestSize());
        ASSERT_EQ(digest->Final(out.data()), CKR_OK);
        EXPECT_EQ(ToHex(out), ToHex(expected));
    }
}

// Final is called here on fresh objects, without Init, so the result depends on the null pointer
// alone. Callers cannot rely on one rule for all digests: the same call succeeds for SHA-1 and
// SHA-2 and fails for MD2, MD5 and SM3.
TEST(Digest, NullOutputIsDroppedByTheShaFamilyAndRefusedByTheOthers) {
    for (CK_MECHANISM_TYPE mechanism : {CKM_SHA_1, CKM_SHA224, CKM_SHA256, CKM_SHA384, CKM_SHA512})
        EXPECT_EQ(NewDigestObj(mechanism)->Final(nullptr), CKR_OK) << mechanism;
    for (CK_MECHANISM_TYPE mechanism : {CKM_MD2, CKM_MD5, CKM_SM3})
        EXPECT_EQ(NewDigestObj(mechanism)->Final(nullptr), CKR_ARGUMENTS_BAD) << mechanism;
    CSHA256Obj sha;
    ASSERT_EQ(sha.Init(), CKR_OK);
    EXPECT_EQ(sha.Update(nullptr, 3), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(sha.GetDescription(), L"SHA-256 Object");
    EXPECT_EQ(CMD2Obj().GetDescription(), L"MD2 Object");
}

// The blob of GM/T 0016: bit length 256, X and Y right-aligned in 64-byte fields.
Bytes PublicKeyBlob(ByteView xy) {
    // The blob starts zeroed, which supplies the 32 bytes of padding to the left of each 32-byte
    // coordinate and the upper bytes of the bit length.
    Bytes blob(kEccPublicKeyBlobSize);
    blob[0] = 0x00;
    blob[1] = 0x01; // 256, little-endian
    std::ranges::copy(xy.first(32), blob.begin() + kEccBlobXOffset);
    std::ranges::copy(xy.last(32), blob.begin() + kEccBlobYOffset);
    return blob;
}

// OPENSSL_free is a macro and cannot be a template argument, so Owned needs this function as its
// deleter.
void FreeOpenSsl(unsigned char* memory) {
    OPENSSL_free(memory);
}

// OpenSSL's SM2 verification with an identity computes Z itself: a signature over our SM3(Z || M) must pass it.
bool OpenSslAcceptsDigest(const test::OpenSslSm2Key& key, ByteView id, ByteView message, ByteView e) {
    // The signature is made over e as it stands, so verification succeeds only if e equals the
    // digest that OpenSSL derives from the identity, the key and the message.
    const Bytes rs = test::OpenSslSm2Sign(key, e);
    Owned<ECDSA_SIG, ECDSA_SIG_free> sig(ECDSA_SIG_new());
    // ECDSA_SIG_set0 takes over both numbers, and they are freed with sig; freeing them here as
    // well would be a double free.
    ECDSA_SIG_set0(sig.get(), BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
    // A null pointer makes i2d_ECDSA_SIG allocate the DER buffer itself, which ownedDer then
    // releases.
    unsigned char* der = nullptr;
    const int derLength = i2d_ECDSA_SIG(sig.get(), &der);
    const Owned<unsigned char, FreeOpenSsl> ownedDer(der);

    Owned<EVP_MD_CTX, EVP_MD_CTX_free> md(EVP_MD_CTX_new());
    Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> pctx(EVP_PKEY_CTX_new(key.key.get(), nullptr));
    // The identity has to be in place before verification starts, because Z is hashed ahead of the
    // message. Attaching pctx to md does not hand it over, so both keep their own owner.
    EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), id.size());
    EVP_MD_CTX_set_pkey_ctx(md.get(), pctx.get());
    return EVP_DigestVerifyInit(md.get(), nullptr, EVP_sm3(), nullptr, key.key.get()) == 1 &&
           EVP_DigestVerify(md.get(), der, static_cast<size_t>(derLength), message.data(), message.size()) == 1;
}

TEST(Sm3WithIdentity, HashesTheSignersZAsOpenSslDoesUpTo32Bytes) {
    const test::OpenSslSm2Key key = test::GenerateSm2Key();
    const Bytes blob = PublicKeyBlob(key.publicKey);
    const Bytes message = ToBytes(TextBytes("message digest"));
    for (size_t idLength : {16, 1, 32}) {
        SCOPED_TRACE(idLength);
        const Bytes id = Pattern(idLength, 5);
        std::unique_ptr<CSM3Obj> digest;
        ASSERT_EQ(CSM3Obj::Create(blob, id.data(), static_cast<uint32_t>(id.size()), digest), CKR_OK);
        const Bytes e = DigestOf(*digest, message);
        EXPECT_TRUE(OpenSslAcceptsDigest(key, id, message, e));
        // The counter-check: a plain SM3 digest without Z must fail, which shows that the
        // acceptance above depends on the identity.
        EXPECT_FALSE(OpenSslAcceptsDigest(key, id, message, DigestOf(*std::make_unique<CSM3Obj>(), message)));
    }
}

// Each refused call is wrong in one respect: an identity of 33 bytes, one above the limit, a blob
// of 131 bytes, or a null identity with a length of 16. The output pointer stays null after all
// three.
TEST(Sm3WithIdentity, RefusesAnIdentityAbove32BytesAndAShortBlob) {
    const Bytes blob = PublicKeyBlob(Pattern(64));
    const Bytes id = Pattern(33);
    std::unique_ptr<CSM3Obj> digest;
    EXPECT_EQ(CSM3Obj::Create(blob, id.data(), 33, digest), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(CSM3Obj::Create(ByteView(blob).first(131), id.data(), 16, digest), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(CSM3Obj::Create(blob, nullptr, 16, digest), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(digest, nullptr);

    uint32_t length = 32;
    Bytes z(32);
    EXPECT_EQ(CSM3Obj::ComputeZ(blob.data(), id.data(), 33, z.data(), &length), CKR_ARGUMENTS_BAD);
    // A refused call leaves the output buffer untouched.
    EXPECT_TRUE(IsAllZero(z));

    // An empty identity means no Z: plain SM3.
    ASSERT_EQ(CSM3Obj::Create(blob, nullptr, 0, digest), CKR_OK);
    EXPECT_EQ(ToHex(DigestOf(*digest, TextBytes("abc"))), kPublished[10].digest);
}

// The length is both input and output. With a null buffer it receives the size needed, 32; with a
// buffer it states the capacity going in and the bytes written coming out.
TEST(Sm3WithIdentity, ComputeZAnswersSizeQueriesAndShortBuffers) {
    const Bytes blob = PublicKeyBlob(Pattern(64));
    const Bytes id = ToBytes(TextBytes("1234567812345678"));
    uint32_t length = 0;
    EXPECT_EQ(CSM3Obj::ComputeZ(blob.data(), id.data(), 16, nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 32u);

    Bytes z(32);
    length = 20;
    EXPECT_EQ(CSM3Obj::ComputeZ(blob.data(), id.data(), 16, z.data(), &length), CKR_BUFFER_TOO_SMALL);
    // Unlike the size query, a short buffer does not report the size needed: the length stays 20
    // and nothing is written.
    EXPECT_EQ(length, 20u);
    EXPECT_TRUE(IsAllZero(z));

    // Z by hand from OpenSSL's SM3: ENTL 0x0080, the identity, a, b, xG, yG, X, Y.
    const Bytes input = Join(FromHex("0080"), id,
                             FromHex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC"
                                     "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93"
                                     "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7"
                                     "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0"),
                             Pattern(64));
    // ENTL counts bits, so the 16-byte identity gives 16 * 8 = 128 = 0x0080. X and Y enter as the
    // bare 64 bytes of Pattern(64), without the padding they have in the blob.
    Bytes expected(32);
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(input.data(), input.size(), expected.data(), &size, EVP_sm3(), nullptr), 1);
    // A stated capacity above 32 is accepted and comes back as the 32 bytes written.
    length = 40;
    EXPECT_EQ(CSM3Obj::ComputeZ(blob.data(), id.data(), 16, z.data(), &length), CKR_OK);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(ToHex(z), ToHex(expected));
}

} // namespace
} // namespace useal
