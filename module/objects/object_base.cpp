/*
 * Keeps an object's attributes in two maps: m_attrs, the object's own, and m_attrsExV220, those it
 * only offers. Lookups try m_attrs first, then the offers. Values enter through _Insert, which
 * takes a type once per map, or replace an existing value through SetValue; callers' templates
 * pass through CallerValue first. m_private and m_token mirror two attributes, so a change to
 * m_attrs has to be followed by RefreshFlags. Callers read through GetAttrVal, which withholds key
 * secrets by the object's class and flags.
 */
#include "objects/object_base.h"

#include "foundation/byte_reader.h"
#include "foundation/result.h"
#include "foundation/text.h"
#include "foundation/trace.h"
#include "objects/wrap_template.h"

#include <array>
#include <new>
#include <utility>

namespace useal {

namespace {

// Whether one of these is secret depends on the object's class too (IsSensitiveType). The list
// steers both what GetAttrVal withholds and what Dump leaves out.
constexpr std::array kSensitiveTypes{CKA_VALUE,      CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                                     CKA_EXPONENT_1, CKA_EXPONENT_2,       CKA_COEFFICIENT};

// These say which object file holds the object and how the store and the slot treat it: changing one would make the
// store free the wrong block.
constexpr std::array kFixedTypes{CKA_CLASS, CKA_KEY_TYPE, CKA_TOKEN, CKA_PRIVATE};

template <size_t N>
bool IsOneOf(CK_ATTRIBUTE_TYPE type, const std::array<CK_ATTRIBUTE_TYPE, N>& types) {
    return std::ranges::find(types, type) != types.end();
}

// The size that a value of the type must have, 0 for any.
uint32_t FixedSize(CK_ATTRIBUTE_TYPE type) {
    switch (type) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_KEY_TYPE:
        return 4;
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_TRUSTED:
    case CKA_MODIFIABLE:
        return 1;
    default:
        return 0;
    }
}

// A caller's value as the object keeps it: a wrap template becomes a copy of its entries' values, any other value is
// taken as it stands.
class CallerValue {
public:
    // An ordinary value is borrowed, so the caller's buffer must outlive this object; a wrap
    // template ends up in m_kept, and m_value points there. An empty template has no entries to
    // copy and is treated as an ordinary value.
    CK_RV Take(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
        m_value = value;
        m_length = length;
        if (!IsTemplateAttr(type) || length == 0)
            return CKR_OK;
        RETURN_IF_FAILED(CopyTemplateValue(value, length, m_kept));
        m_value = m_kept.data();
        m_length = static_cast<uint32_t>(m_kept.size());
        return CKR_OK;
    }
    const void* Value() const { return m_value; }
    uint32_t Length() const { return m_length; }
    // A null pointer gives an empty view whatever the length says, so _Insert is not handed a
    // length without bytes.
    ByteView Bytes() const { return {static_cast<const uint8_t*>(m_value), m_value ? m_length : 0}; }

private:
    const void* m_value = nullptr;
    uint32_t m_length = 0;
    useal::Bytes m_kept;
};

// A flag that reads true unless it is plainly false (a zero byte), and the reverse: an empty value never reveals a
// key.
bool NotPlainlyFalse(const CP11ObjAttr* flag) {
    // The two helpers are not each other's opposite: an empty flag makes both true, a missing one
    // makes both false.
    return flag && (flag->IsEmpty() || flag->Bytes()[0] != 0);
}
bool NotPlainlyTrue(const CP11ObjAttr* flag) {
    return flag && (flag->IsEmpty() || flag->Bytes()[0] == 0);
}

std::string HexText(ByteView bytes) {
    std::string text(2 * bytes.size() + 1, '\0');
    CGenUtil::BinToHex(text.data(), bytes.data(), static_cast<int32_t>(bytes.size()));
    text.resize(2 * bytes.size());
    return text;
}

} // namespace

CP11ObjBase::CP11ObjBase(uint32_t slotId) : m_slotId(slotId) {}

CP11ObjBase::~CP11ObjBase() = default;

CK_RV CP11ObjBase::SetDefaultAttrs() {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

// The old attributes go before the new list is read, so a failure does not bring them back.
CK_RV CP11ObjBase::ResetAttrs(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    ClearAttrs();
    return AddAttrs(attributes, count);
}

CP11ObjAttr* CP11ObjBase::GetAttr(CK_ATTRIBUTE_TYPE type) {
    return const_cast<CP11ObjAttr*>(std::as_const(*this).GetAttr(type));
}

const CP11ObjAttr* CP11ObjBase::GetAttr(CK_ATTRIBUTE_TYPE type) const {
    if (const auto found = m_attrs.find(type); found != m_attrs.end())
        return found->second.get();
    if (const auto found = m_attrsExV220.find(type); found != m_attrsExV220.end())
        return found->second.get();
    return nullptr;
}

std::optional<bool> CP11ObjBase::GetFlag(CK_ATTRIBUTE_TYPE type) const {
    const CP11ObjAttr* attribute = GetAttr(type);
    return attribute ? attribute->Flag() : std::nullopt;
}

std::optional<uint32_t> CP11ObjBase::GetUlong(CK_ATTRIBUTE_TYPE type) const {
    const CP11ObjAttr* attribute = GetAttr(type);
    return attribute ? attribute->Ulong() : std::nullopt;
}

CK_RV CP11ObjBase::_Insert(AttrMap& map, CK_ATTRIBUTE_TYPE type, ByteView value) {
    try {
        auto attribute = std::make_unique<CP11ObjAttr>(type, value.data(), static_cast<uint32_t>(value.size()));
        // An attribute shorter than its input could not hold the value; that is reported as lack
        // of memory and the attribute is not kept.
        if (attribute->Length() != value.size())
            return CKR_HOST_MEMORY;
        // emplace does not replace: a template that names CKA_LABEL twice keeps the first value
        // and ends with CKR_GENERAL_ERROR.
        return map.emplace(type, std::move(attribute)).second ? CKR_OK : CKR_GENERAL_ERROR;
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }
}

CK_RV CP11ObjBase::_AddEntries(AttrMap& map, const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    if (!attributes || count == 0)
        return CKR_ARGUMENTS_BAD;
    for (const CK_ATTRIBUTE& entry : std::span(attributes, count)) {
        // An entry without a value declares the attribute empty, whatever its length.
        CallerValue value;
        if (entry.pValue)
            RETURN_IF_FAILED(value.Take(entry.type, entry.pValue, entry.ulValueLen));
        RETURN_IF_FAILED(_Insert(map, entry.type, value.Bytes()));
    }
    return CKR_OK;
}

CK_RV CP11ObjBase::_AddDefaults(AttrMap& map, DefaultTemplate defaults) {
    for (const DefaultAttr& row : defaults) {
        std::array<uint8_t, 4> scratch{};
        RETURN_IF_FAILED(_Insert(map, row.type, row.Bytes(scratch)));
    }
    return CKR_OK;
}

CK_RV CP11ObjBase::AddAttrs(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    const CK_RV result = _AddEntries(m_attrs, attributes, count);
    // Refreshed after a failure too, since the entries before the failing one are already in the
    // map.
    RefreshFlags();
    return result;
}

CK_RV CP11ObjBase::AddAttrsExV220(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    return _AddEntries(m_attrsExV220, attributes, count);
}

CK_RV CP11ObjBase::AddDefaults(DefaultTemplate defaults) {
    const CK_RV result = _AddDefaults(m_attrs, defaults);
    RefreshFlags();
    return result;
}

CK_RV CP11ObjBase::AddDefaultsExV220(DefaultTemplate defaults) {
    return _AddDefaults(m_attrsExV220, defaults);
}

void CP11ObjBase::ClearAttrs() {
    // Only the object's own attributes and its place in the store are forgotten; the offers,
    // m_private and m_token stay as they are.
    m_attrs.clear();
    m_storeLocation.reset();
}

void CP11ObjBase::RefreshFlags() {
    // A missing or unreadable attribute leaves the flag at its last value.
    if (const auto found = m_attrs.find(CKA_PRIVATE); found != m_attrs.end())
        m_private = found->second->Flag().value_or(m_private);
    if (const auto found = m_attrs.find(CKA_TOKEN); found != m_attrs.end())
        m_token = found->second->Flag().value_or(m_token);
}

bool CP11ObjBase::CheckAttrSize(const CK_ATTRIBUTE* attribute) {
    if (!attribute)
        return false;
    const uint32_t size = FixedSize(attribute->type);
    return size == 0 || (attribute->ulValueLen == size && attribute->pValue);
}

CK_RV CP11ObjBase::CreateModify(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    // Defaults or attributes must have been added first: this call changes an object that has
    // some, it does not fill an empty one.
    if (m_attrs.empty())
        return CKR_TEMPLATE_INCOMPLETE;
    if (count == 0)
        return CKR_OK;
    if (!attributes)
        return CKR_ARGUMENTS_BAD;
    const std::span entries(attributes, count);
    // Everything is checked before anything changes.
    for (const CK_ATTRIBUTE& entry : entries) {
        if (!CheckAttrSize(&entry))
            return CKR_ARGUMENTS_BAD;
        // Taken only to find a bad wrap template before the second loop writes; the result is
        // dropped and taken again there.
        CallerValue value;
        RETURN_IF_FAILED(value.Take(entry.type, entry.pValue, entry.ulValueLen));
    }
    for (const CK_ATTRIBUTE& entry : entries) {
        CallerValue value;
        RETURN_IF_FAILED(value.Take(entry.type, entry.pValue, entry.ulValueLen));
        if (const auto found = m_attrs.find(entry.type); found != m_attrs.end()) {
            RETURN_IF_FAILED(found->second->SetValue(value.Value(), value.Length()));
            continue;
        }
        // A new type below CKA_VENDOR_DEFINED is accepted only if the object offers it; the types
        // from there up need no offer.
        if (entry.type < CKA_VENDOR_DEFINED && !m_attrsExV220.contains(entry.type))
            return CKR_TEMPLATE_INCONSISTENT;
        // Bytes() would turn a length without a value into an empty attribute, so it is refused
        // first.
        if (value.Length() != 0 && !value.Value())
            return CKR_ARGUMENTS_BAD;
        RETURN_IF_FAILED(_Insert(m_attrs, entry.type, value.Bytes()));
    }
    RefreshFlags();
    return CKR_OK;
}

CK_RV CP11ObjBase::SetAttrValue(CK_ATTRIBUTE_TYPE type, const void* value, uint32_t length) {
    CP11ObjAttr* attribute = GetAttr(type);
    if (!attribute)
        return CKR_TEMPLATE_INCOMPLETE;
    const CK_RV result = attribute->SetValue(value, length);
    RefreshFlags();
    return result;
}

CK_RV CP11ObjBase::_CheckChange(const CK_ATTRIBUTE& entry) const {
    if (entry.type == CKA_CERTIFICATE_CATEGORY)
        return CKR_ATTRIBUTE_READ_ONLY;
    if (entry.ulValueLen != 0 && !entry.pValue)
        return CKR_ARGUMENTS_BAD;
    const CP11ObjAttr* current = GetAttr(entry.type);
    if (!current)
        return CKR_OK; // SetAttrValue answers for it
    const CP11ObjAttr wanted(entry);
    // An unchanged value passes, so a caller may send back CKA_CLASS as it read it.
    if (IsOneOf(entry.type, kFixedTypes) && !SameBytes(current->Bytes(), wanted.Bytes()))
        return CKR_ATTRIBUTE_READ_ONLY;
    // Sensitive may only be turned on: from 1 to 0 is refused, from 0 to 1 passes. An empty new
    // value counts as turning it off.
    if (entry.type == CKA_SENSITIVE && NotPlainlyFalse(current) && NotPlainlyTrue(&wanted))
        return CKR_ATTRIBUTE_READ_ONLY;
    // The reverse for extractable: 1 to 0 passes, 0 to 1 is refused, and so is an empty value over
    // 0.
    if (entry.type == CKA_EXTRACTABLE && NotPlainlyTrue(current) && NotPlainlyFalse(&wanted))
        return CKR_ATTRIBUTE_READ_ONLY;
    return CKR_OK;
}

CK_RV CP11ObjBase::SetAttributeValue(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
    TRACE_SCOPE("CP11ObjBase_SetAttributeValue");
    if (!attributes || count == 0)
        return CKR_ARGUMENTS_BAD;
    // Each entry is checked and set before the next is looked at, so a later entry is judged
    // against what the earlier ones changed.
    for (const CK_ATTRIBUTE& entry : std::span(attributes, count)) {
        RETURN_IF_FAILED(_CheckChange(entry));
        CallerValue value;
        RETURN_IF_FAILED(value.Take(entry.type, entry.pValue, entry.ulValueLen));
        // An offered attribute that a caller sets becomes the object's, as at creation: only the attribute map is
        // stored, and a wrapping rule or a check value left in the offers would be lost when the object is written.
        if (!m_attrs.contains(entry.type) && m_attrsExV220.contains(entry.type)) {
            RETURN_IF_FAILED(_Insert(m_attrs, entry.type, value.Bytes()));
            continue;
        }
        RETURN_IF_FAILED(SetAttrValue(entry.type, value.Value(), value.Length()));
    }
    return CKR_OK;
}

bool CP11ObjBase::IsSensitiveType(CK_ATTRIBUTE_TYPE type) const {
    if (!IsOneOf(type, kSensitiveTypes))
        return false;
    // The class decides: CKA_VALUE is a secret in a secret key but not in a certificate.
    const auto objectClass = GetUlong(CKA_CLASS);
    return objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY;
}

bool CP11ObjBase::IsWithheld(CK_ATTRIBUTE_TYPE type) const {
    // Either flag is enough: a key with sensitive 0 and extractable 0 is withheld, one with
    // sensitive 0 and extractable 1 is readable.
    return IsSensitiveType(type) &&
           (NotPlainlyFalse(GetAttr(CKA_SENSITIVE)) || NotPlainlyTrue(GetAttr(CKA_EXTRACTABLE)));
}

CK_RV CP11ObjBase::GetAttrVal(CK_ATTRIBUTE* attributes, CK_ULONG count) const {
    TRACE_SCOPE("CP11ObjBase_GetAttrVal");
    if (count == 0)
        return CKR_OK;
    if (!attributes)
        return CKR_ARGUMENTS_BAD;
    bool invalid = false;
    bool withheld = false;
    bool tooSmall = false;
    CK_RV failure = CKR_OK;
    // The loop goes on past an entry that fails, so the caller can tell from the lengths which
    // entries were answered.
    for (CK_ATTRIBUTE& entry : std::span(attributes, count)) {
        if (const CK_RV result = _GetOne(entry, invalid, withheld, tooSmall); result != CKR_OK)
            failure = result;
    }
    // One code has to stand for the whole list: an unknown type together with a short buffer gives
    // CKR_ATTRIBUTE_TYPE_INVALID.
    if (invalid)
        return CKR_ATTRIBUTE_TYPE_INVALID;
    if (withheld)
        return CKR_ATTRIBUTE_SENSITIVE;
    if (tooSmall)
        return CKR_BUFFER_TOO_SMALL;
    return failure;
}

// The three flags carry the ordinary refusals; a return other than CKR_OK comes only from a wrap
// template.
CK_RV CP11ObjBase::_GetOne(CK_ATTRIBUTE& entry, bool& invalid, bool& withheld, bool& tooSmall) const {
    const CP11ObjAttr* attribute = GetAttr(entry.type);
    if (entry.type == CKA_CONTAINER_NAME) {
        if (!attribute) {
            TRACE("CKA_CONTAINER_NAME!!!!:   not exist!");
        } else {
            // Cut at the first zero byte and copied, because %s needs a terminated string and the
            // stored bytes need not end in one.
            const std::string name(BytesText(attribute->Bytes()).substr(0, BytesText(attribute->Bytes()).find('\0')));
            TRACE("CKA_CONTAINER_NAME!!!!:   length:%d,value:%s", static_cast<int>(attribute->Length()), name.c_str());
        }
    }
    if (!attribute) {
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        invalid = true;
        TRACE("Invalid attribute ID[0x%08X]", static_cast<unsigned>(entry.type));
        return CKR_OK;
    }
    // Comes before the size question below, so that not even the length of a withheld value is
    // told.
    if (IsWithheld(entry.type)) {
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        withheld = true;
        return CKR_OK;
    }
    if (IsTemplateAttr(entry.type)) {
        const CK_RV result = PutTemplateValue(attribute->Bytes(), entry);
        if (result == CKR_BUFFER_TOO_SMALL)
            tooSmall = true;
        return result == CKR_BUFFER_TOO_SMALL ? CKR_OK : result;
    }
    if (!entry.pValue) {
        entry.ulValueLen = attribute->Length();
    } else if (entry.ulValueLen < attribute->Length()) {
        // A 32-byte value does not go into a 16-byte buffer in part: nothing is copied and the
        // length is marked unavailable.
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        tooSmall = true;
    } else {
        std::ranges::copy(attribute->Bytes(), static_cast<uint8_t*>(entry.pValue));
        entry.ulValueLen = attribute->Length();
    }
    return CKR_OK;
}

bool CP11ObjBase::MatchTemplateObj(const CP11ObjBase& templateObject) const {
    // Only m_attrs counts on both sides, so an offered attribute does not match; a template
    // without attributes matches any object.
    for (const auto& [type, wanted] : templateObject.m_attrs) {
        const auto found = m_attrs.find(type);
        if (found == m_attrs.end() || !found->second->IsEqual(*wanted))
            return false;
    }
    return true;
}

CK_RV CP11ObjBase::SetObjID(uint32_t id) {
    if (m_attrs.empty())
        return CKR_GENERAL_ERROR;
    // The limit holds for token objects alone and rests on m_token, so the attributes must be in
    // place before the number is given.
    if (m_token && id > kMaxTokenObjectId)
        return CKR_ARGUMENTS_BAD;
    m_objId = id;
    return CKR_OK;
}

void CP11ObjBase::Dump() const {
    const std::string name = WStringToString(m_description, 0);
    const auto address = static_cast<unsigned>(reinterpret_cast<uintptr_t>(this));
    CGenUtil::DebugTrace(1, "******************SlotID:%d,ObjID:0x%x,%s=0x%x******************",
                         static_cast<int>(m_slotId), static_cast<unsigned>(m_objId), name.c_str(), address);
    // Runs on through both maps, so the numbers of the offers follow those of the attributes.
    int counter = 0;
    const auto dumpMap = [&](const AttrMap& map, const char* mapName) {
        for (const auto& [type, attribute] : map) {
            // The value of a key's secret is never written, whatever its flags.
            const std::string hex = IsSensitiveType(type) ? std::string() : HexText(attribute->Bytes());
            const auto length = static_cast<unsigned>(attribute->Length());
            if (type == CKA_LABEL || type == CKA_CONTAINER_NAME) {
                const std::string text(BytesText(attribute->Bytes()));
                CGenUtil::DebugTrace(1, "%s[%02d]:type[0x%08X]=%s,ulValueLen=0x%x,pValue=[%s]%s", mapName, counter,
                                     static_cast<unsigned>(type), CGenUtil::GetAttrName(type), length, text.c_str(),
                                     hex.c_str());
            } else {
                CGenUtil::DebugTrace(1, "%s[%02d]:type[0x%08X]=%s,ulValueLen=0x%x,pValue=%s", mapName, counter,
                                     static_cast<unsigned>(type), CGenUtil::GetAttrName(type), length, hex.c_str());
            }
            ++counter;
        }
    };
    dumpMap(m_attrs, "m_attrs");
    dumpMap(m_attrsExV220, "m_attrsExV220");
    CGenUtil::DebugTrace(1, "******************%s=0x%x******************\n", name.c_str(), address);
}

CK_RV CP11ObjBase::GenerateOnToken() {
    // The base has nothing to generate and reports success, whereas BuildContainer below refuses.
    return CKR_OK;
}

CK_RV CP11ObjBase::BuildContainer(uint32_t) {
    return CKR_FUNCTION_NOT_SUPPORTED;
}

} // namespace useal
