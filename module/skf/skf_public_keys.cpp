// The public key of a container's exchange or signature pair, RSA or SM2, read from the card in the blob of its kind.
// A public key is no secret: the export needs no login and leaves the application as it is.
#include "skf/skf_container_keys.h"
#include "skf/skf_frame.h"
#include "skf/skf_key_blobs.h"

#include "foundation/result.h"
#include "foundation/trace.h"
#include "objects/container.h"
#include "slots/slot.h"

#include <optional>

namespace useal {
namespace {

constexpr uint32_t kExchangeSpec = 1;
constexpr uint32_t kSignatureSpec = 2;

KeyNeeds PublicKeyNeeds(uint32_t keySpec) {
    KeyNeeds needs{};
    needs.index = keySpec == kSignatureSpec ? RSA_SIGNATURE_PUBKEY_INDEX : RSA_EXCHANGE_PUBKEY_INDEX;
    needs.noHandle = SAR_INVALIDHANDLEERR;
    needs.noObject = SAR_INVALIDPARAMERR;
    needs.noKeyIndex = SAR_INVALIDHANDLEERR;
    // The type is tested by the export: either kind has a blob.
    return needs;
}

// The blob of each kind of key, read from the card's key slot; nothing when the card does not give the key.
std::optional<RSAPUBLICKEYBLOB> RsaBlob(CTokenBase& token, uint8_t keyIndex) {
    return ReadRsaPublicBlob(token, keyIndex);
}

std::optional<ECCPUBLICKEYBLOB> EccBlob(CTokenBase& token, uint8_t keyIndex) {
    Sm2Point point{};
    uint32_t length = point.size();
    if (token.ECCReadPubKey(keyIndex, point.data(), &length) != CKR_OK || length != point.size())
        return std::nullopt;
    TRACE_HEX(kTracePlain, "ECCReadPubKey  X-Y:", point.data(), length);
    return EccPublicBlobOf(point);
}

// Answers the size query and the short buffer before the card is asked, then writes the whole blob.
template <class Blob>
ULONG PutBlob(CSlot& slot, uint8_t keyIndex, std::optional<Blob> (*read)(CTokenBase&, uint8_t),
              const SkfOutBuffer& out) {
    if (const auto answer = out.AnswerUnlessRoom(sizeof(Blob)))
        return *answer;
    CTokenBase* token = slot.GetToken();
    const std::optional<Blob> blob = token ? read(*token, keyIndex) : std::nullopt;
    if (!blob)
        return SAR_KEYNOTFOUNTERR;
    return out.Put(ByteView(reinterpret_cast<const uint8_t*>(&*blob), sizeof *blob));
}

ULONG _SKF_ExportPublicKey(HCONTAINER container, BOOL signFlag, BYTE* blob, ULONG* length) {
    TRACE("bSignFlag= %d", static_cast<int>(signFlag));
    const uint32_t keySpec = signFlag ? kSignatureSpec : kExchangeSpec;
    if (!container || !length)
        return SAR_INVALIDHANDLEERR;
    TRACE("the hContainer is %0x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(container)));
    TRACE("the algId is %d", static_cast<int>(keySpec));
    ContainerSteps steps;
    steps.login = LoginNeed::kNone;
    steps.application = ApplicationStep::kNone;
    steps.deviceSession = false;
    return OnContainerKeys(container, steps, [&](ContainerKeys& call) -> ULONG {
        TRACE("the Conname is %s", call.name.c_str());
        ContainerKey key;
        RETURN_IF_FAILED(FindContainerKey(call, PublicKeyNeeds(keySpec), key));
        const SkfOutBuffer out(blob, *length);
        switch (key.object->GetUlong(CKA_KEY_TYPE).value_or(kContainerNoKeyType)) {
        case CKK_RSA:
            return PutBlob(call.slot, key.keyIndex, RsaBlob, out);
        case CKK_EC:
            return PutBlob(call.slot, key.keyIndex, EccBlob, out);
        default:
            return SAR_OBJERR;
        }
    });
}

} // namespace
} // namespace useal

using namespace useal;

extern "C" {

ULONG __stdcall SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE* pbBlob, ULONG* pulBlobLen) {
    return SkfExport("SKF_ExportPublicKey",
                     [&] { return _SKF_ExportPublicKey(hContainer, bSignFlag, pbBlob, pulBlobLen); });
}

} // extern "C"
