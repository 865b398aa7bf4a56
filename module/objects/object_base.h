// The base of every PKCS#11 object the module keeps: its attributes in two maps, the rules by which callers create,
// change, read and search them, and the virtual operations that each class of object fills in.
#pragma once

#include "foundation/bytes.h"
#include "foundation/cryptoki.h"
#include "objects/attribute.h"
#include "objects/default_template.h"
#include "objects/object_slot.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace useal {

using AttrMap = std::map<CK_ATTRIBUTE_TYPE, std::unique_ptr<CP11ObjAttr>>;

// A token object's id is its 16-bit store id; 65535 is never one.
inline constexpr uint32_t kMaxTokenObjectId = 65534;

class CP11ObjBase {
public:
    explicit CP11ObjBase(uint32_t slotId);
    CP11ObjBase(const CP11ObjBase&) = delete;
    CP11ObjBase& operator=(const CP11ObjBase&) = delete;

    // The virtual operations, in the order of their slots.
    /* 0 */ virtual ~CP11ObjBase();
    // Applies the class's default template. The base has none: CKR_FUNCTION_NOT_SUPPORTED.
    /* 1 */ virtual CK_RV SetDefaultAttrs();
    // ClearAttrs, then AddAttrs: how search templates are built.
    /* 2 */ virtual CK_RV ResetAttrs(const CK_ATTRIBUTE* attributes, CK_ULONG count);
    // Applies a caller's template at creation, generation or import.
    /* 3 */ virtual CK_RV CreateModify(const CK_ATTRIBUTE* attributes, CK_ULONG count);
    // Builds the stored record of a token object in the object's record buffer, which stays valid until the next
    // Serialize or the object's end. False, nothing handed out, when the object cannot be stored.
    /* 4 */ virtual bool Serialize(const uint8_t** record, uint32_t* length);
    /* 5 */ virtual CK_RV GenerateOnToken();
    // Fills an object that has its defaults from a stored record, or updates a loaded one from a newer record.
    /* 6 */ virtual CK_RV LoadUpdateObject(bool isPublic, const uint8_t* record, uint32_t length);
    // Applies attribute entries (a record without its object id) to attributes the object already has.
    /* 7 */ virtual CK_RV UpdateFromRecords(const uint8_t* entries, uint32_t length);
    /* 8 */ virtual CK_RV BuildContainer(uint32_t mode);
    // Whether the type goes into the stored record: all but CKA_TOKEN and CKA_PRIVATE, unless a class says less.
    /* 9 */ virtual bool IsStoredAttr(CK_ATTRIBUTE_TYPE type) const;

    // The attribute map first, then the optional map. The module's own read, without the sensitive rule.
    CP11ObjAttr* GetAttr(CK_ATTRIBUTE_TYPE type);
    const CP11ObjAttr* GetAttr(CK_ATTRIBUTE_TYPE type) const;
    // A flag or number of the object; nothing when the attribute is absent or its value too short for it.
    std::optional<bool> GetFlag(CK_ATTRIBUTE_TYPE type) const;
    std::optional<uint32_t> GetUlong(CK_ATTRIBUTE_TYPE type) const;

    // A template's entries as new attributes; a type the map holds already is CKR_GENERAL_ERROR.
    CK_RV AddAttrs(const CK_ATTRIBUTE* attributes, CK_ULONG count);
    CK_RV AddAttrsExV220(const CK_ATTRIBUTE* attributes, CK_ULONG count);
    // The same from a class's constant default template.
    CK_RV AddDefaults(DefaultTemplate defaults);
    CK_RV AddDefaultsExV220(DefaultTemplate defaults);
    // Empties the attribute map and forgets the store location; the optional map stays.
    void ClearAttrs();
    void RefreshFlags();
    // The fixed length of CKA_CLASS, CKA_CERTIFICATE_TYPE and the flags CKA_TOKEN, CKA_PRIVATE, CKA_TRUSTED and
    // CKA_MODIFIABLE.
    static bool CheckAttrSize(const CK_ATTRIBUTE* attribute);

    // Sets one attribute that the object has (CKR_TEMPLATE_INCOMPLETE otherwise), with the value's bytes as given.
    CK_RV SetAttrValue(CK_ATTRIBUTE_TYPE type, const void* value, uint32_t length);
    // C_SetAttributeValue over the object, in template order, the first failure stopping. CKA_CLASS,
    // CKA_KEY_TYPE, CKA_TOKEN and CKA_PRIVATE cannot change, nor can CKA_CERTIFICATE_CATEGORY; a sensitive key stays
    // sensitive and an unextractable one unextractable.
    CK_RV SetAttributeValue(const CK_ATTRIBUTE* attributes, CK_ULONG count);
    // C_GetAttributeValue over the object: size queries, copies, and never the value of a sensitive attribute of a
    // key whose CKA_SENSITIVE is true or whose CKA_EXTRACTABLE is false.
    CK_RV GetAttrVal(CK_ATTRIBUTE* attributes, CK_ULONG count) const;
    // True when every attribute of the template object's attribute map is here with an equal value.
    bool MatchTemplateObj(const CP11ObjBase& templateObject) const;

    CK_RV SetObjID(uint32_t id);
    // The object to the debugger output, never a sensitive value.
    void Dump() const;

    // Whether GetAttrVal withholds this type's value: a sensitive type of a private or secret key that is
    // sensitive or not extractable.
    bool IsWithheld(CK_ATTRIBUTE_TYPE type) const;
    // A type that can hold key material in a private or secret key, whatever its flags.
    bool IsSensitiveType(CK_ATTRIBUTE_TYPE type) const;

    uint32_t GetObjID() const { return m_objId; }
    uint32_t GetSlotID() const { return m_slotId; }
    bool IsPrivate() const { return m_private; }
    bool IsToken() const { return m_token; }
    uint32_t GetSessionHandle() const { return m_sessionHandle; }
    void SetSessionHandle(uint32_t session) { m_sessionHandle = session; }
    // The kind text of the class ("Obj_base", "Certificate Object", ...).
    std::wstring GetObjName() const { return m_description; }
    const std::optional<CBuddyPath>& GetStoreLocation() const { return m_storeLocation; }
    void SetStoreLocation(std::optional<CBuddyPath> location) { m_storeLocation = location; }
    const AttrMap& Attrs() const { return m_attrs; }
    const AttrMap& AttrsExV220() const { return m_attrsExV220; }

    // The slot of the object's slot id, through the layer that owns the slots; null when it is gone.
    IObjectSlot* FindSlot() const { return FindObjectSlot(m_slotId); }

protected:
    void SetObjName(std::wstring description) { m_description = std::move(description); }

private:
    static CK_RV _Insert(AttrMap& map, CK_ATTRIBUTE_TYPE type, ByteView value);
    static CK_RV _AddEntries(AttrMap& map, const CK_ATTRIBUTE* attributes, CK_ULONG count);
    static CK_RV _AddDefaults(AttrMap& map, DefaultTemplate defaults);
    // Stored entries up to the first damaged one; a type the object lacks is added, or CKR_TEMPLATE_INCONSISTENT.
    CK_RV _ApplyStoredEntries(ByteView entries, bool addUnknown);
    // The rule that a change through SetAttributeValue must pass before it is applied.
    CK_RV _CheckChange(const CK_ATTRIBUTE& entry) const;
    CK_RV _GetOne(CK_ATTRIBUTE& entry, bool& invalid, bool& withheld, bool& tooSmall) const;

    uint32_t m_objId = 0;
    uint32_t m_sessionHandle = 0;
    bool m_private = true;
    bool m_token = false;
    // A secret key's record holds its value.
    SecureBytes m_record;
    AttrMap m_attrs;
    uint32_t m_slotId;
    std::wstring m_description = L"Obj_base";
    std::optional<CBuddyPath> m_storeLocation;
    AttrMap m_attrsExV220;
};

} // namespace useal
