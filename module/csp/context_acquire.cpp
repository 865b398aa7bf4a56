// Acquiring and releasing a context: the container string, the choice of the slot, and the creation and deletion of
// containers. The acquire takes one slot lock at a time and none while it waits for a reader or shows the token
// selection dialog.
#include "csp/context.h"

#include "foundation/container_name.h"
#include "foundation/text.h"
#include "foundation/trace.h"
#include "objects/container.h"
#include "p11/environment.h"
#include "slots/slot.h"
#include "ui/select_slot.h"

#include <objbase.h>

#include <cstdio>
#include <vector>

namespace useal {
namespace {

constexpr DWORD kVerifyContextBits = CRYPT_VERIFYCONTEXT; // all four bits make a verify context
constexpr size_t kLongestContainerName = 259;
// Together with the pause below this bounds the wait in _SelectSlot: 20 tries with a pause between
// them, so 19 pauses of 1000 ms, about 19 seconds.
constexpr int kReaderTries = 20;
constexpr DWORD kReaderTryPause = 1000;

// A slot that an acquire can bind to: its token there, understood, with its driver and valid token information.
bool IsUsable(CSlot& slot) {
    return slot.IsTokenPresent() && slot.IsTokenRecognized() && slot.GetToken() && slot.GetStore() &&
           slot.GetStore()->IsTokenInfoValid();
}

// Weaker than IsUsable: it asks nothing about the driver or the token information. _SelectSlot
// counts candidates with it, and OnAcquireContext applies the stricter test to the slot that comes
// back.
bool IsReady(CSlot& slot) {
    return slot.IsTokenPresent() && slot.IsTokenRecognized();
}

// The name of a new container when the caller gave none: a new GUID in upper-case hexadecimal.
std::wstring NewContainerName() {
    GUID guid{};
    // Any result but S_OK leads to the one fixed fallback name. A second container made that way
    // on the same token meets the name check in OnAcquireContext and ends in NTE_EXISTS.
    if (CoCreateGuid(&guid) != S_OK) {
        TRACE_ERROR("Can not generate GUID, use default GUID: %s", kFallbackContainerName);
        return StringToWString(kFallbackContainerName, CP_ACP);
    }
    // The text takes 32 hexadecimal digits, four hyphens and the terminating zero, 37 bytes in
    // all.
    char text[40];
    std::snprintf(text, sizeof text, "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    TRACE("GUID generated OK, GUID: %s", text);
    return StringToWString(text, CP_ACP);
}

} // namespace

BOOL CCspContext::OnAcquireContext(HCRYPTPROV* phProv, LPCSTR pszContainer, DWORD dwFlags, PVTableProvStruc) {
    if (!phProv)
        return CspFail(ERROR_INVALID_PARAMETER);
    *phProv = m_providerHandle;
    m_slotId = 0;

    const bool newKeySet = (dwFlags & CRYPT_NEWKEYSET) != 0;
    const bool deleteKeySet = (dwFlags & CRYPT_DELETEKEYSET) != 0;
    // A single one of the four verify bits is enough to refuse creating or deleting, while
    // verifyContext below needs all four. A call with just some of them and neither key set flag
    // goes on as an ordinary context.
    if ((newKeySet && deleteKeySet) || ((dwFlags & kVerifyContextBits) != 0 && (newKeySet || deleteKeySet)))
        return CspFail(static_cast<uint32_t>(NTE_BAD_FLAGS));

    const std::wstring identity = StringToWString(pszContainer ? pszContainer : "", CP_ACP);
    std::wstring readerName;
    std::wstring containerName;
    if (!SplitReaderContainerName(identity.c_str(), readerName, containerName))
        return CspFail(static_cast<uint32_t>(NTE_BAD_FLAGS));
    TRACE("Identity: [%s] ReaderName: [%s] ContainerName: [%s]", WStringToString(identity, CP_ACP).c_str(),
          WStringToString(readerName, CP_ACP).c_str(), WStringToString(containerName, CP_ACP).c_str());

    const bool verifyContext = (dwFlags & kVerifyContextBits) == kVerifyContextBits;
    m_acquireFlags[1] = (dwFlags & CRYPT_SILENT) != 0 ? 1 : 0;
    if (verifyContext) {
        m_acquireFlags[0] = 1;
        // A verify context records here whether the caller named anything. Without a container
        // string it gets 0 and can end in the tokenless path at the bottom of this method.
        m_acquireFlags[2] = identity.empty() ? 0 : 1;
    } else {
        m_acquireFlags[2] = 1;
    }

    // The name rules apply to creation alone; opening and deleting look the name up as it was
    // given. The length is counted in wide characters, so 259 pass and 260 are refused, and a
    // generated name of 36 fits.
    if (newKeySet) {
        if (containerName.empty())
            containerName = NewContainerName();
        if (containerName.size() > kLongestContainerName || containerName.find(L'\\') != std::wstring::npos)
            return CspFail(static_cast<uint32_t>(NTE_BAD_KEYSET_PARAM));
    }

    KSCSP11Env& env = *GetKSCSP11Env();
    // Runs before the first slot query below and while this method holds no slot lock.
    env.m_slotMgr.PreLoadAllData();
    TRACE("preload finished");

    CSlot* slot = nullptr;
    if (NeedsToken()) {
        if (!_SelectSlot(dwFlags, containerName, readerName, &slot))
            return CspFail(static_cast<uint32_t>(NTE_FAIL));
        // _SelectSlot may return a slot whose token is present but has no valid token information,
        // for example after its wait for a named reader ran out. This test stops such a slot
        // before the context is bound to it.
        if (!slot || !IsUsable(*slot))
            return CspFail(static_cast<uint32_t>(SCARD_E_NO_SMARTCARD));
        m_slotId = slot->GetSlotID();
    }

    // The slot pointer was filled only if NeedsToken() held above. This branch therefore relies on
    // NeedsToken() being true for every context that is not a verify context.
    if (!verifyContext || NeedsToken()) {
        if (slot->Lock() != CKR_OK)
            return CspFail(ERROR_BUSY);
        // Declared after Lock() has succeeded, so the failing path above has nothing to give back,
        // and every return below leaves the scope through this holder.
        const LockSlotHolder unlock(slot);
        if (slot->CheckUpdate() != CKR_OK)
            return CspFail(static_cast<uint32_t>(NTE_FAIL));
        if (newKeySet) {
            // The login comes before the name lookup and before anything is written. FALSE goes
            // back without a CspFail here, so this method adds no error code of its own.
            if (!_LoginWithUIMgr())
                return FALSE;
            if (slot->GetContainer_strName(containerName))
                return CspFail(static_cast<uint32_t>(NTE_EXISTS));
            CP11Obj_Container* created = nullptr;
            const CK_RV result = slot->CreateContainer(containerName, &created);
            if (result == 0xE2) // the token is write-protected
                return CspFail(ERROR_WRITE_PROTECT);
            if (result != CKR_OK)
                return CspFail(static_cast<uint32_t>(NTE_FAIL));
            // The members change only after the token has accepted the container, so a failed
            // creation leaves the previous container object and name in place.
            m_containerObject = created;
            m_containerName = containerName;
        } else if (deleteKeySet) {
            if (!_LoginWithUIMgr())
                return FALSE;
            if (!slot->GetContainer_strName(containerName))
                return CspFail(static_cast<uint32_t>(NTE_BAD_KEYSET));
            if (slot->DestroyContainer(containerName) != CKR_OK)
                return CspFail(static_cast<uint32_t>(NTE_FAIL));
            // The object pointer is dropped as soon as the container is destroyed, before the
            // session keys go, so nothing that runs during the release can reach the deleted
            // container through it. The slot lock is still held here.
            m_containerObject = nullptr;
            OnReleaseContext(0);
        } else {
            m_containerObject = slot->GetContainer_strName(containerName);
            if (!m_containerObject) {
                TRACE("err return NTE_BAD_KEYSET");
                return CspFail(static_cast<uint32_t>(NTE_BAD_KEYSET));
            }
            // The container's own spelling, and the name of the default container.
            m_containerName = m_containerObject->GetName();
        }
        return TRUE;
    }

    // A verify context without a container string: the first token, with its default container if it has one.
    SlotMap slots = env.m_slotMgr.GetSlotMap(true);
    // The wider map is a fallback for when the first one has no entry.
    if (slots.empty())
        slots = env.m_slotMgr.GetSlotMap(false);
    // No slot at all is still a success: m_slotId stays 0, and OnImportKey takes that value as the
    // sign to choose a slot later.
    if (slots.empty())
        return TRUE;
    CSlot* first = slots.begin()->second;
    m_slotId = first->GetSlotID();
    // The slot is bound even when its token cannot be used; just the search for a default
    // container is skipped. A successful acquire can thus leave m_containerObject null.
    if (IsUsable(*first)) {
        if (first->Lock() != CKR_OK)
            return CspFail(ERROR_BUSY);
        const LockSlotHolder unlock(first);
        m_containerObject = first->GetDefaultContainer();
        if (m_containerObject)
            m_containerName = m_containerObject->GetName();
    }
    return TRUE;
}

// Tries the cheapest answer first: the slot already bound, then the named reader, then the single
// ready slot, then a choice among candidates. On failure neither *chosen nor m_slotId has been
// changed.
BOOL CCspContext::_SelectSlot(DWORD dwFlags, const std::wstring& containerName, const std::wstring& readerName,
                              CSlot** chosen) {
    KSCSP11Env& env = *GetKSCSP11Env();
    CSlotManager& slots = env.m_slotMgr;

    // A context that is bound already keeps its slot when the names lead there again.
    if (CSlot* bound = _GetSlot()) {
        if (!readerName.empty() && readerName == bound->GetSlotName() && !containerName.empty() &&
            bound->HasContainer(containerName)) {
            *chosen = bound;
            return TRUE;
        }
    }

    if (!readerName.empty()) {
        CSlot* named = nullptr;
        for (int attempt = 0; attempt < kReaderTries; ++attempt) {
            // The reader is looked up afresh on each try, so one that is plugged in, or gets its
            // token, during the wait is found.
            named = slots.GetSlotByName(readerName);
            const bool present = named && named->IsTokenPresent();
            const bool valid = present && named->GetStore() && named->GetStore()->IsTokenInfoValid();
            if (valid)
                break;
            TRACE("pSlot[0x%08X],IsTokenPresent[0x%08X],store[0x%08X],isRecognized[0x%08X]", named ? 1u : 0u,
                  present ? 1u : 0u, named && named->GetStore() ? 1u : 0u,
                  named && named->IsTokenRecognized() ? 1u : 0u);
            if (attempt + 1 < kReaderTries)
                Sleep(kReaderTryPause);
        }
        TRACE("slot populated");
        if (!named) {
            TRACE_ERROR("no slot with name: %s", WStringToString(readerName, CP_ACP).c_str());
            return CspFail(static_cast<uint32_t>(SCARD_E_UNKNOWN_READER));
        }
        // Presence is enough here, although the loop waited for valid token information too. A
        // token that is present but not yet readable is handed on for the caller to judge.
        if (!named->IsTokenPresent()) {
            TRACE_ERROR("no token in slot with id: %d", static_cast<int>(named->GetSlotID()));
            return CspFail(static_cast<uint32_t>(SCARD_E_NO_SMARTCARD));
        }
        *chosen = named;
        m_slotId = named->GetSlotID();
        return TRUE;
    }

    const SlotMap ready = slots.GetSlotMap(true);
    if (ready.empty()) {
        TRACE_ERROR("no token present.");
        return CspFail(static_cast<uint32_t>(SCARD_E_NO_SMARTCARD));
    }
    // A single ready slot is taken without comparing containerName. If the container is not on it,
    // the lookup in OnAcquireContext reports NTE_BAD_KEYSET.
    if (ready.size() == 1) {
        if (!ready.begin()->second)
            return CspFail(static_cast<uint32_t>(NTE_FAIL));
        *chosen = ready.begin()->second;
        m_slotId = (*chosen)->GetSlotID();
        return TRUE;
    }

    // A container about to be created is on no token yet, so a search by its name could not offer
    // a place for it; the full slot map is used instead.
    const SlotMap candidates = containerName.empty()         ? slots.GetSlotList(containerName)
                               : (dwFlags & CRYPT_NEWKEYSET) ? slots.GetSlotMap(false)
                                                             : slots.GetSlotList(containerName);
    size_t readyCandidates = 0;
    for (const auto& [id, candidate] : candidates)
        if (candidate && IsReady(*candidate))
            ++readyCandidates;
    if (readyCandidates == 0) {
        TRACE_ERROR("no slot available.");
        return CspFail(static_cast<uint32_t>(NTE_BAD_KEYSET));
    }

    // Zero means that nothing was chosen, in line with m_slotId, where zero means unbound.
    uint32_t choice = 0;
    // A silent context must not show the dialog, so it takes the first entry even when there are
    // several.
    if (candidates.size() == 1 || IsSilent()) {
        choice = candidates.begin()->first;
    } else {
        const uint32_t shown = ShowSelectSlot(this, candidates, &choice);
        if (shown != 0)
            return CspFail(shown);
    }
    // The slot is fetched again by its number because the dialog may have stayed open for long; if
    // the manager no longer has it, the call fails with NTE_FAIL.
    CSlot* picked = choice != 0 ? slots.GetSlot(choice) : nullptr;
    if (!picked)
        return CspFail(static_cast<uint32_t>(NTE_FAIL));
    m_slotId = choice;
    *chosen = picked;
    return TRUE;
}

// Also called by OnAcquireContext after a container was deleted. The results of the single key
// deletions are not looked at, and the method returns TRUE in each case.
BOOL CCspContext::OnReleaseContext(DWORD) {
    // The session keys go as CPDestroyKey would destroy them; hashes stay until the context itself goes.
    std::vector<uint32_t> keys;
    // The handles are copied first because OnDestroyKey may remove entries from m_sessionKeys,
    // which would invalidate an iterator that is walking the map.
    keys.reserve(m_sessionKeys.size());
    for (const auto& [handle, record] : m_sessionKeys)
        keys.push_back(handle);
    for (const uint32_t handle : keys)
        OnDestroyKey(handle);
    m_sessionKeys.clear();
    return TRUE;
}

} // namespace useal
