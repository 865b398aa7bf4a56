// The slot's key containers: the token objects that group a key set under a name for the provider and the SKF layer.
// Names are ANSI text on the token; the slot looks them up without regard to case, the provider exactly.
#include "foundation/certificates.h"
#include "foundation/os_info.h"
#include "foundation/procedure.h"
#include "foundation/result.h"
#include "foundation/text.h"
#include "foundation/trace.h"
#include "objects/container.h"
#include "objects/storage_objects.h"
#include "share/source/kernel_owners.h"
#include "slots/slot.h"

#include <windows.h>

#include <array>
#include <cwctype>
#include <memory>
#include <mutex>
#include <optional>

namespace useal {
namespace {

// The SKF codes of the container-type query and of the key-pair generation's container step.
constexpr CK_RV kSarFail = 0x0A000001;
constexpr CK_RV kSarObjErr = 0x0A00000D;

// A name of this many characters or more does not fit the provider's container names.
constexpr size_t kMaxContainerNameLength = 260;

// Maps one wchar_t at a time through the C locale, so the length never changes. Names compare
// without regard to case only when both sides have gone through here.
std::wstring Upper(std::wstring text) {
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

// Null passes through as null, so callers may hand on a lookup's result unchecked. An object
// without CKA_CLASS is turned away too, because an empty optional equals no value.
CP11Obj_Container* AsContainer(CP11ObjBase* object) {
    if (!object || object->GetUlong(CKA_CLASS) != CKO_CONTAINER)
        return nullptr;
    return dynamic_cast<CP11Obj_Container*>(object);
}

// The object's CKA_CONTAINER_NAME up to its NUL; empty when it has none.
std::string ContainerNameOf(const CP11ObjBase& object) {
    const CP11ObjAttr* name = object.GetAttr(CKA_CONTAINER_NAME);
    if (!name)
        return {};
    const std::string_view text = BytesText(name->Bytes());
    // CreateContainer stores the terminator with the name, and it must not take part in
    // comparisons. Without a NUL, find gives npos and substr keeps the whole text.
    return std::string(text.substr(0, text.find('\0')));
}

// The computer's DNS domain, upper-cased; kept for the process, so that a failed query keeps an earlier answer.
std::wstring ComputerDomain() {
    static std::mutex lock;
    static std::wstring domain;
    // Held through the whole query, since the kept domain is both read and replaced below; callers
    // get a copy.
    const std::lock_guard hold(lock);
    if (g_osVersion.IsWin9x())
        return domain;
    using GetComputerNameExAFunction = BOOL(WINAPI*)(COMPUTER_NAME_FORMAT, LPSTR, LPDWORD);
    // The library is released when the function returns, so the function pointer must not be kept
    // beyond this call.
    const OwnedLibrary kernel(LoadSystemLibrary(L"kernel32.dll"));
    const auto getName = kernel ? reinterpret_cast<GetComputerNameExAFunction>(
                                      reinterpret_cast<void*>(GetProcAddress(kernel.get(), "GetComputerNameExA")))
                                : nullptr;
    std::array<char, 260> name{};
    // In and out: the buffer's room in characters going in. A domain that does not fit makes the
    // call fail, and the kept answer is returned.
    DWORD size = static_cast<DWORD>(name.size());
    if (!getName || !getName(ComputerNamePhysicalDnsDomain, name.data(), &size))
        return domain;
    name.back() = '\0';
    TRACE("Domain name: %s", name.data());
    if (name[0] == '\0')
        return domain;
    domain = Upper(StringToWString(name.data(), 0));
    TRACE_HEX(kTracePlain, "Computer Domain Name(WSTR):", domain.data(),
              static_cast<uint32_t>(domain.size() * sizeof(wchar_t)));
    TRACE("Computer Domain Name(CSTR): %s", name.data());
    return domain;
}

bool EndsWithDomain(const wchar_t* name, const std::wstring& domain) {
    const std::wstring upper = Upper(name);
    if (upper.size() > domain.size() && upper.compare(upper.size() - domain.size(), domain.size(), domain) == 0)
        return true;
    TRACE_WIDE(kTracePlain, L"wcscmp() return not zero: %ls", upper.c_str());
    return false;
}

// Whether one of the certificate's alternative names, the user principal name first, lies in the domain.
bool InDomain(ByteView der, const std::wstring& domain) {
    std::array<wchar_t, 1024> other{};
    std::array<wchar_t, 1024> rfc822{};
    uint32_t otherSize = static_cast<uint32_t>(other.size());
    uint32_t rfc822Size = static_cast<uint32_t>(rfc822.size());
    if (!GetCertSubjectAltNames(der.data(), static_cast<uint32_t>(der.size()), other.data(), &otherSize, rfc822.data(),
                                &rfc822Size))
        return false;
    // Both texts are used as zero-terminated strings from here on, so the last place is closed
    // whatever was written.
    other.back() = rfc822.back() = L'\0';
    if (other[0] != L'\0') {
        TRACE_WIDE(kTracePlain, L"Got Other Name: %ls", other.data());
        if (EndsWithDomain(other.data(), domain)) {
            TRACE("OK, found the cert with this domain.");
            return true;
        }
    }
    if (rfc822[0] != L'\0') {
        TRACE_WIDE(kTracePlain, L"Got RFC822 Name: %ls", rfc822.data());
        if (EndsWithDomain(rfc822.data(), domain)) {
            TRACE("OK, found the cert with this domain.");
            return true;
        }
    }
    return false;
}

uint64_t Ticks(const FILETIME& time) {
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // High 1 and low 2 give 4294967298.
    return uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime;
}

// The newest certificate of a kind and its container; of two equally new ones the first stays.
struct Newest {
    CP11Obj_Container* container = nullptr;
    uint64_t notBefore = 0;

    void Offer(CP11Obj_Container* candidate, uint64_t time) {
        // The null check lets the first candidate in even with time 0; the strict comparison keeps
        // the earlier of two equal ones.
        if (!container || time > notBefore) {
            container = candidate;
            notBefore = time;
        }
    }
};

} // namespace

// The new object belongs to the unique_ptr until AddObject succeeds, then to the object map. The
// caller's pointer is cleared first and set only at the very end, so it stays null on every
// failure; it may itself be null when the caller does not need the container.
CK_RV CSlot::CreateContainer(const std::wstring& name, CP11Obj_Container** container) {
    TRACE_SCOPE("CSlot_CreateContainer");
    if (container)
        *container = nullptr;
    // The longest name accepted has 259 characters, which leaves room for a terminator in 260.
    if (name.size() >= kMaxContainerNameLength)
        return CKR_ATTRIBUTE_VALUE_INVALID;
    if (name.find(L'\\') != std::wstring::npos)
        return CKR_ARGUMENTS_BAD;
    // A container that no lookup could find would only take room on the token.
    const std::string ansiName = WStringToString(name, 0);
    if (ansiName.empty())
        return CKR_ARGUMENTS_BAD;
    // A removal that has not been cleared yet.
    if (!m_tokenPresent && m_tokenRecognized && m_pToken)
        return CKR_TOKEN_NOT_PRESENT;

    auto created = std::make_unique<CP11Obj_Container>(m_slotId);
    RETURN_IF_FAILED(created->SetDefaultAttrs());
    // A zero handle marks an empty place, so the container starts without keys or certificates.
    const std::array<uint8_t, kContainerTableSize> table{};
    RETURN_IF_FAILED(created->SetAttrValue(CKA_VALUE, table.data(), static_cast<uint32_t>(table.size())));
    RETURN_IF_FAILED(
        created->SetAttrValue(CKA_CONTAINER_NAME, ansiName.c_str(), static_cast<uint32_t>(ansiName.size() + 1)));
    // Fails when the slot has no store. This has to come before the store is dereferenced below.
    RETURN_IF_FAILED(_CreateKeySetDataObj(created.get()));
    if (!AddObject(created.get()))
        return CKR_GENERAL_ERROR;
    // The map owns the object from here on; keeping it in the unique_ptr as well would delete it
    // twice.
    CP11Obj_Container* added = created.release();
    if (const CK_RV rv = m_pStore->CreateContainer(added); rv != CKR_OK) {
        // Takes the object out of the map and deletes it, so neither it nor `added` may be used
        // afterwards.
        RemoveObject(added->GetObjID());
        return rv;
    }
    if (container)
        *container = added;
    return CKR_OK;
}

CK_RV CSlot::DestroyContainer(const std::wstring& name) {
    if (!m_pStore)
        return CKR_GENERAL_ERROR;
    return m_pStore->DestroyContainer(name);
}

// Containers without a name are left out, and of two with exactly the same name the first in the
// object map stays. The pointers are borrowed from the object map and end with their objects.
ContainerMap CSlot::GetContainerList() {
    ContainerMap containers;
    for (const auto& [handle, object] : m_objs) {
        CP11Obj_Container* container = AsContainer(object);
        if (!container)
            continue;
        const std::string name = ContainerNameOf(*container);
        if (!name.empty())
            containers.emplace(StringToWString(name, 0), container);
    }
    return containers;
}

CP11Obj_Container* CSlot::GetContainer_strName(const std::wstring& name) {
    TRACE_SCOPE("CSlot_GetContainer_strName");
    // The search itself reads only the object map, but without a store and a driver no container
    // is offered, not even one still in the map.
    if (!m_pStore || !m_pToken) {
        TRACE_ERROR("GetContainer 0x%08X,0x%08X", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m_pStore.get())),
                    static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m_pToken.get())));
        return nullptr;
    }
    if (name.empty())
        return GetDefaultContainer();
    const std::wstring wanted = Upper(name);
    for (const auto& [handle, object] : m_objs) {
        CP11Obj_Container* container = AsContainer(object);
        // A nameless container gives an empty text, which cannot equal the wanted name because the
        // empty name was handled above.
        if (container && Upper(StringToWString(ContainerNameOf(*container), 0)) == wanted)
            return container;
    }
    TRACE_WARN("GetContainer ret NULL_PTR by Container name");
    return nullptr;
}

// Ranks the containers by their certificates: a smart card logon certificate of the computer's
// domain comes first, then the newest other logon certificate, then the newest certificate of
// another kind. With none of these the first container in name order is the answer, so null means
// that no named container exists. A logon certificate from 2020 thus wins over a plain one from
// 2024.
CP11Obj_Container* CSlot::GetDefaultContainer() {
    TRACE_SCOPE("CSlot_GetDefaultContainer");
    const ContainerMap containers = GetContainerList();
    if (containers.empty())
        return nullptr;
    const std::wstring domain = ComputerDomain();

    CP11Obj_Container* fallback = nullptr;
    CP11Obj_Container* domainMatch = nullptr;
    Newest logon;
    Newest other;
    for (const auto& [name, container] : containers) {
        if (!fallback)
            fallback = container;
        // A container can hold a certificate in each of the two places, and each competes on its
        // own for the same container.
        for (const int32_t index : {RSA_EXCHANGE_CERT_INDEX, RSA_SIGNATURE_CERT_INDEX}) {
            const uint32_t handle = container->GetHandle(index);
            CP11ObjBase* certificate = handle ? GetObject(handle) : nullptr;
            const CP11ObjAttr* value = certificate ? certificate->GetAttr(CKA_VALUE) : nullptr;
            if (!value || value->IsEmpty())
                continue;
            // The time is written only for a certificate that decodes: one that does not takes no part.
            FILETIME notBefore{0xFFFFFFFF, 0xFFFFFFFF};
            const bool isLogon = IsSmartCardLogonCert(value->Value(), value->Length(), &notBefore);
            // Both halves still at 0xFFFFFFFF make UINT64_MAX, the mark that no time was written.
            // Without this check such a value would count as the newest certificate.
            if (Ticks(notBefore) == UINT64_MAX)
                continue;
            if (!isLogon)
                other.Offer(container, Ticks(notBefore));
            else if (!domain.empty() && InDomain(value->Bytes(), domain))
                domainMatch = container;
            else
                logon.Offer(container, Ticks(notBefore));
        }
    }
    if (domainMatch)
        return domainMatch;
    if (logon.container)
        return logon.container;
    return other.container ? other.container : fallback;
}

// The handle is that of a key or certificate held in a container, not the container's own: each
// container's table is searched for it.
CP11Obj_Container* CSlot::GetContainer_ulObjID(uint32_t handle) {
    TRACE_SCOPE("CSlot_GetContainer_ulObjID");
    // No object has the handle 0: in a table it marks an empty place.
    if (handle != 0) {
        for (const auto& [id, object] : m_objs)
            if (CP11Obj_Container* container = AsContainer(object); container && container->IndexOfHandle(handle) != 0)
                return container;
    }
    TRACE("not find con obj");
    return nullptr;
}

// Differs from GetContainer_strName in case: with "Key" on the token, "KEY" is not found here but
// is found there.
bool CSlot::HasContainer(const std::wstring& name) {
    return GetContainerList().contains(name);
}

// Finds or creates the container named by the object and enters the object's id in its table. The
// object must already have its id, so AddObject comes first. Null stands for a wrong class, a
// missing name and any failed step alike.
CP11Obj_Container* CSlot::_AttachKeyToContainer(CP11ObjBase* object) {
    if (!object)
        return nullptr;
    const std::optional<uint32_t> objectClass = object->GetUlong(CKA_CLASS);
    if (objectClass != CKO_CERTIFICATE && objectClass != CKO_PUBLIC_KEY && objectClass != CKO_PRIVATE_KEY)
        return nullptr;
    const std::string name = ContainerNameOf(*object);
    if (name.empty())
        return nullptr;
    const std::wstring wideName = StringToWString(name, 0);
    CP11Obj_Container* container = GetContainer_strName(wideName);
    // The lookup ignores case, so a key naming "KEY" joins an existing "Key" and no second
    // container is made.
    if (!container && CreateContainer(wideName, &container) != CKR_OK)
        return nullptr;

    uint32_t index = 0;
    if (objectClass == CKO_CERTIFICATE) {
        const auto* certificate = dynamic_cast<const CP11Obj_Cert*>(object);
        // Index 0 means that the object does not tell its place; the exchange place is then taken,
        // here and for keys below.
        index = certificate ? certificate->GetObjIndexInCtn() : 0;
        if (index == 0)
            index = RSA_EXCHANGE_CERT_INDEX;
    } else {
        index = KeyObjIndexInCtn(*object);
        if (index == 0)
            index = objectClass == CKO_PUBLIC_KEY ? RSA_EXCHANGE_PUBKEY_INDEX : RSA_EXCHANGE_PRVKEY_INDEX;
    }
    // The order matters: the table changes in memory, UpdateObject passes the container on, and
    // the flush then writes what is pending to the token.
    if (container->SetHandle(static_cast<int32_t>(index), object->GetObjID()) != CKR_OK ||
        UpdateObject(container) != CKR_OK || m_pStore->FlushDirtyMemToToken() != CKR_OK)
        return nullptr;
    return container;
}

// Copies only the key type to the container; the key's handle is not entered in the table. A
// container that is not found still gives CKR_OK, while a key without a type or name attribute is
// refused with an SKF code.
CK_RV CSlot::_AttachPublicKeyToContainer(CP11ObjBase* publicKey) {
    const CP11ObjAttr* keyType = publicKey ? publicKey->GetAttr(CKA_KEY_TYPE) : nullptr;
    if (!keyType || !publicKey->GetAttr(CKA_CONTAINER_NAME))
        return kSarObjErr;
    // An empty name finds the default container.
    CP11Obj_Container* container = GetContainer_strName(StringToWString(ContainerNameOf(*publicKey), 0));
    if (container && container->SetAttrValue(CKA_KEY_TYPE, keyType->Value(), keyType->Length()) != CKR_OK)
        return kSarFail;
    return CKR_OK;
}

CK_RV CSlot::GetContainerKeyType(CP11ObjBase* container, uint32_t* keyType) {
    if (!keyType || !AsContainer(container))
        return kSarObjErr;
    const std::string name = ContainerNameOf(*container);
    // The object passed in must also be reachable by name in the slot, which fails once the store
    // or the driver is gone. The type is still read from the object passed in.
    if (name.empty() || !GetContainer_strName(StringToWString(name, 0)))
        return kSarObjErr;
    const std::optional<uint32_t> type = container->GetUlong(CKA_KEY_TYPE);
    if (!type)
        return kSarObjErr;
    *keyType = *type;
    return 0;
}

CK_RV CSlot::_CreateKeySetDataObj(CP11Obj_Container*) {
    return m_pStore ? CKR_OK : CKR_GENERAL_ERROR;
}

bool CSlot::_DeleteKeySetDataObj(const std::wstring&) {
    return m_pStore != nullptr;
}

} // namespace useal
