// How a session key is made: the template that every maker of one shares, and the rule that a new key of an
// identifier replaces the slot's earlier key of that identifier and kind.
#include "skf/skf_session_keys.h"

#include "foundation/trace.h"
#include "objects/object_base.h"
#include "p11/session.h"
#include "slots/slot.h"

#include <algorithm>
#include <array>
#include <vector>

namespace useal {
namespace {

// The cipher of each identifier family (the identifier without its mode bits), its key type and the mechanism that
// makes a key of it.
struct KeyFamily {
    uint32_t family;
    CK_KEY_TYPE keyType;
    CK_MECHANISM_TYPE generator;
};

constexpr KeyFamily kKeyFamilies[] = {
    {SGD_SM1_ECB & 0xFF00, CKK_SCB2, CKM_SCB2_KEY_GEN},
    {SGD_SSF33_ECB & 0xFF00, CKK_SSF33, CKM_SSF33_KEY_GEN},
    {SGD_SMS4_ECB & 0xFF00, CKK_SMS4, CKM_SMS4_KEY_GEN},
};

// ECB, CBC, CFB, OFB and MAC: the modes that an identifier of a family may name.
constexpr uint32_t kModeBits[] = {0x01, 0x02, 0x04, 0x08, 0x10};

// The label: the identifier, little-endian, and zeros.
constexpr size_t kLabelSize = 20;

const KeyFamily* FamilyOf(uint32_t algId) {
    if (std::ranges::find(kModeBits, algId & 0xFF) == std::end(kModeBits) || (algId & ~0xFFFFu) != 0)
        return nullptr;
    const auto* row = std::ranges::find(kKeyFamilies, algId & 0xFF00, &KeyFamily::family);
    return row == std::end(kKeyFamilies) ? nullptr : row;
}

// What the first five attributes of a session key say: a secret key of the type, not on the token, private or not as
// the kind is, with the label of the identifier.
bool IsSessionKeyOf(const CP11ObjBase& object, CK_KEY_TYPE type, bool isPrivate, ByteView label) {
    const CP11ObjAttr* own = object.GetAttr(CKA_LABEL);
    return object.GetUlong(CKA_CLASS) == CKO_SECRET_KEY && object.GetUlong(CKA_KEY_TYPE) == type &&
           object.GetFlag(CKA_TOKEN) == false && object.GetFlag(CKA_PRIVATE) == isPrivate && own &&
           std::ranges::equal(own->Bytes(), label);
}

} // namespace

bool IsSessionKeyAlgorithm(uint32_t algId) {
    return FamilyOf(algId) != nullptr;
}

ULONG ReplaceSessionKey(CSlot& slot, const CP11Session* session, SessionKeyKind kind,
                        std::optional<SessionKeyValue> value, HANDLE* handle) {
    const KeyFamily* family = FamilyOf(kind.algId);
    if (!family)
        return SAR_INVALIDPARAMERR;

    CK_OBJECT_CLASS secretKey = CKO_SECRET_KEY;
    CK_KEY_TYPE type = family->keyType;
    CK_BBOOL no = CK_FALSE;
    CK_BBOOL yes = CK_TRUE;
    CK_BBOOL isPrivate = kind.isPrivate ? CK_TRUE : CK_FALSE;
    std::array<uint8_t, kLabelSize> label{};
    std::ranges::copy(LittleEndian(kind.algId), label.begin());
    CK_ULONG valueLength = kSessionKeySize;
    SecureArray<kSessionKeySize> copy{};
    if (value)
        std::ranges::copy(*value, copy.begin());
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &secretKey, sizeof secretKey},
        {CKA_KEY_TYPE, &type, sizeof type},
        {CKA_TOKEN, &no, sizeof no},
        {CKA_PRIVATE, &isPrivate, sizeof isPrivate},
        {CKA_LABEL, label.data(), label.size()},
        {CKA_ENCRYPT, &yes, sizeof yes},
        {CKA_DECRYPT, &yes, sizeof yes},
        {CKA_VALUE_LEN, &valueLength, sizeof valueLength},
        {CKA_VALUE, copy.data(), copy.size()},
    };
    // A generated key takes its value from the generator, not from the template.
    const CK_ULONG count = value ? std::size(attributes) : std::size(attributes) - 1;

    // One session key per identifier and kind: the one made before goes, and its handle with it.
    std::vector<uint32_t> previous;
    for (const auto& [objectHandle, object] : slot.GetObjects())
        if (object && IsSessionKeyOf(*object, type, kind.isPrivate, label))
            previous.push_back(objectHandle);
    for (const uint32_t objectHandle : previous)
        slot.DestroyObject(objectHandle, session, false);

    TRACE("Create Key!");
    uint32_t created = 0;
    *handle = nullptr;
    CK_MECHANISM generator{family->generator, nullptr, 0};
    const CK_RV made = value ? slot.CreateObject(attributes, count, &created, session)
                             : slot.GenerateKey(&generator, attributes, count, &created, session);
    if (made != CKR_OK)
        return SAR_FAIL;
    *handle = EncodeObjectHandle(slot.GetSlotID(), created);
    if (!*handle) {
        // A handle that the encoding cannot carry would name another object.
        slot.DestroyObject(created, session, false);
        return SAR_FAIL;
    }
    return SAR_OK;
}

} // namespace useal
