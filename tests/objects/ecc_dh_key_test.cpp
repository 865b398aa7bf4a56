// EC keys against OpenSSL's ECDSA on P-256, the refusal of an EC private value that the token cannot take, and
// Diffie-Hellman secrets against OpenSSL's.
#include "keys_in_slot.h"
#include "objects/obj_dh_key.h"
#include "objects/obj_ecc_key.h"
#include "objects/obj_rsa_key.h"
#include "objects/stored_record.h"
#include "support/debug_output.h"
#include "support/hex.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/dh.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <array>
#include <vector>

namespace useal::test {
namespace {

constexpr uint8_t kTrue[] = {CK_TRUE};
constexpr uint8_t kKeyIndex3[] = {3};

// A P-256 key pair of OpenSSL's and its point as CKA_EC_POINT holds it: 04 41 04 X Y.
struct OpenSslEcKey {
    OpenSslEcKey() : key(EC_KEY_new_by_curve_name(NID_X9_62_prime256v1)) {
        EXPECT_EQ(EC_KEY_generate_key(key.get()), 1);
        point = FromHex("0441");
        Bytes encoded(65);
        EXPECT_EQ(EC_POINT_point2oct(EC_KEY_get0_group(key.get()), EC_KEY_get0_public_key(key.get()),
                                     POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(), nullptr),
                  65u);
        Append(point, encoded);
    }

    // r || s of 32 bytes each.
    Bytes Sign(ByteView digest) const {
        Owned<ECDSA_SIG, ECDSA_SIG_free> sig(ECDSA_do_sign(digest.data(), static_cast<int>(digest.size()), key.get()));
        Bytes rs(64);
        EXPECT_EQ(BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), rs.data(), 32), 32);
        EXPECT_EQ(BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), rs.data() + 32, 32), 32);
        return rs;
    }

    Owned<EC_KEY, EC_KEY_free> key;
    Bytes point;
};

class EccKey : public KeysInSlot {
protected:
    std::unique_ptr<CP11Obj_ECCPubKey> PublicKey(ByteView point) {
        return Make<CP11Obj_ECCPubKey>({Entry(CKA_EC_PARAMS, kP256Params), Entry(CKA_EC_POINT, point)});
    }
};

TEST_F(EccKey, PublicKeyVerifiesOpenSslSignatures) {
    const OpenSslEcKey openssl;
    auto key = PublicKey(openssl.point);
    const Bytes digest = Pattern(20);
    Bytes signature = openssl.Sign(digest);
    EXPECT_EQ(key->Verify(digest.data(), 20, signature.data(), 64), CKR_OK);

    const Bytes otherDigest = Pattern(20, 2);
    EXPECT_EQ(key->Verify(otherDigest.data(), 20, signature.data(), 64), CKR_SIGNATURE_INVALID);
    signature[63] ^= 1;
    EXPECT_EQ(key->Verify(digest.data(), 20, signature.data(), 64), CKR_SIGNATURE_INVALID);

    struct Row {
        uint32_t digestLength;
        uint32_t signatureLength;
    };
    const Bytes big = Pattern(66);
    for (const Row row : {Row{32, 64}, Row{20, 65}, Row{20, 66}, Row{20, 63}})
        EXPECT_EQ(key->Verify(big.data(), row.digestLength, big.data(), row.signatureLength), CKR_ARGUMENTS_BAD)
            << row.digestLength << " " << row.signatureLength;
    EXPECT_EQ(key->Verify(nullptr, 20, signature.data(), 64), CKR_ARGUMENTS_BAD);
}

TEST_F(EccKey, PointAndCurveAreChecked) {
    const OpenSslEcKey openssl;
    uint32_t size = 0;
    EXPECT_EQ(PublicKey(openssl.point)->GetBlockSize(nullptr, &size), CKR_OK);
    EXPECT_EQ(size, 32u);
    const Bytes longParams = Join(ByteView(kP256Params), FromHex("00"));
    auto other = Make<CP11Obj_ECCPubKey>({Entry(CKA_EC_PARAMS, longParams), Entry(CKA_EC_POINT, openssl.point)});
    EXPECT_EQ(other->GetBlockSize(nullptr, &size), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(other->PrepareKey(nullptr), CKR_GENERAL_ERROR);

    // 04 X Y without the octet string around it.
    EXPECT_EQ(PublicKey(ByteView(openssl.point).subspan(2))->PrepareKey(nullptr), CKR_GENERAL_ERROR);
    Bytes offCurve = openssl.point;
    offCurve.back() ^= 1;
    auto refused = PublicKey(offCurve);
    EXPECT_EQ(refused->PrepareKey(nullptr), kEcPointRefused);

    // The refused key is not kept: the mended point is taken, and so is a changed one.
    ASSERT_EQ(refused->SetAttrValue(CKA_EC_POINT, openssl.point.data(), 67), CKR_OK);
    const Bytes digest = Pattern(20);
    EXPECT_EQ(refused->Verify(digest.data(), 20, openssl.Sign(digest).data(), 64), CKR_OK);
    const OpenSslEcKey second;
    ASSERT_EQ(refused->SetAttrValue(CKA_EC_POINT, second.point.data(), 67), CKR_OK);
    EXPECT_EQ(refused->Verify(digest.data(), 20, second.Sign(digest).data(), 64), CKR_OK);
    EXPECT_EQ(refused->Verify(digest.data(), 20, openssl.Sign(digest).data(), 64), CKR_SIGNATURE_INVALID);
}

// The token cannot take an EC private value, so a token key that brings one is refused rather than kept nowhere.
TEST_F(EccKey, TokenPrivateKeyWithItsValueIsRefused) {
    const Bytes value = Pattern(32);
    const CK_ATTRIBUTE params = Entry(CKA_EC_PARAMS, kP256Params);
    Make<CP11Obj_ECCPrvKey>({Entry(CKA_TOKEN, kTrue), params, Entry(CKA_VALUE, value)}, CKR_FUNCTION_NOT_SUPPORTED);

    // As generation makes it: on the token, without a value.
    auto generated = Make<CP11Obj_ECCPrvKey>({Entry(CKA_TOKEN, kTrue), params, Entry(CKA_REAL_KEY_INDEX, kKeyIndex3)});
    EXPECT_TRUE(generated->IsToken());
    EXPECT_EQ(generated->PrepareKey(nullptr), CKR_OK);
    EXPECT_EQ(generated->GetKeyIndex(), 3);

    // A session key keeps its value, out of the caller's sight and out of the dump.
    auto session = Make<CP11Obj_ECCPrvKey>({params, Entry(CKA_VALUE, value)});
    const AttrRead read = ReadAttr(*session, CKA_VALUE);
    EXPECT_EQ(read.rv, CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(read.length, CK_UNAVAILABLE_INFORMATION);
    const DebugOutput output;
    session->Dump();
    EXPECT_EQ(output.All().find(ToHex(value)), std::string::npos);

    // Public keys on the token are taken as before.
    const OpenSslEcKey openssl;
    Make<CP11Obj_ECCPubKey>({Entry(CKA_TOKEN, kTrue), params, Entry(CKA_EC_POINT, openssl.point)});

    // A loaded token key never stores a private value it was given.
    const Bytes record = FromHex("0500");
    auto loaded = Make<CP11Obj_ECCPrvKey>({params});
    ASSERT_EQ(loaded->LoadUpdateObject(false, record.data(), 2), CKR_OK);
    ASSERT_EQ(loaded->SetAttrValue(CKA_VALUE, value.data(), 32), CKR_OK);
    const uint8_t* stored = nullptr;
    uint32_t storedLength = 0;
    ASSERT_TRUE(loaded->Serialize(&stored, &storedLength));
    CK_ATTRIBUTE found{};
    EXPECT_TRUE(FindAttrInBlock(stored, storedLength, CKA_EC_PARAMS, &found));
    EXPECT_FALSE(FindAttrInBlock(stored, storedLength, CKA_VALUE, &found));

    // A key index that is there but empty is no index.
    auto noIndex = Make<CP11Obj_ECCPrvKey>({params, Entry(CKA_REAL_KEY_INDEX, ByteView{})});
    EXPECT_EQ(noIndex->PrepareKey(nullptr), CKR_TEMPLATE_INCONSISTENT);
}

// Each class's default template: how many attributes it declares, and the flags that decide who sees the key.
TEST(AsymKeyDefaults, EachClassDeclaresItsTemplate) {
    struct Row {
        std::unique_ptr<CP11ObjBase> key;
        size_t count;
        CK_OBJECT_CLASS keyClass;
        bool isPrivate;
        bool sensitive;
    };
    Row rows[] = {
        {std::make_unique<CP11Obj_RSAPrvKey>(1, kNoKeyIndex), 30, CKO_PRIVATE_KEY, true, true},
        {std::make_unique<CP11Obj_RSAPubKey>(1, kNoKeyIndex), 22, CKO_PUBLIC_KEY, false, false},
        {std::make_unique<CP11Obj_ECCPrvKey>(1, kNoKeyIndex), 24, CKO_PRIVATE_KEY, true, true},
        {std::make_unique<CP11Obj_ECCPubKey>(1, kNoKeyIndex), 19, CKO_PUBLIC_KEY, false, false},
        {std::make_unique<CDHObject>(1, true), 24, CKO_PUBLIC_KEY, true, false},
        {std::make_unique<CDHObject>(1, false), 24, CKO_PRIVATE_KEY, true, false},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.count);
        ASSERT_EQ(row.key->SetDefaultAttrs(), CKR_OK);
        EXPECT_EQ(row.key->Attrs().size(), row.count);
        EXPECT_EQ(row.key->GetUlong(CKA_CLASS), row.keyClass);
        EXPECT_EQ(row.key->IsPrivate(), row.isPrivate);
        EXPECT_FALSE(row.key->IsToken());
        EXPECT_EQ(row.key->GetFlag(CKA_SENSITIVE).value_or(false), row.sensitive);
        if (const CP11ObjAttr* index = row.key->GetAttr(CKA_REAL_KEY_INDEX)) {
            EXPECT_EQ(ToHex(index->Bytes()), "FF");
        }
    }
}

// RFC 2409's second Oakley group: a 1024-bit safe prime with generator 2.
constexpr char kOakley2[] =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7"
    "EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

// The tests' slot, which also finds its objects for one PKCS#11 session.
class SessionSlot final : public TestSlot {
public:
    static constexpr uint32_t kSession = 0x51;

    CP11ObjBase* GetSessionObject(uint32_t session, uint32_t handle) override {
        return session == kSession ? GetObject(handle) : nullptr;
    }
};

TEST(DhKey, SharedSecretEqualsOpenSsls) {
    SessionSlot slot;
    const Bytes prime = FromHex(kOakley2);
    const Bytes base = FromHex("02");

    CDHObject generator(kSlotId, true);
    ASSERT_TRUE(generator.GenerateKeyPair(base.data(), 1, prime.data(), static_cast<uint32_t>(prime.size())));
    Bytes ourPublic, gotPrime, gotBase;
    SecureBytes ourPrivate;
    ASSERT_TRUE(generator.GetPublicValue(ourPublic) && generator.GetPrivateValue(ourPrivate) &&
                generator.GetPrime(gotPrime) && generator.GetBase(gotBase));
    EXPECT_EQ(gotPrime, prime);
    EXPECT_EQ(gotBase, base);
    EXPECT_LE(ourPublic.size(), 128u);

    // Our private key as the slot keeps it, with the numbers as attributes; sensitive or not, it derives.
    auto key = std::make_unique<CDHObject>(kSlotId, false);
    ASSERT_EQ(key->SetDefaultAttrs(), CKR_OK);
    const std::vector<CK_ATTRIBUTE> entries{Entry(CKA_PRIME, prime), Entry(CKA_BASE, base),
                                            Entry(CKA_VALUE, ourPrivate), Entry(CKA_SENSITIVE, kTrue)};
    ASSERT_EQ(key->CreateModify(entries.data(), 4), CKR_OK);
    constexpr uint32_t handle = 7;
    slot.Add(handle, std::move(key));

    // OpenSSL's party over the same group.
    Owned<DH, DH_free> dh(DH_new());
    ASSERT_EQ(DH_set0_pqg(dh.get(), BN_bin2bn(prime.data(), 128, nullptr), nullptr, BN_bin2bn(base.data(), 1, nullptr)),
              1);
    ASSERT_EQ(DH_generate_key(dh.get()), 1);
    Bytes theirPublic(BN_num_bytes(DH_get0_pub_key(dh.get())));
    BN_bn2bin(DH_get0_pub_key(dh.get()), theirPublic.data());

    CDHObject derive(kSlotId, false);
    SecureBytes ours;
    ASSERT_TRUE(derive.Derive(SessionSlot::kSession, theirPublic.data(), static_cast<uint32_t>(theirPublic.size()),
                              handle, ours));
    Owned<BIGNUM, BN_free> ourPublicNumber(BN_bin2bn(ourPublic.data(), static_cast<int>(ourPublic.size()), nullptr));
    Bytes theirs(DH_size(dh.get()));
    const int length = DH_compute_key(theirs.data(), ourPublicNumber.get(), dh.get());
    ASSERT_GT(length, 0);
    theirs.resize(length);
    EXPECT_EQ(ToHex(ours), ToHex(WithoutLeadingZeros(theirs)));

    // An unknown key or session derives nothing.
    EXPECT_FALSE(derive.Derive(SessionSlot::kSession, theirPublic.data(), 128, handle + 2, ours));
    EXPECT_FALSE(derive.Derive(SessionSlot::kSession + 1, theirPublic.data(), 128, handle, ours));
    // Nor does a public key, whose value anyone knows.
    auto publicKey = std::make_unique<CDHObject>(kSlotId, true);
    ASSERT_EQ(publicKey->SetDefaultAttrs(), CKR_OK);
    ASSERT_EQ(publicKey->CreateModify(entries.data(), 3), CKR_OK);
    slot.Add(handle + 1, std::move(publicKey));
    EXPECT_FALSE(derive.Derive(SessionSlot::kSession, theirPublic.data(), 128, handle + 1, ours));
    // Nor does a peer value that pins the secret to a known one: 0, 1 and p-1, nor one not below p.
    Bytes primeMinusOne = prime;
    --primeMinusOne.back();
    for (const Bytes& peer : {FromHex("00"), FromHex("01"), primeMinusOne, prime}) {
        SCOPED_TRACE(ToHex(peer).substr(0, 8));
        EXPECT_FALSE(
            derive.Derive(SessionSlot::kSession, peer.data(), static_cast<uint32_t>(peer.size()), handle, ours));
    }
}

} // namespace
} // namespace useal::test
