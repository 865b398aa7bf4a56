#include "simulator/card/mq/rsa_key.h"

#include "simulator/card/mq/openssl_owned.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace useal::simulator::mq {
namespace {

OwnedBn ToBn(ByteView bigEndian) {
    return OwnedBn(BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), nullptr));
}

Bytes NumberOf(const EVP_PKEY* key, const char* name) {
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &number) != 1)
        return {};
    const OwnedBn owned(number);
    Bytes out(static_cast<size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, out.data());
    return out;
}

// A private-key decryption of one whole block, with the padding given.
std::optional<SecretBytes> Decrypt(EVP_PKEY* key, int padding, ByteView block) {
    const OwnedPkeyCtx context(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (block.size() != static_cast<size_t>(EVP_PKEY_get_size(key)) || !context ||
        EVP_PKEY_decrypt_init(context.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(context.get(), padding) != 1)
        return std::nullopt;
    // A card reports a block that is not one; later OpenSSL versions would answer a random message unless told.
    if (padding == RSA_PKCS1_PADDING && EVP_PKEY_CTX_ctrl_str(context.get(), "rsa_pkcs1_implicit_rejection", "0") <= 0)
        ERR_clear_error(); // a version without the setting reports a bad block anyway
    return RunPkeyOperation(context.get(), EVP_PKEY_decrypt, block);
}

} // namespace

std::optional<RsaKey> RsaKey::Generate(unsigned bits) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
    if (key == nullptr)
        return std::nullopt;
    return RsaKey(key);
}

std::optional<RsaKey> RsaKey::FromNumbers(const RsaNumbers& numbers) {
    const OwnedParamBuild builder(OSSL_PARAM_BLD_new());
    if (!builder)
        return std::nullopt;
    const std::pair<const char*, const SecretBytes*> fields[] = {
        {OSSL_PKEY_PARAM_RSA_N, &numbers.n},          {OSSL_PKEY_PARAM_RSA_E, &numbers.e},
        {OSSL_PKEY_PARAM_RSA_D, &numbers.d},          {OSSL_PKEY_PARAM_RSA_FACTOR1, &numbers.p},
        {OSSL_PKEY_PARAM_RSA_FACTOR2, &numbers.q},    {OSSL_PKEY_PARAM_RSA_EXPONENT1, &numbers.dp},
        {OSSL_PKEY_PARAM_RSA_EXPONENT2, &numbers.dq}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &numbers.qinv},
    };
    // The builder refers to the numbers until it has made the parameters.
    std::vector<OwnedBn> values;
    for (const auto& [name, value] : fields) {
        values.push_back(ToBn(*value));
        if (!values.back() || BN_is_zero(values.back().get()) ||
            OSSL_PARAM_BLD_push_BN(builder.get(), name, values.back().get()) != 1)
            return std::nullopt;
    }
    const OwnedParams params(OSSL_PARAM_BLD_to_param(builder.get()));
    const OwnedPkeyCtx context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* made = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_KEYPAIR, params.get()) != 1)
        return std::nullopt;
    OwnedPkey key(made);
    const OwnedPkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_check(check.get()) != 1)
        return std::nullopt;
    return RsaKey(key.release());
}

std::optional<RsaKey> RsaKey::FromStored(ByteView stored) {
    const unsigned char* at = stored.data();
    EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &at, static_cast<long>(stored.size()));
    if (key == nullptr)
        return std::nullopt;
    RsaKey read(key);
    if (at != stored.data() + stored.size())
        return std::nullopt;
    return read;
}

SecretBytes RsaKey::Stored() const {
    unsigned char* der = nullptr;
    const int size = i2d_PrivateKey(m_key.get(), &der);
    if (size <= 0)
        return {};
    SecretBytes out(der, der + size);
    OPENSSL_clear_free(der, static_cast<size_t>(size));
    return out;
}

Bytes RsaKey::Modulus() const {
    return NumberOf(m_key.get(), OSSL_PKEY_PARAM_RSA_N);
}

Bytes RsaKey::PublicExponent() const {
    return NumberOf(m_key.get(), OSSL_PKEY_PARAM_RSA_E);
}

unsigned RsaKey::Bits() const {
    return static_cast<unsigned>(EVP_PKEY_get_bits(m_key.get()));
}

std::optional<SecretBytes> RsaKey::PrivateRaw(ByteView block) const {
    return Decrypt(m_key.get(), RSA_NO_PADDING, block);
}

std::optional<SecretBytes> RsaKey::DecryptPkcs1(ByteView block) const {
    return Decrypt(m_key.get(), RSA_PKCS1_PADDING, block);
}

} // namespace useal::simulator::mq
