// The 23 provider exports: each is its frame, the pointer checks of its arguments and the dispatcher that finds the
// context and locks its slot; the work is the context's handler.
#include "crypto/random.h"
#include "csp/export_frame.h"
#include "foundation/owned.h"
#include "p11/environment.h"
#include "slots/slot.h"

namespace useal {
namespace {

BOOL InvalidParameter() {
    return CspFail(ERROR_INVALID_PARAMETER);
}

BOOL AcquireContext(HCRYPTPROV* phProv, LPCSTR pszContainer, DWORD dwFlags, PVTableProvStruc pVTable) {
    CCspContextManager& manager = GetCspContextManager(*GetKSCSP11Env());
    const std::shared_ptr<CCspContext> context = manager.CreateContext();
    if (!context)
        return CspFail(static_cast<uint32_t>(NTE_FAIL));
    // A failed acquire leaves no context, whatever the caller's pointer was, also when it ends in an exception that
    // the frame answers.
    ScopeExit leaveNoContext([&] {
        manager.ReleaseContext(context->m_providerHandle);
        if (phProv)
            *phProv = 0xFFFFFFFF;
    });
    const BOOL result = context->OnAcquireContext(phProv, pszContainer, dwFlags, pVTable);
    if (result != TRUE)
        return result;
    leaveNoContext.Dismiss();
    // The host gives no handle back after a deletion and never releases it: the context would stay for the life of
    // the process.
    if ((dwFlags & CRYPT_DELETEKEYSET) != 0)
        manager.ReleaseContext(context->m_providerHandle);
    return result;
}

BOOL ReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    return CspDispatch(hProv, kWithSlotLock, [&](CCspContext& context) {
        context.OnReleaseContext(dwFlags);
        const uint32_t released = GetCspContextManager(*GetKSCSP11Env()).ReleaseContext(context.m_providerHandle);
        return released == 0 ? TRUE : CspFail(released);
    });
}

BOOL GenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
    return CspDispatch(hProv, kWithoutSlotLock, [&](CCspContext&) {
        if (!pbBuffer)
            return InvalidParameter();
        if (dwLen != 0 && GenerateRandomBytes(pbBuffer, dwLen) != dwLen)
            return CspFail(static_cast<uint32_t>(NTE_FAIL));
        return TRUE;
    });
}

} // namespace

std::shared_ptr<CCspContext> CspFindContext(HCRYPTPROV hProv) {
    TRACE("hProv = 0x%08X", static_cast<unsigned>(hProv));
    std::shared_ptr<CCspContext> context =
        GetCspContextManager(*GetKSCSP11Env()).Find(static_cast<uint32_t>(hProv & 0xFFFFFFFF));
    if (!context)
        SetCspLastError(static_cast<uint32_t>(NTE_BAD_UID));
    return context;
}

BOOL CspDispatch(HCRYPTPROV hProv, CspLocking locking, const std::function<BOOL(CCspContext&)>& handler) {
    const std::shared_ptr<CCspContext> context = CspFindContext(hProv);
    if (!context)
        return FALSE;
    if (locking == kWithoutSlotLock)
        return handler(*context);
    CSlot* slot = context->_GetSlot();
    if (!slot)
        return handler(*context);
    if (slot->Lock() != CKR_OK)
        return CspFail(static_cast<uint32_t>(NTE_BAD_UID));
    const LockSlotHolder unlock(slot);
    if (slot->IsTokenPresent()) {
        if (slot->CheckUpdate() != CKR_OK)
            return CspFail(static_cast<uint32_t>(NTE_FAIL));
    } else {
        // A token that left took its objects with it, and no refresh has run since to tell the context: its
        // container object is looked up again, which finds none until the token is back.
        context->_LoadContainerObj();
    }
    return handler(*context);
}

} // namespace useal

using namespace useal;

extern "C" {

BOOL WINAPI CPAcquireContext(HCRYPTPROV* phProv, LPCSTR pszContainer, DWORD dwFlags, PVTableProvStruc pVTable) {
    return CspExport("CPAcquireContext", [&] {
        TRACE("CPAcquireContext() identity = [%s], flags = [0x%08x]", pszContainer ? pszContainer : "",
              static_cast<unsigned>(dwFlags));
        return AcquireContext(phProv, pszContainer, dwFlags, pVTable);
    });
}

BOOL WINAPI CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    return CspExport("CPReleaseContext", [&] { return ReleaseContext(hProv, dwFlags); });
}

BOOL WINAPI CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pcbData, DWORD dwFlags) {
    return CspExport("CPGetProvParam", [&] {
        return CspDispatch(hProv, kWithSlotLock, [&](CCspContext& context) {
            if (!pcbData)
                return InvalidParameter();
            const BOOL result = context.OnGetProvParam(dwParam, pbData, pcbData, dwFlags);
            if (result == TRUE && pbData)
                TRACE_HEX(kTracePlain, "ret data is:", pbData, *pcbData);
            return result;
        });
    });
}

BOOL WINAPI CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    return CspExport("CPSetProvParam", [&] {
        return CspDispatch(hProv, kWithSlotLock,
                           [&](CCspContext& context) { return context.OnSetProvParam(dwParam, pbData, dwFlags); });
    });
}

BOOL WINAPI CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
    return CspExport("CPGenKey", [&] {
        const BOOL result = CspDispatch(hProv, kWithSlotLock, [&](CCspContext& context) {
            return phKey ? context.OnGenKey(Algid, dwFlags, phKey) : InvalidParameter();
        });
        if (phKey)
            TRACE("hKey = 0x%08X", static_cast<unsigned>(*phKey));
        return result;
    });
}

BOOL WINAPI CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey) {
    return CspExport("CPDeriveKey", [&] {
        return CspDispatch(hProv, kWithSlotLock, [&](CCspContext& context) {
            return phKey ? context.OnDeriveKey(Algid, hBaseData, dwFlags, phKey) : InvalidParameter();
        });
    });
}

BOOL WINAPI CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
    return CspExport("CPDestroyKey", [&] {
        return CspDispatch(hProv, kWithSlotLock, [&](CCspContext& context) { return context.OnDestroyKey(hKey); });
    });
}

BOOL WINAPI CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    return CspExport("CPSetKeyParam", [&] {
        return CspDispatch(hProv, kWithSlotLock, [&](CCspContext& context) {
            return pbData ? context.OnSetKeyParam(hKey, dwParam, pbData, dwFlags) : InvalidParameter();
        });
    });
}

BOOL WINAPI CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pcbData,
                          DWORD dwFlags) {
    return CspExport("CPGetKeyParam", [&] {
        return CspDispatch(hProv, kWithSlotLock, [&](CCspContext& context) {
            if (!pcbData)
                return InvalidParameter();
            const BOOL result = context.OnGetKeyParam(hKey, dwParam, pbData, pcbData, dwFlags);
            if (result == TRUE && pbData)
                TRACE_HEX(kTracePlain, "ret data is:", pbData, *pcbData);
            return result;
        });
    });
}

BOOL WINAPI CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,
                        BYTE* pbData, DWORD* pcbDataLen) {
    return CspExport("CPExportKey", [&] {
        return CspDispatch(hProv, kWithSlotLock, [&](CCspContext& context) {
            return pcbDataLen ? context.OnExportKey(hKey, hPubKey, dwBlobType, dwFlags, pbData, pcbDataLen)
                              : InvalidParameter();
        });
    });
}

// Nothing of the blob reaches the trace: it may carry key material.
BOOL WINAPI CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                        HCRYPTKEY* phKey) {
    return CspExport("CPImportKey", [&] {
        return CspDispatch(hProv, kWithSlotLock, [&](CCspContext& context) {
            return pbData && phKey ? context.OnImportKey(pbData, cbDataLen, hPubKey, dwFlags, phKey)
                                   : InvalidParameter();
        });
    });
}

BOOL WINAPI CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData,
                      DWORD* pcbDataLen, DWORD cbBufLen) {
    return CspExport("CPEncrypt", [&] {
        return CspDispatch(hProv, kWithSlotLock, [&](CCspContext& context) {
            return pcbDataLen ? context.OnEncrypt(hKey, hHash, fFinal, dwFlags, pbData, pcbDataLen, cbBufLen)
                              : InvalidParameter();
        });
    });
}

BOOL WINAPI CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData,
                      DWORD* pcbDataLen) {
    return CspExport("CPDecrypt", [&] {
        return CspDispatch(hProv, kWithSlotLock, [&](CCspContext& context) {
            return pcbDataLen ? context.OnDecrypt(hKey, hHash, fFinal, dwFlags, pbData, pcbDataLen)
                              : InvalidParameter();
        });
    });
}

BOOL WINAPI CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
    return CspExport("CPCreateHash", [&] {
        TRACE("hProv = 0x%x,Algid = 0x%x,hKey = 0x%x,dwFlags = 0x%x", static_cast<unsigned>(hProv),
              static_cast<unsigned>(Algid), static_cast<unsigned>(hKey), static_cast<unsigned>(dwFlags));
        return CspDispatch(hProv, kWithSlotLock, [&](CCspContext& context) {
            return phHash ? context.OnCreateHash(Algid, hKey, dwFlags, phHash) : InvalidParameter();
        });
    });
}

BOOL WINAPI CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen, DWORD dwFlags) {
    return CspExport("CPHashData", [&] {
        return CspDispatch(hProv, kWithSlotLock, [&](CCspContext& context) {
            return pbData || cbDataLen == 0 ? context.OnHashData(hHash, pbData, cbDataLen, dwFlags)
                                            : InvalidParameter();
        });
    });
}

BOOL WINAPI CPHashSessionKey(HCRYPTPROV, HCRYPTHASH, HCRYPTKEY, DWORD) {
    return CspExport("CPHashSessionKey", [] { return CspFail(static_cast<uint32_t>(E_NOTIMPL)); });
}

BOOL WINAPI CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                       BYTE* pbSignature, DWORD* pcbSigLen) {
    return CspExport("CPSignHash", [&] {
        TRACE("hProv = %d,dwKeySpec = %d,dwFlags= %d", static_cast<int>(hProv), static_cast<int>(dwKeySpec),
              static_cast<int>(dwFlags));
        return CspDispatch(hProv, kWithSlotLock, [&](CCspContext& context) {
            return pcbSigLen ? context.OnSignHash(hHash, dwKeySpec, szDescription, dwFlags, pbSignature, pcbSigLen)
                             : InvalidParameter();
        });
    });
}

BOOL WINAPI CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
    return CspExport("CPDestroyHash", [&] {
        return CspDispatch(hProv, kWithoutSlotLock, [&](CCspContext& context) { return context.OnDestroyHash(hHash); });
    });
}

BOOL WINAPI CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
    return CspExport("CPSetHashParam", [&] {
        return CspDispatch(hProv, kWithoutSlotLock, [&](CCspContext& context) {
            return context.OnSetHashParam(hHash, dwParam, pbData, dwFlags);
        });
    });
}

BOOL WINAPI CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen,
                           DWORD dwFlags) {
    return CspExport("CPGetHashParam", [&] {
        TRACE("hProv = 0x%x,hHash = 0x%x,dwParam = 0x%x,dwFlags = 0x%x", static_cast<unsigned>(hProv),
              static_cast<unsigned>(hHash), static_cast<unsigned>(dwParam), static_cast<unsigned>(dwFlags));
        return CspDispatch(hProv, kWithoutSlotLock, [&](CCspContext& context) {
            return pcbDataLen ? context.OnGetHashParam(hHash, dwParam, pbData, pcbDataLen, dwFlags)
                              : InvalidParameter();
        });
    });
}

// The verification reads the key objects of the slot and runs in the context's session, which the calls under the
// slot lock change: it takes the slot lock too.
BOOL WINAPI CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD cbSigLen,
                              HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags) {
    return CspExport("CPVerifySignature", [&] {
        return CspDispatch(hProv, kWithSlotLock, [&](CCspContext& context) {
            return pbSignature || cbSigLen == 0
                       ? context.OnVerifySignature(hHash, pbSignature, cbSigLen, hPubKey, szDescription, dwFlags)
                       : InvalidParameter();
        });
    });
}

BOOL WINAPI CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
    return CspExport("CPGenRandom", [&] { return GenRandom(hProv, dwLen, pbBuffer); });
}

BOOL WINAPI CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    return CspExport("CPGetUserKey", [&] {
        return CspDispatch(hProv, kWithSlotLock,
                           [&](CCspContext& context) { return context.OnGetUserKey(dwKeySpec, phUserKey); });
    });
}

} // extern "C"
