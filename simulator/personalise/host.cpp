#include "simulator/personalise/host.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace useal::simulator {
namespace {

template <auto Free>
struct Releaser {
    template <class T>
    void operator()(T* resource) const {
        Free(resource);
    }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, Releaser<Free>>;

void Require(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("OpenSSL failed to ") + what);
}

// Blanks may stand between the bytes.
Bytes FromHex(std::string_view text) {
    Bytes bytes;
    int high = -1;
    for (const char c : text) {
        if (c == ' ')
            continue;
        const char* const digits = "0123456789ABCDEF";
        const char* const digit = std::find(digits, digits + 16, c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
        if (digit == digits + 16)
            throw std::invalid_argument("not hexadecimal bytes: " + std::string(text));
        if (high < 0) {
            high = static_cast<int>(digit - digits);
        } else {
            bytes.push_back(static_cast<uint8_t>(high << 4 | (digit - digits)));
            high = -1;
        }
    }
    if (high >= 0)
        throw std::invalid_argument("an odd number of hexadecimal digits: " + std::string(text));
    return bytes;
}

std::string ToHex(ByteView bytes) {
    std::string text;
    for (const uint8_t byte : bytes) {
        text += "0123456789ABCDEF"[byte >> 4];
        text += "0123456789ABCDEF"[byte & 15];
    }
    return text;
}

// Single DES lives in OpenSSL's legacy provider.
Bytes Cipher(const char* name, ByteView key, ByteView data, ByteView iv = {}) {
    static OSSL_PROVIDER* const legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* const standard = OSSL_PROVIDER_load(nullptr, "default");
    Require(legacy && standard, "load its providers");
    const Owned<EVP_CIPHER, EVP_CIPHER_free> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr));
    const Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> context(EVP_CIPHER_CTX_new());
    Bytes out(data.size() + 8);
    int size = 0;
    Require(
        cipher && context &&
            EVP_EncryptInit_ex(context.get(), cipher.get(), nullptr, key.data(), iv.empty() ? nullptr : iv.data()) &&
            EVP_CIPHER_CTX_set_padding(context.get(), 0) &&
            EVP_EncryptUpdate(context.get(), out.data(), &size, data.data(), static_cast<int>(data.size())),
        "encipher");
    out.resize(size);
    return out;
}

Bytes Padded(ByteView data) {
    Bytes padded(data.begin(), data.end());
    padded.push_back(0x80);
    padded.resize((padded.size() + 7) / 8 * 8);
    return padded;
}

Bytes Text(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes Concat(std::initializer_list<ByteView> pieces) {
    Bytes out;
    for (const ByteView piece : pieces)
        out.insert(out.end(), piece.begin(), piece.end());
    return out;
}

Bytes Repeat(uint8_t value, size_t count) {
    return Bytes(count, value);
}

// The DER that OpenSSL writes for an SM2 ciphertext: SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING
// C2 }.
ByteView TakeDer(ByteView& der, uint8_t tag) {
    Require(der.size() >= 2 && der[0] == tag, "write the DER expected");
    size_t size = der[1], header = 2;
    if (size & 0x80) {
        const size_t count = size & 0x7F;
        size = 0;
        for (size_t i = 0; i < count; ++i)
            size = size << 8 | der[2 + i];
        header += count;
    }
    Require(der.size() >= header + size, "write a whole DER item");
    const ByteView content = der.subspan(header, size);
    der = der.subspan(header + size);
    return content;
}

Bytes Field(ByteView integer) {
    while (!integer.empty() && integer[0] == 0)
        integer = integer.subspan(1);
    Bytes field(32 - integer.size(), 0);
    field.insert(field.end(), integer.begin(), integer.end());
    return field;
}

Bytes Sm2Encrypt(ByteView publicKey, ByteView plain) {
    Bytes point{0x04};
    point.insert(point.end(), publicKey.begin(), publicKey.end());
    const Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> build(OSSL_PARAM_BLD_new());
    Require(build && OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) &&
                OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
            "build the key's parameters");
    const Owned<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(build.get()));
    const Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> keyContext(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
    EVP_PKEY* raw = nullptr;
    Require(params && keyContext && EVP_PKEY_fromdata_init(keyContext.get()) == 1 &&
                EVP_PKEY_fromdata(keyContext.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) == 1,
            "take the public key");
    const Owned<EVP_PKEY, EVP_PKEY_free> key(raw);
    const Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> context(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    size_t size = 0;
    Require(context && EVP_PKEY_encrypt_init(context.get()) == 1 &&
                EVP_PKEY_encrypt(context.get(), nullptr, &size, plain.data(), plain.size()) == 1,
            "size the ciphertext");
    Bytes der(size);
    Require(EVP_PKEY_encrypt(context.get(), der.data(), &size, plain.data(), plain.size()) == 1, "encrypt");
    der.resize(size);
    ByteView outer(der);
    ByteView fields = TakeDer(outer, 0x30);
    const Bytes x = Field(TakeDer(fields, 0x02)), y = Field(TakeDer(fields, 0x02));
    const ByteView c3 = TakeDer(fields, 0x04), c2 = TakeDer(fields, 0x04);
    return Concat({x, y, c2, c3});
}

uint16_t StatusOf(ByteView response) {
    if (response.size() < 2)
        throw std::runtime_error("the card answered without a status word");
    return static_cast<uint16_t>(response[response.size() - 2] << 8 | response.back());
}

Bytes WithLc(std::string_view header, ByteView data) {
    Bytes command = FromHex(header);
    if (data.size() > 255) {
        command.push_back(0);
        command.push_back(static_cast<uint8_t>(data.size() >> 8));
    }
    command.push_back(static_cast<uint8_t>(data.size()));
    command.insert(command.end(), data.begin(), data.end());
    return command;
}

void RequireOk(uint16_t status, std::string_view step) {
    if (status != 0x9000) {
        char code[8];
        std::snprintf(code, sizeof code, "%04X", status);
        throw std::runtime_error("the card refused " + std::string(step) + " with " + code);
    }
}

const Bytes kSecureMessagingKey(settings::kSecureMessagingKey.begin(), settings::kSecureMessagingKey.end());
const Bytes kFileManagementKey(settings::kFileManagementKey.begin(), settings::kFileManagementKey.end());
const Bytes kKeyUpdateKey(settings::kKeyUpdateKey.begin(), settings::kKeyUpdateKey.end());
const Bytes kPkiName = Concat({Text("KEYSTRAND-KSPK"), Bytes(2, 0)});

// The templates of creation offsets 4 to 18.
constexpr std::string_view kPlainFile = "000000101010101010101010100000";
constexpr std::string_view kDeviceRecord = "008000C0C010101010101010100000";
constexpr std::string_view kPrivateStore = "000000343410101010101010100000";
constexpr std::string_view kSm2Header = "006019100434 34AA34";

} // namespace

Bytes HostMac(ByteView key, ByteView iv, ByteView data) {
    const Bytes padded = Padded(data);
    const Bytes chain = Cipher("DES-CBC", key.first(8), padded, iv);
    Bytes last(chain.end() - 8, chain.end());
    if (key.size() == 16) {
        // Retail MAC: the last block once more through two-key triple DES, that is decipher K2 and encipher K1.
        const Bytes before = padded.size() > 8 ? Bytes(chain.end() - 16, chain.end() - 8) : Bytes(iv.begin(), iv.end());
        Bytes x(padded.end() - 8, padded.end());
        for (size_t i = 0; i < 8; ++i)
            x[i] ^= before[i];
        last = Cipher("DES-EDE-ECB", key, x);
    }
    return Bytes(last.begin(), last.begin() + 4);
}

Bytes HostEcbEncrypt(ByteView key, ByteView data) {
    return Cipher(key.size() == 8 ? "DES-ECB" : "DES-EDE-ECB", key, data);
}

Bytes PkiPin(std::string_view pin) {
    Bytes digest(16);
    unsigned size = 0;
    Require(EVP_Digest(pin.data(), pin.size(), digest.data(), &size, EVP_md5(), nullptr) == 1, "digest");
    for (uint8_t& byte : digest)
        if (byte == 0xFF)
            byte = 0xFE;
    return digest;
}

Bytes WrapPinBlock(ByteView publicKey, ByteView challenge, ByteView block) {
    Bytes masked(block.begin(), block.end());
    for (size_t i = 0; i < masked.size(); ++i)
        masked[i] ^= challenge[i % 8];
    return Sm2Encrypt(publicKey, masked);
}

Bytes Host::Send(ByteView command) {
    return m_transmit(command);
}
uint16_t Host::Status(ByteView command) {
    return StatusOf(Send(command));
}
uint16_t Host::Status(std::string_view hex) {
    return Status(FromHex(hex));
}

Bytes Host::Data(std::string_view hex) {
    Bytes response = Send(FromHex(hex));
    RequireOk(StatusOf(response), hex);
    response.resize(response.size() - 2);
    return response;
}

Bytes Host::Challenge() {
    return Data("0084000008");
}

Bytes Host::MacCommand(std::string_view header, ByteView data, ByteView key, ByteView challenge) {
    Bytes command = FromHex(header);
    command.push_back(static_cast<uint8_t>(data.size() + 4));
    command.insert(command.end(), data.begin(), data.end());
    const Bytes mac = HostMac(key, challenge, command);
    command.insert(command.end(), mac.begin(), mac.end());
    return command;
}

Bytes Host::MacCommand(std::string_view header, ByteView data, ByteView key) {
    const Bytes challenge = Challenge();
    return MacCommand(header, data, key, challenge);
}

Bytes Host::EncryptedCommand(std::string_view header, ByteView data, ByteView key) {
    Bytes plain{static_cast<uint8_t>(data.size())};
    plain.insert(plain.end(), data.begin(), data.end());
    return MacCommand(header, HostEcbEncrypt(key, Padded(plain)), key);
}

uint16_t Host::SendMac(std::string_view header, std::string_view dataHex, ByteView key) {
    return Status(MacCommand(header, FromHex(dataHex), key));
}

Bytes Host::PinCommand(std::string_view header, ByteView block) {
    const Bytes challenge = Challenge();
    const Bytes publicKey = Data("80E6191F40");
    return WithLc(header, WrapPinBlock(publicKey, challenge, block));
}

uint16_t Host::VerifyUser(std::string_view pin) {
    return Status(PinCommand("00200000", PkiPin(pin)));
}
uint16_t Host::VerifySo(std::string_view pin) {
    return Status(PinCommand("002C0100", PkiPin(pin)));
}

uint16_t Host::ChangeUser(std::string_view oldPin, std::string_view newPin) {
    return Status(PinCommand("0024000B", Concat({PkiPin(oldPin), PkiPin(newPin)})));
}

uint16_t Host::UnblockUser(std::string_view soPin, std::string_view newUserPin) {
    return Status(PinCommand("002C0000", Concat({PkiPin(soPin), PkiPin(newUserPin)})));
}

uint8_t Host::Counter(uint8_t reference) {
    const Bytes counter = Data("80FC04" + ToHex(Bytes{reference}) + "01");
    return counter.empty() ? 0 : counter[0];
}

uint16_t Host::SelectPki() {
    return Status(WithLc("00A40400", kPkiName));
}

void Host::Personalise(const PersonalisationOptions& options) {
    // The label field and the counter's nibbles hold no more.
    if (options.label.size() > 32)
        throw std::invalid_argument("a token label has at most 32 bytes");
    for (const uint8_t tries : {options.userTries, options.soTries})
        if (tries < 1 || tries > 15)
            throw std::invalid_argument("a PIN has 1 to 15 tries");

    const auto wrapKey = [&] {
        RequireOk(SendMac("84F0001F", "006019100410 10AA34" + ToHex(Repeat(0x5A, 96)), kFileManagementKey),
                  "wrap key record");
        RequireOk(Status("002201B804 83021F19"), "wrap key environment");
        RequireOk(Status("0046000102 0100"), "wrap key generation");
        Data("80E6191F40");
    };
    const auto write = [&](ByteView data) { RequireOk(Status(WithLc("80D60000", data)), "write"); };
    const auto key = [&](std::string_view p2, std::string_view header, ByteView body) {
        RequireOk(Status(MacCommand("84F000" + std::string(p2), Concat({FromHex(header), body}), kFileManagementKey)),
                  "key record");
    };

    // The MF: format, the device-identification value, the operating-system record, the MF, its keys and files.
    Status("00A40000023F00");
    SendMac("84EE0000", "3F00", kSecureMessagingKey);
    RequireOk(SendMac("84EC0200", ToHex(settings::kDeviceId), kSecureMessagingKey), "device id");
    Bytes osRecord = Data("80FC030016");
    if (osRecord.size() != 22)
        throw std::runtime_error("the card's operating-system record is not 22 bytes long");
    RequireOk(Status(MacCommand(
                  "84E00084",
                  Concat({FromHex("3F00 10100100 3AC010"), Text("1PAY.SYS.DDF01"), Bytes(2, 0), kFileManagementKey}),
                  kSecureMessagingKey)),
              "MF");
    wrapKey();
    std::copy(settings::kDeviceId.begin() + 1, settings::kDeviceId.end(), osRecord.begin() + 16);
    RequireOk(SendMac("84E00200", "2F01000F" + std::string(kDeviceRecord), kFileManagementKey), "2F01");
    write(ByteView(osRecord).subspan(7, 15));
    RequireOk(SendMac("84E00200", "2FEE0066" + std::string(kPlainFile), kFileManagementKey), "2FEE");
    write(Bytes(102, 0));
    key("00", "001009100A3A84AA00", Text(settings::kDeviceAuthKey));
    RequireOk(Status(MacCommand("84EC1200", Concat({Text(options.label), Bytes(32 - options.label.size(), 0)}),
                                kSecureMessagingKey)),
              "label");

    // The application list names the PKI application under id 1.
    RequireOk(Status("00A40000022FEE"), "select 2FEE");
    Bytes list = Data("80B0000066");
    list[0] = 1;
    std::copy(kPkiName.begin(), kPkiName.begin() + 14, list.begin() + 1);
    write(list);

    // The PKI application.
    RequireOk(Status(MacCommand("84E00100", Concat({FromHex("5015 10011F4E 10 C010"), kPkiName, kFileManagementKey}),
                                kFileManagementKey)),
              "DF 5015");
    RequireOk(SendMac("84E00200", "FFFD09BD 158000 10101010101010101010 0000", kFileManagementKey), "key file");
    wrapKey();
    key("1E", kSm2Header, Repeat(0x5A, 96));
    for (const char* id : {"02", "03", "04", "05", "06", "07"}) {
        key(id, "040A22340434400000", FromHex("45040100010 0E9820400"));
        key(id, "010A2A1004104000 00", FromHex("4504010001004E820100"));
    }
    for (const char* id : {"01", "02", "03", "04", "05", "06", "07", "08", "09", "0A"})
        key(id, kSm2Header, Repeat(0x04, 96));
    key("00", "001003101 0C0010000", kKeyUpdateKey);
    key("00", "00108B10043801" + ToHex(Bytes{static_cast<uint8_t>(options.userTries * 0x11)}) + "00",
        PkiPin(options.userPin));
    key("00", "00100410 08C001" + ToHex(Bytes{static_cast<uint8_t>(options.soTries * 0x11)}) + "00",
        PkiPin(options.soPin));
    RequireOk(SendMac("84E00200", "A00101DA" + std::string(kPlainFile), kFileManagementKey), "A001");
    write(Bytes(474, 0));
    RequireOk(SendMac("84E00200", "A0023A98" + std::string(kPlainFile), kFileManagementKey), "A002");
    RequireOk(SendMac("84E00200", "A0033A98" + std::string(kPrivateStore), kFileManagementKey), "A003");

    // The file directory: 32 free entries.
    RequireOk(SendMac("84E00200", "F0F105C0 000000 10 10 10101010 10101010 0000", kFileManagementKey), "F0F1");
    Bytes directory(32 * 46, 0);
    for (uint8_t k = 1; k <= 32; ++k) {
        directory[(k - 1) * 46] = 0xB0;
        directory[(k - 1) * 46 + 1] = k;
    }
    write(directory);
}

Bytes HostEncrypt(const char* cipher, ByteView key, ByteView data, ByteView iv) {
    return Cipher(cipher, key, data, iv);
}
Bytes HostSm2Encrypt(ByteView publicKey, ByteView plain) {
    return Sm2Encrypt(publicKey, plain);
}
Bytes CommandWithLc(std::string_view header, ByteView data) {
    return WithLc(header, data);
}

} // namespace useal::simulator
