// One reader slot of one process: the token driver and the object store of the token in it, the login state that
// the three interfaces share, the PKCS#11 objects that the process sees and the token's SKF applications. Every
// interface operation runs Lock, CheckUpdate when it reads or changes objects, its work and Unlock.
//
// One source file per job: slot.cpp (life cycle, token bring-up, events, the slot lock and auto-logoff),
// slot_login.cpp (login, logout, PIN change), slot_objects.cpp (the object map), slot_keys.cpp (key generation and
// key indices), slot_containers.cpp (containers), slot_init.cpp (token initialisation), slot_applications.cpp (SKF
// applications).
#pragma once

#include "foundation/bytes.h"
#include "foundation/cryptoki.h"
#include "foundation/threads.h"
#include "objects/object_slot.h"
#include "share/source/process_mutex.h"
#include "slots/slot_application.h"
#include "slots/slot_event.h"
#include "slots/store_base.h"
#include "token/token_base.h"
#include "token/token_owner.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace useal {

class CP11Obj_Container;
class ISlotSession;

// The slot information in the module's packed layout (104 bytes).
using SlotInfo = CK_SLOT_INFO;

// Container name to container object, names compared exactly; the objects stay the slot's.
using ContainerMap = std::map<std::wstring, CP11Obj_Container*>;

// The template readers of the object factories. False when `out` is null or the type is absent (an entry with a null
// value counts as absent) or its value is shorter than what is read.
bool GetObjAttrULong(const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type, uint32_t* out);
bool GetObjAttrBool(const CK_ATTRIBUTE* attributes, CK_ULONG count, CK_ATTRIBUTE_TYPE type, uint8_t* out);

// The first session-object handle of a slot. Handles skip the values whose bits 16 to 23 are set, which the SKF
// handles use for the slot id.
inline constexpr uint32_t kFirstSessionObjectHandle = 0x60000001;
// The first value from `candidate` on that may name a session object: clear of the SKF slot-id bits and of the token
// ids (up to 0xFFFF).
uint32_t SessionHandleAtOrAfter(uint32_t candidate);

// The reader type of the only kind of device for which a driver and a store exist.
inline constexpr uint32_t kTokenReaderType = 18;

// What CheckTimeout answers.
enum SlotTimeout : uint32_t { kTimeoutRunning = 0, kTimeoutExpired = 1, kTimeoutNone = 2 };

class CSlot final : public ITokenOwner, public IObjectSlot {
public:
    CSlot(uint32_t slotId, const std::wstring& slotName, bool firstProcess);
    virtual ~CSlot();
    CSlot(const CSlot&) = delete;
    CSlot& operator=(const CSlot&) = delete;

    // ---- Life cycle, events and the slot lock (slot.cpp) ----

    // Before a known slot brings a new token up; the caller has cleared what the slot held.
    void ResetInfo(uint32_t slotId, const std::wstring& slotName, bool firstProcess);
    // The store kind of this slot, 0x20000; the reader type is not read.
    virtual uint32_t GetStoreType(uint32_t readerType);
    // Brings the token up: driver, card transaction, device identification, store. Takes the slot lock itself.
    CK_RV Initialize(const std::wstring& accessPath, uint32_t readerType);
    // The slot's reaction to an event of its own monitor or of another process. Always CKR_OK.
    CK_RV OnSlotEvent(const SlotEventRecord& record);
    // After the card's store was made anew or erased under the slot: drops what the slot held of the old one and
    // brings the token up again from the card, which leaves an erased token waiting for its low-level
    // initialisation. Not under the slot lock of the calling thread.
    void ReloadToken();
    // Drops everything that belongs to the token; `removed` when the token has left the reader.
    void _Clear(bool removed);
    void _ClearNoLock();
    // CKR_OK or CKR_CANT_LOCK; logs the slot off first when its auto-logoff time has run out.
    CK_RV Lock();
    uint32_t Unlock();
    // True while the calling thread holds the mutex of any slot, taken through Lock, Initialize or a slot event.
    static bool LockHeldByThisThread();
    bool _ResetTimeout();
    SlotTimeout CheckTimeout();
    CK_RV GetSlotInfo(SlotInfo* info) const;
    std::wstring GetSlotName() const;
    CK_RV TransmitAPDU(const uint8_t* command, uint32_t length, uint8_t* answer, uint32_t* answerLength, uint32_t mode,
                       const uint8_t* key, uint32_t keyLength);

    // ---- Login (slot_login.cpp) ----

    // User type CKU_SO, CKU_USER or CKU_CONTEXT_SPECIFIC; the PIN has exactly `length` bytes.
    CK_RV LoginToToken(uint32_t userType, const uint8_t* pin, uint32_t length);
    CK_RV Logoff();
    CK_RV ChangePIN(uint32_t userType, const uint8_t* oldPin, uint32_t oldLength, const uint8_t* newPin,
                    uint32_t newLength);
    // Fills the state and the read-write flag of `info` from the login state and the session.
    CK_RV GetSessionState(const ISlotSession& session, CK_SESSION_INFO* info) const;
    // After the user PIN was replaced on the card by another road than ChangePIN: the store's cache and the shared
    // slot table no longer offer the old one, which would cost a try at every silent login.
    void ForgetUserPin();
    // After the user PIN was set on the card by an unblocking: the shared slot table's item of the slot offers the
    // new one, enciphered, to the silent logins of the other interfaces. Nothing is stored when the table or the
    // slot's item is missing.
    void CacheSharedUserPin(const uint8_t* pin, uint32_t length);
    // The user PIN that the shared slot table's first item of the slot caches, deciphered, zero-padded as it was
    // stored; nothing when the table, the item or a cached PIN is missing. For the silent logins of the SKF layer.
    std::optional<CachedPin> SharedUserPin() const;
    // After the SO PIN was changed on the card: the kept SO PIN becomes the new one.
    void KeepSoPin(const uint8_t* pin, uint32_t length);

    // ---- The object map (slot_objects.cpp) ----

    CK_RV CheckUpdate();
    CP11ObjBase* GetObject(uint32_t handle) override;
    // Gives the object its id or handle when it has none and puts it into the map; on false the caller still owns
    // it. On true the map owns it.
    bool AddObject(CP11ObjBase* object);
    // Removes the entry and deletes its object.
    void RemoveObject(uint32_t handle);
    CK_RV CreateObject(const CK_ATTRIBUTE* attributes, CK_ULONG count, uint32_t* handle, const ISlotSession* session);
    CK_RV DestroyObject(uint32_t handle, const ISlotSession* session, bool containerCleanUp);
    CK_RV UpdateObject(CP11ObjBase* object);
    CK_RV _NewDataObject(const CK_ATTRIBUTE* attributes, CK_ULONG count, CP11ObjBase** object);
    CK_RV _NewCertObject(const CK_ATTRIBUTE* attributes, CK_ULONG count, CP11ObjBase** object);
    CK_RV _NewPublicKeyObject(const CK_ATTRIBUTE* attributes, CK_ULONG count, CP11ObjBase** object);
    CK_RV _NewPrivateKeyObject(const CK_ATTRIBUTE* attributes, CK_ULONG count, CP11ObjBase** object);
    CK_RV _NewSecretKeyObject(const CK_ATTRIBUTE* attributes, CK_ULONG count, CP11ObjBase** object);
    CK_RV _NewMechanismObject(const CK_ATTRIBUTE* attributes, CK_ULONG count, CP11ObjBase** object);

    // ---- Keys (slot_keys.cpp) ----

    CK_RV GenerateKey(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* attributes, CK_ULONG count, uint32_t* handle,
                      const ISlotSession* session);
    CK_RV _NewSecretKeyByMechanism(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* attributes, CK_ULONG count,
                                   CP11ObjBase** object);
    CK_RV GenerateKeyPair(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
                          const CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount, uint32_t* publicHandle,
                          uint32_t* privateHandle, const ISlotSession* session);
    CK_RV _GenerateRSAKeyPair(const CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
                              const CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount, CP11ObjBase** publicKey,
                              CP11ObjBase** privateKey);
    CK_RV _GenerateECCKeyPair(const CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
                              const CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount, CP11ObjBase** publicKey,
                              CP11ObjBase** privateKey);
    CK_RV _GenerateDHKeyPair(const CK_ATTRIBUTE* publicTemplate, CK_ULONG publicCount,
                             const CK_ATTRIBUTE* privateTemplate, CK_ULONG privateCount, CP11ObjBase** publicKey,
                             CP11ObjBase** privateKey);
    CK_RV _GenerateTokenRSAKeyPair(CP11ObjBase* publicKey, CP11ObjBase* privateKey);
    CK_RV _GenerateSoftRSAKeyPair(CP11ObjBase* publicKey, CP11ObjBase* privateKey);
    // The lowest free key index of CKK_RSA or CKK_EC keys.
    CK_RV GetFreeAsyKeyIndex(uint8_t* keyIndex, uint32_t keyType);
    CK_RV GetRSAKeyIndexByID(const uint8_t* modulus, uint32_t length, uint8_t* keyIndex);
    CK_RV GetECCKeyIndexByID(const uint8_t* id, uint32_t length, uint8_t* keyIndex);

    // ---- Containers (slot_containers.cpp) ----

    CK_RV CreateContainer(const std::wstring& name, CP11Obj_Container** container);
    CK_RV DestroyContainer(const std::wstring& name);
    ContainerMap GetContainerList();
    // Compared without regard to case; the empty name asks for the default container.
    CP11Obj_Container* GetContainer_strName(const std::wstring& name);
    CP11Obj_Container* GetDefaultContainer();
    CP11Obj_Container* GetContainer_ulObjID(uint32_t handle) override;
    // Compared exactly.
    bool HasContainer(const std::wstring& name);
    CP11Obj_Container* _AttachKeyToContainer(CP11ObjBase* object);
    CK_RV _AttachPublicKeyToContainer(CP11ObjBase* publicKey);
    // SKF codes.
    CK_RV GetContainerKeyType(CP11ObjBase* container, uint32_t* keyType);
    CK_RV _CreateKeySetDataObj(CP11Obj_Container* container);
    bool _DeleteKeySetDataObj(const std::wstring& name);

    // ---- Token initialisation (slot_init.cpp) ----

    // `label32` is the caller's 32 blank-padded bytes, without terminator.
    CK_RV PKIInitToken(const uint8_t* soPin, uint32_t soPinLength, const uint8_t* label32);
    CK_RV LowLevelPKIInitToken(const LowLevelInitParams* params);

    // ---- SKF applications (slot_applications.cpp) ----

    uint32_t GetApplicationList();
    uint32_t ReloadApplicationList();
    void ClearApplications();
    // With a name, the entry of exactly that name; with null, a free entry given a new handle, or null.
    KSApplication* GetApplication(const char* name);
    KSApplication* FindApplication(uint32_t handle);
    // 0, or SAR_APPLICATION_EXISTS for a null or free entry or when the card refuses the selection.
    uint32_t SelectApplication(const KSApplication* application);
    uint32_t GetObjAppHandle(const CP11ObjBase* object) const;

    // ---- The slot's state, read by the interfaces ----

    uint32_t GetSlotID() const { return m_slotId; }
    bool IsTokenPresent() const { return m_tokenPresent; }
    bool IsTokenRecognized() const { return m_tokenRecognized; }
    bool IsLowLevelInitPending() const { return m_lowLevelInitPending; }
    uint32_t GetLoginState() override { return m_LoginState; }
    CStoreBase* GetStore() const { return m_pStore.get(); }
    CTokenBase* GetToken() override { return m_pToken.get(); }
    const ObjectMap& GetObjects() override { return m_objs; }
    DList<KSApplication>& Applications() { return m_applications; }
    uint32_t GetSkfDeviceSession() const { return m_skfDeviceSession; }
    void SetSkfDeviceSession(uint32_t session) { m_skfDeviceSession = session; }
    // A closed session's handle may come back for a later session: the slot forgets it as it closes.
    void ForgetSkfDeviceSession(uint32_t session) { m_skfDeviceSession.compare_exchange_strong(session, 0); }
    const char* GetSkfApplicationName() const { return m_skfApplicationName; }
    bool IsApplicationListChanged() const { return m_applicationListChanged != 0; }
    void SetApplicationListChanged(bool changed) { m_applicationListChanged = changed ? 1 : 0; }
    bool IsCosV10() const { return m_isCosV10; }
    const SecureBytes& GetSoPinDigest() const { return m_soPinDigest; }

    // What the driver asks of its owner.
    uint32_t GetSlotStoreType() override;
    uint32_t GetStoreType() override;
    uint8_t GetMaxRSAKeyIndex() override;
    uint8_t GetMaxECCKeyIndex() override;

    // What the objects ask of their slot.
    bool GetRSAKeyIndexByID(ByteView modulus, uint8_t* keyIndex) override;
    CK_RV GetFreeAsyKeyIndex(uint8_t* keyIndex) override;

private:
    std::wstring _MutexName() const;
    // Initialize's steps under the slot mutex.
    CK_RV _BringUp();
    // Makes the store and sets it up from the card; a store that fails is deleted again.
    CK_RV _BuildStore();
    // What the card answers of the store's files: every one there, one missing (or the whole application), or no
    // answer that says either.
    enum class StoreOnCard { kComplete, kIncomplete, kNoAnswer };
    StoreOnCard _FindStoreFiles();
    // Deletes the store, closing its shared memory first when asked. The caller holds the slot mutex (or is the
    // destructor), which keeps every other thread of the process off the store.
    void _DeleteStore(bool closeSharedMemory);
    // Disconnects and deletes the driver. Called as _DeleteStore is, and under the in-process lock as well, so that a
    // thread that ends a card transaction never meets a driver being deleted.
    void _DeleteToken();
    // Ends the card transactions that the slot lock began: the innermost one, or with `all` every one.
    void _UnlockToken(bool all);
    void _DeleteAllObjects();

    DList<KSApplication> m_applications;
    uint32_t m_slotId = 0;
    std::wstring m_slotName;
    std::wstring m_accessPath;
    uint32_t m_readerType = 0;
    SlotInfo m_slotInfo{};
    std::atomic<bool> m_tokenPresent = false;
    std::atomic<bool> m_tokenRecognized = false;
    std::atomic<bool> m_lowLevelInitPending = false;
    std::unique_ptr<CProcessMutex> m_mutex;
    std::atomic<uint32_t> m_LoginState = LOGIN_GUEST;
    // Another process's PIN event logged the slot off on the receiver thread, which must not touch the store: a call
    // of this process may hold the slot lock and be replacing it. The next Lock finishes the logoff.
    std::atomic<bool> m_logoffPending = false;
    bool m_isCosV10 = false;
    bool m_firstProcess = false;
    std::atomic<uint32_t> m_skfDeviceSession = 0;
    ObjectMap m_objs; // owns its objects
    uint32_t m_nextSessionHandle = kFirstSessionObjectHandle;
    std::unique_ptr<CStoreBase> m_pStore;
    std::unique_ptr<CTokenBase> m_pToken;
    // The card transactions that the slot lock holds open on the driver, so that Unlock ends only those. Counted
    // only by the thread that holds the slot mutex.
    uint32_t m_tokenLocks = 0;
    // Taken inside the slot mutex where the driver's transaction ends and where the driver or the store is replaced.
    ThreadMutex m_inProcessLock;
    char m_skfApplicationName[kApplicationNameSize] = {};
    SecureBytes m_soPinDigest;
    bool m_bTimeStart = false;
    time_t m_timeStart = 0;
    uint32_t m_applicationListChanged = 0;
};

// Calls Unlock on the slot, when there is one, as it goes out of scope. It does not lock.
class LockSlotHolder {
public:
    explicit LockSlotHolder(CSlot* slot) : m_slot(slot) {}
    ~LockSlotHolder() {
        if (m_slot)
            m_slot->Unlock();
    }
    LockSlotHolder(const LockSlotHolder&) = delete;
    LockSlotHolder& operator=(const LockSlotHolder&) = delete;
    void Release() { m_slot = nullptr; }

private:
    CSlot* m_slot;
};

} // namespace useal
