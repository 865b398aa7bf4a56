#include "slots/slot.h"

#include "foundation/branding.h"
#include "foundation/padded_field.h"
#include "foundation/trace.h"
#include "slots/buddy_store.h"
#include "slots/slot_clock.h"
#include "slots/slot_driver.h"
#include "token/status_words.h"

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <new>

namespace useal {
namespace {

constexpr CK_VERSION kSlotVersion{1, 0};
constexpr wchar_t kTokenRemovedMessage[] = L"rurozavivuzo-token-removed";

// Every slot of the process together; only the lock traces read it.
std::atomic<uint32_t> g_outstandingLocks = 0;

// The slot mutexes that the calling thread holds, of any slot: such a thread must not wait for the reader monitor.
thread_local uint32_t t_slotLocksHeld = 0;

std::atomic<SlotClock> g_clock = nullptr;

// The slot mutex alone, without the card: for the events that change the slot while another process works on it.
class SlotMutexHolder {
public:
    explicit SlotMutexHolder(CProcessMutex* mutex) : m_mutex(mutex && mutex->Lock() == kIpcOk ? mutex : nullptr) {
        t_slotLocksHeld += m_mutex != nullptr;
    }
    ~SlotMutexHolder() {
        if (m_mutex) {
            --t_slotLocksHeld;
            m_mutex->Unlock();
        }
    }
    SlotMutexHolder(const SlotMutexHolder&) = delete;
    SlotMutexHolder& operator=(const SlotMutexHolder&) = delete;

    bool Held() const { return m_mutex != nullptr; }

private:
    CProcessMutex* m_mutex;
};

bool IsAllZero(const uint8_t (&bytes)[4]) {
    return std::all_of(std::begin(bytes), std::end(bytes), [](uint8_t byte) { return byte == 0; });
}

} // namespace

time_t SlotNow() {
    const SlotClock clock = g_clock.load();
    return clock ? clock() : time(nullptr);
}

void SetSlotClock(SlotClock clock) {
    g_clock = clock;
}

CSlot::CSlot(uint32_t slotId, const std::wstring& slotName, bool firstProcess) {
    ResetInfo(slotId, slotName, firstProcess);
}

CSlot::~CSlot() {
    TRACE_SCOPE("Rlease_CSlot");
    _ClearNoLock();
}

void CSlot::ResetInfo(uint32_t slotId, const std::wstring& slotName, bool firstProcess) {
    m_slotId = slotId;
    m_slotName = slotName;
    m_firstProcess = firstProcess;
    m_tokenPresent = false;
    m_tokenRecognized = false;
    m_lowLevelInitPending = false;
    m_isCosV10 = false;
    m_LoginState = LOGIN_GUEST;
    m_bTimeStart = false;
    m_nextSessionHandle = kFirstSessionObjectHandle;
    m_skfDeviceSession = 0;
    // The caller has cleared the slot. Whatever it left goes under the slot mutex, the store before the driver that
    // it uses, so that no call of another thread still uses it.
    if (m_pStore || m_pToken) {
        const SlotMutexHolder held(m_mutex.get());
        _DeleteStore(false);
        _DeleteToken();
    }
    m_slotInfo = SlotInfo{};
    // A name too long for the field leaves it zero.
    WideToPaddedUtf8(m_slotInfo.slotDescription, m_slotName.c_str(), sizeof m_slotInfo.slotDescription);
    WideToPaddedUtf8(m_slotInfo.manufacturerID, branding::TokenManufacturer().c_str(),
                     sizeof m_slotInfo.manufacturerID);
    m_slotInfo.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    m_slotInfo.hardwareVersion = kSlotVersion;
    m_slotInfo.firmwareVersion = kSlotVersion;
    m_timeStart = SlotNow();
    m_readerType = 0;
}

uint32_t CSlot::GetStoreType(uint32_t) {
    TRACE_SCOPE("GetStoreType");
    return kSlotStoreKind;
}

std::wstring CSlot::_MutexName() const {
    wchar_t suffix[32];
    swprintf(suffix, std::size(suffix), L"_slot_%u_mtx", m_slotId);
    return branding::InstanceId() + suffix;
}

CK_RV CSlot::Initialize(const std::wstring& accessPath, uint32_t readerType) {
    TRACE_SCOPE("CSlot_Initialize");
    m_accessPath = accessPath;
    m_readerType = readerType;
    m_tokenPresent = false;
    m_tokenRecognized = false;
    m_lowLevelInitPending = true;
    m_applicationListChanged = 1;
    std::fill(std::begin(m_skfApplicationName), std::end(m_skfApplicationName), '\0');
    TRACE("init start m_mutex");

    if (!m_mutex) {
        TRACE("create slot m_mutex");
        const std::wstring name = _MutexName();
        auto mutex = std::make_unique<CProcessMutex>();
        // Another process may create it between the open and the create: then it can be opened.
        if (mutex->Open(name) != kIpcOk && mutex->Create(name) != kIpcOk && mutex->Open(name) != kIpcOk)
            return CKR_CANT_LOCK;
        m_mutex = std::move(mutex);
    }

    TRACE("m_mutex->Lock()");
    if (const IpcResult locked = m_mutex->Lock(); locked != kIpcOk)
        return locked;
    TRACE("m_mutex->Lock() end");
    ++g_outstandingLocks;
    ++t_slotLocksHeld;
    // Unlock ends the card transaction that the bring-up begins, on every way out.
    const LockSlotHolder holder(this);
    return _BringUp();
}

// With the slot mutex held.
CK_RV CSlot::_BringUp() {
    if (m_accessPath.empty())
        return CKR_TOKEN_NOT_PRESENT;
    m_tokenPresent = true;

    // What an earlier bring-up left goes first, the store before the driver that it uses.
    _DeleteStore(false);
    _DeleteToken();
    if (m_readerType != kTokenReaderType)
        return CKR_HOST_MEMORY;
    try {
        auto token = NewTokenDriver(this, m_accessPath);
        const ThreadMutexHolder holder(m_inProcessLock);
        m_pToken = std::move(token);
    } catch (const std::bad_alloc&) {
        return CKR_HOST_MEMORY;
    }

    if (m_pToken->ConnectToken() != CKR_OK) {
        _DeleteToken();
        return CKR_DEVICE_ERROR;
    }
    TRACE("begin lock");
    if (const CK_RV locked = m_pToken->LockToken(); locked != CKR_OK) {
        _DeleteToken();
        TRACE_ERROR("connect token failed. 0x%08X", static_cast<uint32_t>(locked));
        return locked;
    }
    ++m_tokenLocks;

    uint8_t deviceId[4]{};
    const auto expected = branding::DeviceId();
    if (m_pToken->GetOEM_ID(deviceId) != CKR_OK ||
        !(std::equal(expected.begin(), expected.end(), deviceId) || IsAllZero(deviceId)))
        return CKR_TOKEN_NOT_RECOGNIZED;
    m_tokenRecognized = true;

    uint8_t cosVersion[2]{};
    if (m_pToken->GetCosVer(cosVersion) == CKR_OK && cosVersion[0] == 1 && cosVersion[1] == 0)
        m_isCosV10 = true;

    // A token of the right kind whose store cannot be read keeps its driver, stays recognised and waits for its
    // low-level initialisation, which makes the store anew, when the card itself says why: it lacks a file of the
    // store (factory-blank, erased, or pulled during its personalisation), or it holds every file and its store still
    // cannot be read (damaged). A card that stopped answering (pulled part-way) leaves the token unrecognised, so
    // that its slot is cleared and the token taken in again, not left waiting for an initialisation that nobody will
    // make; and one reset part-way through the read is read once more.
    CK_RV initialised = _BuildStore();
    if (initialised != CKR_OK && m_tokenRecognized) {
        StoreOnCard found = _FindStoreFiles();
        if (found == StoreOnCard::kComplete) {
            TRACE_WARN("the store is read once more");
            initialised = _BuildStore();
            if (initialised != CKR_OK && m_tokenRecognized)
                found = _FindStoreFiles();
        }
        if (initialised != CKR_OK && found == StoreOnCard::kNoAnswer)
            m_tokenRecognized = false;
    }
    if (initialised != CKR_OK)
        return initialised;
    m_pStore->PostInitialize();
    m_lowLevelInitPending = false;
    return CKR_OK;
}

CK_RV CSlot::_BuildStore() {
    try {
        auto store = std::make_unique<CBuddyStore>(this, m_firstProcess);
        const ThreadMutexHolder holder(m_inProcessLock);
        m_pStore = std::move(store);
    } catch (const std::bad_alloc&) {
        m_tokenRecognized = false;
        return CKR_TOKEN_NOT_RECOGNIZED;
    }
    const CK_RV initialised = m_pStore->Initialize(m_pToken->GetStoreInitFlag());
    if (initialised != CKR_OK)
        _DeleteStore(false);
    return initialised;
}

CSlot::StoreOnCard CSlot::_FindStoreFiles() {
    for (const StoreFileIndex file : {kStoreFileInfo, kStoreFilePublic, kStoreFilePrivate}) {
        uint32_t size = 0;
        const CK_RV found = m_pToken->cmdGetFileSize(m_pToken->GetStoreFileId(file), &size);
        // The driver answers a missing file with its status word, and a card without the PKI application as
        // unrecognised; a card that did not answer gives neither.
        if (found == kSwFileNotFound || found == CKR_TOKEN_NOT_RECOGNIZED)
            return StoreOnCard::kIncomplete;
        if (found != CKR_OK)
            return StoreOnCard::kNoAnswer;
    }
    return StoreOnCard::kComplete;
}

// The pointer changes under the in-process lock, as every change of the store and the driver does.
void CSlot::_DeleteStore(bool closeSharedMemory) {
    if (!m_pStore)
        return;
    if (closeSharedMemory)
        m_pStore->CloseShareMemory();
    const ThreadMutexHolder holder(m_inProcessLock);
    m_pStore.reset();
}

void CSlot::_DeleteToken() {
    const ThreadMutexHolder holder(m_inProcessLock);
    m_tokenLocks = 0;
    if (!m_pToken)
        return;
    m_pToken->DisConnectToken();
    m_pToken.reset();
}

CK_RV CSlot::OnSlotEvent(const SlotEventRecord& record) {
    TRACE_SCOPE("OnSlotEvent");
    switch (record.event) {
    case KS_EVENT_TOKEN_INSERTED:
        TRACE("Token Insert!");
        m_tokenPresent = true;
        break;
    case KS_EVENT_TOKEN_REMOVED: {
        TRACE("Token Removed!");
        m_tokenPresent = false;
        // Programs that show the token learn of its removal without polling.
        if (const UINT message = RegisterWindowMessageW(kTokenRemovedMessage); message != 0)
            PostMessageW(HWND_BROADCAST, message, 0, 0);
        TRACE("Token Removed over!");
        break;
    }
    case KS_EVENT_TOKEN_LOWINIT_BEGIN:
    case KS_EVENT_TOKEN_LOWINIT_BEGIN_QUIET: {
        TRACE_WARN("KS_EVENT_TOKEN_LOWINIT_BEGIN");
        // The store's images go while no thread of this process uses them: under the slot mutex. The card is not
        // touched, since another process is formatting it.
        const SlotMutexHolder held(m_mutex.get());
        if (held.Held() && m_pStore) {
            m_pStore->Clear();
            Logoff();
            m_lowLevelInitPending = true;
        }
        break;
    }
    case KS_EVENT_TOKEN_LOWINIT_END:
        TRACE_WARN("KS_EVENT_TOKEN_LOWINIT_END");
        ReloadToken();
        break;
    case KS_EVENT_TOKEN_BLANK_END:
        TRACE_WARN("KS_EVENT_TOKEN_BLANK_END");
        ReloadToken();
        break;
    case KS_EVENT_PIN_CHANGED:
    case KS_EVENT_PIN_LOCKED:
    case KS_EVENT_LOGIN_FAILED:
        // The interfaces see the logoff at once. The store's part of it waits for the next Lock: this thread holds
        // no slot lock, and a call that does may be deleting or replacing the store right now.
        m_LoginState = LOGIN_GUEST;
        m_logoffPending = true;
        TRACE("Logoff::slot_id=%d,m_LoginState = LOGIN_GUEST", m_slotId);
        break;
    default:
        break;
    }
    return CKR_OK;
}

void CSlot::ReloadToken() {
    m_lowLevelInitPending = false;
    // One hold of the slot mutex over both steps: no call of this process finds the token half brought up.
    const SlotMutexHolder held(m_mutex.get());
    _Clear(false);
    Initialize(m_accessPath, m_readerType);
}

void CSlot::_Clear(bool removed) {
    const bool locked = Lock() == CKR_OK;
    if (removed)
        m_tokenPresent = false;
    m_tokenRecognized = false;
    _DeleteStore(removed);
    _DeleteAllObjects();
    m_LoginState = LOGIN_GUEST;
    // The driver goes while the slot lock still keeps every other thread of this process off it; its transaction
    // ends first.
    _UnlockToken(true);
    _DeleteToken();
    if (locked)
        Unlock();
    TRACE("_Clear::slot_id=%d,m_LoginState = LOGIN_GUEST", m_slotId);
}

void CSlot::_ClearNoLock() {
    _DeleteAllObjects();
    _DeleteStore(true);
    _DeleteToken();
    if (m_mutex) {
        m_mutex->CloseMutex();
        m_mutex.reset();
    }
}

CK_RV CSlot::Lock() {
    TRACE("CSlot::Lock:%d", ++g_outstandingLocks);
    if (!m_mutex || m_mutex->Lock() != kIpcOk) {
        --g_outstandingLocks;
        return CKR_CANT_LOCK;
    }
    ++t_slotLocksHeld;
    // A login made since another process's PIN event stands.
    if (m_logoffPending.exchange(false) && m_LoginState == LOGIN_GUEST)
        Logoff();
    if (!m_tokenPresent)
        return CKR_OK;
    // A card that cannot be reached shows up in the command that follows.
    if (m_pToken && m_pToken->LockToken() == CKR_OK)
        ++m_tokenLocks;
    if (CheckTimeout() == kTimeoutExpired && m_tokenPresent) {
        Logoff();
        TRACE("device is time out");
        return CKR_OK;
    }
    _ResetTimeout();
    return CKR_OK;
}

uint32_t CSlot::Unlock() {
    TRACE("CSlot::Unlock:%d", g_outstandingLocks--);
    _UnlockToken(false);
    _ResetTimeout();
    if (!m_mutex)
        return kIpcNoHandle;
    if (t_slotLocksHeld != 0)
        --t_slotLocksHeld;
    return m_mutex->Unlock();
}

bool CSlot::LockHeldByThisThread() {
    return t_slotLocksHeld != 0;
}

// Ends the card transactions that the slot lock began: the innermost one, or with `all` every one.
void CSlot::_UnlockToken(bool all) {
    const ThreadMutexHolder holder(m_inProcessLock);
    do {
        if (m_tokenLocks == 0)
            return;
        --m_tokenLocks;
        if (m_pToken)
            m_pToken->UnlockToken();
    } while (all);
}

bool CSlot::_ResetTimeout() {
    if (!m_pStore)
        return true;
    if (m_LoginState == LOGIN_GUEST) {
        m_bTimeStart = false;
        TRACE("slot %d m_bTimeStart = FALSE", m_slotId);
        return true;
    }
    uint32_t timeout = 0;
    if (m_pStore->GetTokenTimeout(&timeout) != CKR_OK || timeout == 0)
        return true;
    TRACE("slot %d reset timeout=[%ld]", m_slotId, static_cast<long>(timeout));
    m_timeStart = SlotNow();
    m_bTimeStart = true;
    TRACE("slot %d m_bTimeStart = TRUE", m_slotId);
    return true;
}

SlotTimeout CSlot::CheckTimeout() {
    if (!m_pStore || !m_pToken)
        return kTimeoutNone;
    uint32_t timeout = 0;
    if (m_pStore->GetTokenTimeout(&timeout) != CKR_OK || timeout == 0 || !m_bTimeStart)
        return kTimeoutNone;
    const double elapsed = difftime(SlotNow(), m_timeStart);
    // The time-out counts in whole seconds.
    if (elapsed > static_cast<double>(timeout / 1000) || m_LoginState == LOGIN_GUEST)
        return kTimeoutExpired;
    TRACE("slot %d timeout remainding: %.2f", m_slotId, timeout / 1000.0 - elapsed);
    return kTimeoutRunning;
}

CK_RV CSlot::GetSlotInfo(SlotInfo* info) const {
    if (!info)
        return CKR_ARGUMENTS_BAD;
    *info = m_slotInfo;
    if (m_tokenPresent)
        info->flags |= CKF_TOKEN_PRESENT;
    else
        info->flags &= ~CKF_TOKEN_PRESENT;
    return CKR_OK;
}

std::wstring CSlot::GetSlotName() const {
    return m_slotName;
}

CK_RV CSlot::TransmitAPDU(const uint8_t* command, uint32_t length, uint8_t* answer, uint32_t* answerLength,
                          uint32_t mode, const uint8_t* key, uint32_t keyLength) {
    if (!m_pToken)
        return CKR_TOKEN_NOT_PRESENT;
    return m_pToken->TransmitAPDU(command, length, answer, answerLength, mode, key, keyLength);
}

uint32_t CSlot::GetSlotStoreType() {
    return GetStoreType(m_readerType);
}

uint32_t CSlot::GetStoreType() {
    return m_pStore ? m_pStore->GetStoreType() : 0;
}

uint8_t CSlot::GetMaxRSAKeyIndex() {
    return m_pStore ? m_pStore->GetInitParam1() : 0;
}

uint8_t CSlot::GetMaxECCKeyIndex() {
    return m_pStore ? m_pStore->GetInitParam2() : 0;
}

} // namespace useal
