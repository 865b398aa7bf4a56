// The SM2 key exchange of the interface. Every private-key computation runs on the token: the module makes a temporary
// pair in a fixed key slot, tells the card its own identity, hands it the peer's keys and identity, and makes the
// first 16 bytes of what the card derives an SM1 session key. The container's signature pair is the long-term key.
//
//     initiator                                     responder
//     SKF_GenerateAgreementDataWithECC  ── temporary key, identity ──►  SKF_GenerateAgreementDataAndKeyWithECC
//     SKF_GenerateKeyWithECC            ◄── temporary key, identity ──  (session key)
//     (session key)
#include "skf/skf_agreement.h"

#include "foundation/bytes.h"
#include "foundation/result.h"
#include "foundation/trace.h"
#include "objects/object_base.h"
#include "skf/skf_container_keys.h"
#include "skf/skf_frame.h"
#include "skf/skf_key_blobs.h"
#include "slots/slot.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace useal {
namespace {

// The token's key slot of the temporary pair: one for the token, so that any agreement data made on it replaces the
// pair of an agreement that has not finished. The slot keeps container keys well below it.
constexpr uint8_t kTemporaryKeyIndex = 30;
constexpr uint32_t kSm2KeyBits = 256;
// The token's public-key read is given room for any answer.
constexpr uint32_t kPublicKeyReadRoom = 260;

// The card's commands.
constexpr uint8_t kSetIdentityHeader[] = {0x80, 0xDA, 0x00, 0x00};
constexpr uint8_t kInsAgreeKey = 0xDE;
// The initiator names its temporary pair in the class byte; the responder's class has the responder bit over it.
constexpr uint8_t kInitiatorClass = kTemporaryKeyIndex & 0x1F;
constexpr uint8_t kResponderClass = 0x9E;
// The length of the key that the card is asked for, which is what the session key takes.
constexpr uint8_t kAgreedKeySize = 0x10;
// What the card answers: the front of its derived key.
constexpr uint32_t kAgreementAnswer = 32;
constexpr size_t kHeaderSize = 5;
// Both commands go to the card as they are, without secure messaging.
constexpr uint32_t kPlainCommand = 0;
constexpr size_t kPeerKeysSize = 2 * kSm2PublicKeySize;

// The longest identities, set by the buffers in which each call builds its commands: a set-identity command of 80
// bytes for the initiator, its compute command of 180; 256 bytes for either command of the responder.
constexpr size_t kInitiatorIdentityMax = 80 - kHeaderSize;
constexpr size_t kInitiatorPeerIdentityMax = 180 - kHeaderSize - kPeerKeysSize;
constexpr size_t kResponderIdentityMax = 256 - kHeaderSize;
constexpr size_t kResponderPeerIdentityMax = 256 - kHeaderSize - kPeerKeysSize;

// The long-term key of the exchange: the container's SM2 signature public key, which names the token's pair.
constexpr KeyNeeds kSignatureKey{.index = RSA_SIGNATURE_PUBKEY_INDEX, .keyType = CKK_EC, .usage = CKA_VERIFY};

// What the initiator's second call needs of its first.
struct AgreementRecord {
    HCONTAINER container;
    uint8_t signatureKeyIndex;
    // The container and key that made the agreement data, so that a container deleted and another made under the
    // same handle and name, or a signature pair replaced in between, is not taken for them.
    std::string containerName;
    Bytes signaturePoint;
};

// The agreement records of the process. A handle is a number that is never given out twice, under a tag in the top
// bits that neither an address of the process nor an object handle can have, so that no other handle is taken for
// one.
class AgreementRegistry {
public:
    HANDLE Add(AgreementRecord record) {
        const std::lock_guard hold(m_lock);
        const uintptr_t value = kTag | (m_next++ & ~kTagBits);
        m_records.emplace(value, std::move(record));
        return reinterpret_cast<HANDLE>(value);
    }

    std::optional<AgreementRecord> Find(HANDLE handle) {
        const std::lock_guard hold(m_lock);
        const auto found = m_records.find(reinterpret_cast<uintptr_t>(handle));
        if (found == m_records.end())
            return std::nullopt;
        return found->second;
    }

    bool Remove(HANDLE handle) {
        const std::lock_guard hold(m_lock);
        return m_records.erase(reinterpret_cast<uintptr_t>(handle)) != 0;
    }

private:
    static constexpr uintptr_t kTagBits = uintptr_t{0xFF} << 56;
    static constexpr uintptr_t kTag = uintptr_t{0xA6} << 56;

    std::mutex m_lock;
    std::map<uintptr_t, AgreementRecord> m_records;
    uint64_t m_next = 1;
};

AgreementRegistry& Agreements() {
    static AgreementRegistry registry;
    return registry;
}

// An identity must fit the command that carries it; the card takes none that is empty.
ULONG CheckIdentity(ULONG length, size_t longest) {
    return length == 0 || length > longest ? SAR_INDATALENERR : SAR_OK;
}

// The temporary pair, made anew in its key slot, and its public key.
ULONG MakeTemporaryPair(CSlot& slot, ECCPUBLICKEYBLOB& publicKey) {
    CTokenBase* token = slot.GetToken();
    if (!token)
        return SAR_DEVICE_REMOVED;
    if (token->ECCGenerateKeyPair(kTemporaryKeyIndex, kTemporaryKeyIndex, 1, kSm2KeyBits) != CKR_OK)
        return SAR_UNKNOWNERR;
    std::array<uint8_t, kPublicKeyReadRoom> point{};
    uint32_t length = point.size();
    if (token->ECCReadPubKey(kTemporaryKeyIndex, point.data(), &length) != CKR_OK || length > point.size())
        return SAR_UNKNOWNERR;
    const std::optional<ECCPUBLICKEYBLOB> blob = EccPublicBlobOf(ByteView(point).first(length));
    if (!blob)
        return SAR_UNKNOWNERR;
    publicKey = *blob;
    return SAR_OK;
}

// The identity that the card puts into its own Z for the agreements that follow.
ULONG SetIdentity(CSlot& slot, ByteView identity) {
    CTokenBase* token = slot.GetToken();
    if (!token)
        return SAR_DEVICE_REMOVED;
    Bytes command(std::begin(kSetIdentityHeader), std::end(kSetIdentityHeader));
    command.push_back(static_cast<uint8_t>(identity.size()));
    command.insert(command.end(), identity.begin(), identity.end());
    uint32_t answerLength = 0;
    if (token->TransmitAPDU(command.data(), static_cast<uint32_t>(command.size()), nullptr, &answerLength,
                            kPlainCommand, nullptr, 0) != CKR_OK)
        return SAR_FAIL;
    return SAR_OK;
}

struct Peer {
    const ECCPUBLICKEYBLOB& publicKey;
    const ECCPUBLICKEYBLOB& temporaryKey;
    ByteView identity;
};

// The card's agreement with the peer, made the session key of the slot: SM1 whatever the caller asked for, as the
// card's key is taken.
ULONG AgreeKey(CSlot& slot, uint8_t role, uint8_t signatureKeyIndex, const Peer& peer, HANDLE* keyHandle) {
    CTokenBase* token = slot.GetToken();
    if (!token)
        return SAR_DEVICE_REMOVED;
    Bytes command = {role, kInsAgreeKey, signatureKeyIndex, kAgreedKeySize,
                     static_cast<uint8_t>(kPeerKeysSize + peer.identity.size())};
    for (const ECCPUBLICKEYBLOB* key : {&peer.publicKey, &peer.temporaryKey}) {
        const Sm2Point point = EccPointOf(*key);
        command.insert(command.end(), point.begin(), point.end());
    }
    command.insert(command.end(), peer.identity.begin(), peer.identity.end());

    SecureArray<kAgreementAnswer> answer;
    uint32_t answerLength = answer.size();
    if (token->TransmitAPDU(command.data(), static_cast<uint32_t>(command.size()), answer.data(), &answerLength,
                            kPlainCommand, nullptr, 0) != CKR_OK ||
        answerLength < kAgreedKeySize || answerLength > answer.size()) {
        TRACE_ERROR("The token made no agreed key.");
        return SAR_FAIL;
    }
    // Under the slot lock, which this call takes again.
    return SKF_SetSymmKey(DeviceHandleOf(slot), answer.data(), SGD_SM1_ECB, keyHandle);
}

// The public point of the signature key: what tells one pair from the next in the same key slot.
Bytes PointOfKey(const ContainerKey& key) {
    const CP11ObjAttr* point = key.object->GetAttr(CKA_EC_POINT);
    return point ? ToBytes(point->Bytes()) : Bytes{};
}

// The steps of both calls that start an exchange: the container's long-term key, then a new temporary pair.
ULONG StartExchange(ContainerKeys& call, ECCPUBLICKEYBLOB* temporaryKey, ContainerKey& signatureKey) {
    RETURN_IF_FAILED(FindContainerKey(call, kSignatureKey, signatureKey));
    return MakeTemporaryPair(call.slot, *temporaryKey);
}

// A bad handle answers as a bad handle whatever the login state.
ContainerSteps ExchangeSteps() {
    ContainerSteps steps;
    steps.loginAfterSession = true;
    return steps;
}

ULONG _SKF_GenerateAgreementDataWithECC(HCONTAINER container, ULONG /*algId*/, ECCPUBLICKEYBLOB* temporaryKey, BYTE* id,
                                        ULONG idLength, HANDLE* agreement) {
    if (!container || !temporaryKey || !id || !agreement)
        return SAR_INVALIDPARAMERR;
    RETURN_IF_FAILED(CheckIdentity(idLength, kInitiatorIdentityMax));
    return OnContainerKeys(container, ExchangeSteps(), [&](ContainerKeys& call) -> ULONG {
        ContainerKey signatureKey;
        RETURN_IF_FAILED(StartExchange(call, temporaryKey, signatureKey));
        *agreement = Agreements().Add({container, signatureKey.keyIndex, call.name, PointOfKey(signatureKey)});
        // The handle stands whatever the card answers: the caller closes it.
        return SetIdentity(call.slot, ByteView(id, idLength)) == SAR_OK ? SAR_OK : SAR_FAIL;
    });
}

ULONG _SKF_GenerateKeyWithECC(HANDLE agreement, ECCPUBLICKEYBLOB* publicKey, ECCPUBLICKEYBLOB* temporaryKey, BYTE* id,
                              ULONG idLength, HANDLE* keyHandle) {
    if (!agreement || !publicKey || !temporaryKey || !id || !keyHandle)
        return SAR_INVALIDPARAMERR;
    const std::optional<AgreementRecord> record = Agreements().Find(agreement);
    if (!record)
        return SAR_INVALIDHANDLEERR;
    RETURN_IF_FAILED(CheckIdentity(idLength, kInitiatorPeerIdentityMax));
    return OnContainerKeys(record->container, {}, [&](ContainerKeys& call) -> ULONG {
        ContainerKey signatureKey;
        if (call.name != record->containerName || FindContainerKey(call, kSignatureKey, signatureKey) != SAR_OK ||
            signatureKey.keyIndex != record->signatureKeyIndex || PointOfKey(signatureKey) != record->signaturePoint) {
            TRACE_ERROR("The container's signature key is not the one that made the agreement data.");
            return SAR_OBJERR;
        }
        return AgreeKey(call.slot, kInitiatorClass, record->signatureKeyIndex,
                        {*publicKey, *temporaryKey, ByteView(id, idLength)}, keyHandle);
    });
}

ULONG _SKF_GenerateAgreementDataAndKeyWithECC(HCONTAINER container, ULONG /*algId*/, ECCPUBLICKEYBLOB* sponsorKey,
                                              ECCPUBLICKEYBLOB* sponsorTemporaryKey, ECCPUBLICKEYBLOB* temporaryKey,
                                              BYTE* id, ULONG idLength, BYTE* sponsorId, ULONG sponsorIdLength,
                                              HANDLE* keyHandle) {
    if (!container || !sponsorKey || !sponsorTemporaryKey || !temporaryKey || !id || !sponsorId || !keyHandle)
        return SAR_INVALIDPARAMERR;
    RETURN_IF_FAILED(CheckIdentity(idLength, kResponderIdentityMax));
    RETURN_IF_FAILED(CheckIdentity(sponsorIdLength, kResponderPeerIdentityMax));
    return OnContainerKeys(container, ExchangeSteps(), [&](ContainerKeys& call) -> ULONG {
        ContainerKey signatureKey;
        RETURN_IF_FAILED(StartExchange(call, temporaryKey, signatureKey));
        if (SetIdentity(call.slot, ByteView(id, idLength)) != SAR_OK)
            return SAR_FAIL;
        return AgreeKey(call.slot, kResponderClass, signatureKey.keyIndex,
                        {*sponsorKey, *sponsorTemporaryKey, ByteView(sponsorId, sponsorIdLength)}, keyHandle);
    });
}

} // namespace

bool CloseAgreement(HANDLE handle) {
    return Agreements().Remove(handle);
}

} // namespace useal

using namespace useal;

extern "C" {

ULONG WINAPI SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                              ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                              HANDLE* phAgreementHandle) {
    return SkfExportScoped("SKF_GenerateAgreementDataWithECC", [&] {
        return _SKF_GenerateAgreementDataWithECC(hContainer, ulAlgId, pTempECCPubKeyBlob, pbID, ulIDLen,
                                                 phAgreementHandle);
    });
}

ULONG WINAPI SKF_GenerateKeyWithECC(HANDLE hAgreementHandle, ECCPUBLICKEYBLOB* pECCPubKeyBlob,
                                    ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                    HANDLE* phKeyHandle) {
    return SkfExportScoped("SKF_GenerateKeyWithECC", [&] {
        return _SKF_GenerateKeyWithECC(hAgreementHandle, pECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen,
                                       phKeyHandle);
    });
}

ULONG WINAPI SKF_GenerateAgreementDataAndKeyWithECC(HCONTAINER hContainer, ULONG ulAlgId,
                                                    ECCPUBLICKEYBLOB* pSponsorECCPubKeyBlob,
                                                    ECCPUBLICKEYBLOB* pSponsorTempECCPubKeyBlob,
                                                    ECCPUBLICKEYBLOB* pTempECCPubKeyBlob, BYTE* pbID, ULONG ulIDLen,
                                                    BYTE* pbSponsorID, ULONG ulSponsorIDLen, HANDLE* phKeyHandle) {
    return SkfExportScoped("SKF_GenerateAgreementDataAndKeyWithECC", [&] {
        return _SKF_GenerateAgreementDataAndKeyWithECC(hContainer, ulAlgId, pSponsorECCPubKeyBlob,
                                                       pSponsorTempECCPubKeyBlob, pTempECCPubKeyBlob, pbID, ulIDLen,
                                                       pbSponsorID, ulSponsorIDLen, phKeyHandle);
    });
}

} // extern "C"
