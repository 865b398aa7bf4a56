#include "objects/obj_dh_key.h"

#include "crypto/random.h"

namespace useal {
namespace {

// The room that a shared secret may take: primes up to 8192 bits.
constexpr size_t kMaxSecretSize = 1024;
// The size of the random private value asked of Mbed TLS; it keeps X below P for smaller primes itself.
constexpr int kPrivateValueSize = 256;

template <bool Public>
constexpr DefaultAttr kDefaults[] = {
    UlongAttr(CKA_CLASS, Public ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY),
    FlagAttr(CKA_TOKEN, false),
    FlagAttr(CKA_PRIVATE, true),
    FlagAttr(CKA_MODIFIABLE, true),
    EmptyAttr(CKA_LABEL),
    UlongAttr(CKA_KEY_TYPE, CKK_DH),
    FlagAttr(CKA_DERIVE, true),
    EmptyAttr(CKA_ID),
    EmptyAttr(CKA_START_DATE),
    EmptyAttr(CKA_END_DATE),
    FlagAttr(CKA_LOCAL, false),
    EmptyAttr(CKA_SUBJECT),
    FlagAttr(CKA_SENSITIVE, false),
    FlagAttr(CKA_DECRYPT, true),
    FlagAttr(CKA_SIGN, true),
    FlagAttr(CKA_SIGN_RECOVER, true),
    FlagAttr(CKA_UNWRAP, false),
    FlagAttr(CKA_EXTRACTABLE, true),
    FlagAttr(CKA_ALWAYS_SENSITIVE, true),
    FlagAttr(CKA_NEVER_EXTRACTABLE, true),
    EmptyAttr(CKA_PRIME),
    EmptyAttr(CKA_BASE),
    EmptyAttr(CKA_VALUE),
    EmptyAttr(CKA_VALUE_BITS),
};

template <class Out>
bool Export(const mbedtls_mpi& number, Out& out) {
    out.resize(mbedtls_mpi_size(&number));
    return mbedtls_mpi_write_binary(&number, out.data(), out.size()) == 0;
}

bool Import(mbedtls_mpi& number, const CP11ObjAttr* attr) {
    return attr && !attr->IsEmpty() && mbedtls_mpi_read_binary(&number, attr->Value(), attr->Length()) == 0;
}

} // namespace

CDHObject::CDHObject(uint32_t slotId, bool isPublic) : CP11AsymKeyObj(slotId, kNoKeyIndex), m_public(isPublic) {
    SetObjName(L"DH Private Key Object");
}

CK_RV CDHObject::SetDefaultAttrs() {
    return m_public ? AddDefaults(kDefaults<true>) : AddDefaults(kDefaults<false>);
}

bool CDHObject::GenerateKeyPair(const uint8_t* base, uint32_t baseLength, const uint8_t* prime, uint32_t primeLength) {
    mbedtls_dhm_free(m_dhm.get());
    mbedtls_dhm_init(m_dhm.get());
    if (!base || !prime || mbedtls_mpi_read_binary(&m_dhm->P, prime, primeLength) != 0 ||
        mbedtls_mpi_read_binary(&m_dhm->G, base, baseLength) != 0)
        return false;
    m_dhm->len = mbedtls_mpi_size(&m_dhm->P);
    if (m_dhm->len == 0)
        return false;
    Bytes publicValue(m_dhm->len);
    return mbedtls_dhm_make_public(m_dhm.get(), kPrivateValueSize, publicValue.data(), publicValue.size(),
                                   MbedTlsRandom, nullptr) == 0;
}

bool CDHObject::GetPrime(Bytes& out) const {
    return Export(m_dhm->P, out);
}

bool CDHObject::GetBase(Bytes& out) const {
    return Export(m_dhm->G, out);
}

bool CDHObject::GetPublicValue(Bytes& out) const {
    return Export(m_dhm->GX, out);
}

bool CDHObject::GetPrivateValue(SecureBytes& out) const {
    return Export(m_dhm->X, out);
}

bool CDHObject::LoadFromKey(uint32_t sessionHandle, uint32_t keyHandle, mbedtls_dhm_context& context) {
    const CP11ObjBase* key = FindSessionObject(sessionHandle, keyHandle);
    // Only a DH private key's value is a private value: any other would make a secret from public numbers.
    if (!key || key->GetUlong(CKA_CLASS) != CKO_PRIVATE_KEY || key->GetUlong(CKA_KEY_TYPE) != CKK_DH)
        return false;
    if (!Import(context.P, key->GetAttr(CKA_PRIME)) || !Import(context.G, key->GetAttr(CKA_BASE)) ||
        !Import(context.X, key->GetAttr(CKA_VALUE)))
        return false;
    context.len = mbedtls_mpi_size(&context.P);
    return true;
}

bool CDHObject::Derive(uint32_t sessionHandle, const uint8_t* peerValue, uint32_t peerLength, uint32_t baseKeyHandle,
                       SecureBytes& secret) {
    secret.clear();
    DhmContext dhm;
    if (!peerValue || !LoadFromKey(sessionHandle, baseKeyHandle, *dhm.get()) || dhm->len > kMaxSecretSize)
        return false;
    SecureBytes out(kMaxSecretSize);
    size_t length = 0;
    if (mbedtls_dhm_read_public(dhm.get(), peerValue, peerLength) != 0 ||
        mbedtls_dhm_calc_secret(dhm.get(), out.data(), out.size(), &length, MbedTlsRandom, nullptr) != 0)
        return false;
    out.resize(length);
    secret = std::move(out);
    return true;
}

} // namespace useal
