#include "objects/rsa_soft_key.h"

#include "crypto/random.h"

namespace useal {
namespace {

using OwnedMpi = OwnedContext<mbedtls_mpi, mbedtls_mpi_init, mbedtls_mpi_free>;

} // namespace

mbedtls_mpi& CRsaSoftKey::_Number(RsaPart part) {
    return const_cast<mbedtls_mpi&>(std::as_const(*this)._Number(part));
}

const mbedtls_mpi& CRsaSoftKey::_Number(RsaPart part) const {
    switch (part) {
    case RsaPart::N:
        return m_context->N;
    case RsaPart::E:
        return m_context->E;
    case RsaPart::D:
        return m_context->D;
    case RsaPart::P:
        return m_context->P;
    case RsaPart::Q:
        return m_context->Q;
    case RsaPart::DP:
        return m_context->DP;
    case RsaPart::DQ:
        return m_context->DQ;
    case RsaPart::QP:
        break;
    }
    return m_context->QP;
}

void CRsaSoftKey::Clear() {
    mbedtls_rsa_free(m_context.get());
    _Init(m_context.get());
}

bool CRsaSoftKey::Set(RsaPart part, ByteView value) {
    if (mbedtls_mpi_read_binary(&_Number(part), value.data(), value.size()) != 0)
        return false;
    if (part == RsaPart::N)
        m_context->len = mbedtls_mpi_size(&m_context->N);
    return true;
}

SecureBytes CRsaSoftKey::Get(RsaPart part) const {
    const mbedtls_mpi& number = _Number(part);
    SecureBytes bytes(mbedtls_mpi_size(&number));
    if (mbedtls_mpi_write_binary(&number, bytes.data(), bytes.size()) != 0)
        bytes.clear();
    return bytes;
}

bool CRsaSoftKey::CompletePublic() {
    return HasModulus() && mbedtls_rsa_check_pubkey(m_context.get()) == 0;
}

bool CRsaSoftKey::CompletePrivate() {
    // The blinding values of an earlier key must not survive into this one.
    mbedtls_mpi_free(&m_context->Vi);
    mbedtls_mpi_free(&m_context->Vf);
    return HasModulus() && mbedtls_rsa_complete(m_context.get()) == 0;
}

bool CRsaSoftKey::CheckPrivate() const {
    return mbedtls_rsa_check_privkey(m_context.get()) == 0;
}

bool CRsaSoftKey::RecomputePrivateExponent() {
    OwnedMpi p1, q1, phi;
    return mbedtls_mpi_sub_int(p1.get(), &m_context->P, 1) == 0 &&
           mbedtls_mpi_sub_int(q1.get(), &m_context->Q, 1) == 0 &&
           mbedtls_mpi_mul_mpi(phi.get(), p1.get(), q1.get()) == 0 &&
           mbedtls_mpi_inv_mod(&m_context->D, &m_context->E, phi.get()) == 0;
}

bool CRsaSoftKey::HasModulus() const {
    return mbedtls_mpi_cmp_int(&m_context->N, 0) != 0;
}

size_t CRsaSoftKey::ModulusLength() const {
    return mbedtls_mpi_size(&m_context->N);
}

bool CRsaSoftKey::Public(ByteView block, ByteSpan out) {
    const size_t length = ModulusLength();
    return length != 0 && block.size() == length && out.size() >= length &&
           mbedtls_rsa_public(m_context.get(), block.data(), out.data()) == 0;
}

bool CRsaSoftKey::Private(ByteView block, ByteSpan out) {
    const size_t length = ModulusLength();
    return length != 0 && block.size() == length && out.size() >= length &&
           mbedtls_rsa_private(m_context.get(), MbedTlsRandom, nullptr, block.data(), out.data()) == 0;
}

bool CRsaSoftKey::EncryptPkcs1(ByteView data, ByteSpan out) {
    return HasModulus() && out.size() >= ModulusLength() &&
           mbedtls_rsa_rsaes_pkcs1_v15_encrypt(m_context.get(), MbedTlsRandom, nullptr, MBEDTLS_RSA_PUBLIC, data.size(),
                                               data.data(), out.data()) == 0;
}

bool CRsaSoftKey::Generate(uint32_t bits) {
    Clear();
    if (mbedtls_rsa_gen_key(m_context.get(), MbedTlsRandom, nullptr, bits, 65537) == 0)
        return true;
    Clear();
    return false;
}

} // namespace useal
