#include "share/source/security_attributes.h"

#include "foundation/os_info.h"
#include "foundation/procedure.h"

#include <sddl.h>

#include <array>

namespace useal {
namespace {

struct AccessEntry {
    WELL_KNOWN_SID_TYPE who;
    DWORD rights;
};

// For mutexes and events, read, write and synchronize let a user wait on them and change their state; for mappings,
// map them for reading and writing.
constexpr std::array kAccessList{
    AccessEntry{WinLocalSystemSid, GENERIC_ALL},
    AccessEntry{WinBuiltinAdministratorsSid, GENERIC_ALL},
    AccessEntry{WinInteractiveSid, GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE},
};

// Low integrity, no write up: a browser's protected mode may still open the objects for writing.
constexpr wchar_t kLowIntegritySddl[] = L"S:(ML;;NW;;;LW)";

using ConvertSddl = BOOL(WINAPI*)(LPCWSTR, DWORD, PSECURITY_DESCRIPTOR*, PULONG);

} // namespace

SecurityAttributes g_securityAttributes;

SecurityAttributes::SecurityAttributes(Label label) {
    if (g_osVersion.IsWin9x())
        return;
    if (!InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION) || !_BuildAccessList())
        return;
    m_attributes.nLength = sizeof m_attributes;
    m_attributes.lpSecurityDescriptor = &m_descriptor;
    m_attributes.bInheritHandle = FALSE;
    m_built = true;
    if (label == kLowIntegrityLabel)
        _AddLowIntegrityLabel();
}

SecurityAttributes::~SecurityAttributes() = default;

bool SecurityAttributes::_BuildAccessList() {
    std::array<std::array<uint8_t, SECURITY_MAX_SID_SIZE>, kAccessList.size()> sids{};
    DWORD size = sizeof(ACL);
    for (size_t i = 0; i < kAccessList.size(); ++i) {
        DWORD sidSize = SECURITY_MAX_SID_SIZE;
        if (!CreateWellKnownSid(kAccessList[i].who, nullptr, sids[i].data(), &sidSize))
            return false;
        size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sids[i].data());
    }
    m_accessList.assign(size, 0);
    auto* acl = reinterpret_cast<ACL*>(m_accessList.data());
    if (!InitializeAcl(acl, size, ACL_REVISION))
        return false;
    for (size_t i = 0; i < kAccessList.size(); ++i) {
        if (!AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, kAccessList[i].rights,
                                   sids[i].data()))
            return false;
    }
    return SetSecurityDescriptorDacl(&m_descriptor, TRUE, acl, FALSE) &&
           SetSecurityDescriptorControl(&m_descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
}

// Systems before Vista know no labels and lack the conversion or refuse the text: the descriptor then stays unlabelled.
void SecurityAttributes::_AddLowIntegrityLabel() {
    m_advapi.reset(LoadSystemLibrary(L"advapi32.dll"));
    const auto convert =
        GetProcedure<ConvertSddl>(m_advapi.get(), "ConvertStringSecurityDescriptorToSecurityDescriptorW");
    PSECURITY_DESCRIPTOR converted = nullptr;
    if (!convert || !convert(kLowIntegritySddl, SDDL_REVISION_1, &converted, nullptr))
        return;
    m_labelDescriptor.reset(converted);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    ACL* sacl = nullptr;
    if (GetSecurityDescriptorSacl(converted, &present, &sacl, &defaulted) && present && sacl)
        SetSecurityDescriptorSacl(&m_descriptor, TRUE, sacl, FALSE);
}

} // namespace useal
