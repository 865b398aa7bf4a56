// The frame of the GM/T 0016 exports: handles, the device session, the slot lock with the device lock of
// SKF_LockDev, and the prologues.
#include "skf/skf_frame.h"

#include "foundation/result.h"
#include "foundation/text.h"
#include "foundation/win_app.h"
#include "objects/container.h"

#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace useal {

void TraceSkfException(const char* name) {
    TRACE_ERROR("%s() got an exception.", name);
}

void TraceSkfFailure(const char* name, ULONG result) {
    if (result != SAR_OK)
        TRACE_ERROR("%s() return 0x%08X [%s]", name, static_cast<unsigned>(result), P11_CKRTypeToStr(result));
}

std::optional<uint32_t> SessionHandleOf(HAPPLICATION application) {
    const auto value = reinterpret_cast<uintptr_t>(application);
    if (value == 0 || value > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

CSlot* FindDevice(const KSCSP11Env& env, DEVHANDLE device) {
    if (!device)
        return nullptr;
    // The handle is compared, never followed, until it is known to be one of ours.
    for (const auto& [id, slot] : env.m_slotMgr.GetSlotMap(false))
        if (static_cast<void*>(slot) == device)
            return slot;
    return nullptr;
}

// ---- The device session ----

CP11Session* DeviceSession(const KSCSP11Env& env, const CSlot& slot) {
    const uint32_t handle = slot.GetSkfDeviceSession();
    if (handle == 0)
        return nullptr;
    CP11Session* session = env.m_sessionMgr.Find(handle);
    return session && session->m_slotId == slot.GetSlotID() ? session : nullptr;
}

bool EnsureDeviceSession(KSCSP11Env& env, CSlot& slot) {
    // Two threads that connect at once open one session between them. No slot lock: connecting waits for no card.
    static std::mutex opening;
    const std::lock_guard hold(opening);
    if (DeviceSession(env, slot))
        return true;
    uint32_t handle = 0;
    if (env.m_sessionMgr.OpenSession(slot.GetSlotID(), CKF_RW_SESSION | CKF_SERIAL_SESSION, &handle) != CKR_OK)
        return false;
    slot.SetSkfDeviceSession(handle);
    return true;
}

// ---- The device lock ----

namespace {

// The thread that holds a slot lock for SKF_LockDev and runs this process's SKF work on that slot meanwhile.
class DeviceLockHolder {
public:
    explicit DeviceLockHolder(CSlot& slot) : m_slot(slot) {}
    ~DeviceLockHolder() {
        if (m_thread.joinable())
            m_thread.join();
    }
    DeviceLockHolder(const DeviceLockHolder&) = delete;
    DeviceLockHolder& operator=(const DeviceLockHolder&) = delete;

    // Takes the slot lock and the card on the new thread. Anything but SAR_OK leaves no thread running.
    ULONG Start() {
        m_thread = std::thread([this] { Main(); });
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_started; });
        if (m_startResult != SAR_OK) {
            lock.unlock();
            m_thread.join();
        }
        return m_startResult;
    }

    // Runs the work on the holding thread and waits for it; empty once the holder has ended. An exception of the
    // work is thrown here.
    std::optional<ULONG> Run(const std::function<ULONG()>& work) {
        if (std::this_thread::get_id() == m_thread.get_id())
            return work();
        std::unique_lock lock(m_mutex);
        // One caller's work at a time, as the slot lock would have it.
        m_changed.wait(lock, [this] { return !m_job || m_ended; });
        if (m_ended)
            return std::nullopt;
        Job job{.work = &work, .result = SAR_UNKNOWNERR, .failure = {}, .done = false};
        m_job = &job;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return job.done; });
        if (job.failure)
            std::rethrow_exception(job.failure);
        return job.result;
    }

    // Another SKF_LockDev of the process.
    ULONG Nest() {
        return Run([this] { return Card(true); }).value_or(SAR_FAIL);
    }

    // SKF_UnlockDev; `last` when it ended the last device lock, after which the holder is to be stopped.
    ULONG Unnest(bool& last) {
        const ULONG result = Run([this] {
                                 const ULONG ended = Card(false);
                                 m_depth -= 1;
                                 return ended;
                             }).value_or(SAR_FAIL);
        last = m_depth == 0;
        return result;
    }

    // The module unloads while this process holds the device: the thread ends the card transactions of every
    // SKF_LockDev and releases the slot lock, so that other processes are not kept waiting for a process that can no
    // longer unlock. The loader lock keeps an ending thread from being joined; its own mark is waited for.
    void Release() {
        std::unique_lock lock(m_mutex);
        m_release = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_ended; });
        m_thread.detach();
    }

    // After the last Unnest: the thread releases the slot lock and ends.
    void Stop() {
        {
            const std::lock_guard lock(m_mutex);
            m_stop = true;
            m_changed.notify_all();
        }
        m_thread.join();
    }

private:
    struct Job {
        const std::function<ULONG()>* work;
        ULONG result = SAR_UNKNOWNERR;
        std::exception_ptr failure;
        bool done = false;
    };

    // The card transaction that SKF_LockDev begins or SKF_UnlockDev ends, nested in the slot lock's own.
    ULONG Card(bool begin) {
        CTokenBase* token = m_slot.GetToken();
        if (!token)
            return SAR_DEVICE_REMOVED;
        if ((begin ? token->LockToken() : token->UnlockToken()) != CKR_OK)
            return SAR_FAIL;
        if (begin)
            m_depth += 1;
        return SAR_OK;
    }

    ULONG Acquire() {
        if (m_slot.Lock() != CKR_OK)
            return SAR_UNKNOWNERR;
        const ULONG card = Card(true);
        if (card != SAR_OK)
            m_slot.Unlock();
        return card;
    }

    void Main() {
        const ULONG acquired = Acquire();
        std::unique_lock lock(m_mutex);
        m_started = true;
        m_startResult = acquired;
        m_changed.notify_all();
        if (acquired != SAR_OK) {
            m_ended = true;
            return;
        }
        while (true) {
            m_changed.wait(lock, [this] { return m_job || m_stop || m_release; });
            if (m_release)
                break;
            if (m_job) {
                Job& job = *m_job;
                lock.unlock();
                try {
                    // Each piece of work takes the lock again, as a call of its own would: the auto-logoff and the
                    // token's state are checked as usual.
                    job.result = UnderOwnLock(*job.work);
                } catch (...) {
                    job.failure = std::current_exception();
                }
                lock.lock();
                job.done = true;
                m_job = nullptr;
                m_changed.notify_all();
                continue;
            }
            break;
        }
        if (m_release) {
            lock.unlock();
            while (m_depth > 0 && Card(false) == SAR_OK)
                m_depth -= 1;
            m_slot.Unlock();
            lock.lock();
        }
        m_ended = true;
        m_changed.notify_all();
        if (!m_release) {
            lock.unlock();
            m_slot.Unlock();
        }
    }

    ULONG UnderOwnLock(const std::function<ULONG()>& work) {
        if (m_slot.Lock() != CKR_OK)
            return SAR_UNKNOWNERR;
        const LockSlotHolder unlock(&m_slot);
        return work();
    }

    CSlot& m_slot;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_started = false;
    ULONG m_startResult = SAR_UNKNOWNERR;
    bool m_stop = false;
    bool m_release = false;
    bool m_ended = false;
    Job* m_job = nullptr;
    // The SKF_LockDev calls not yet undone; touched on the holding thread only.
    uint32_t m_depth = 0;
};

// The device locks of this process, by slot. Never destroyed: a holder that a caller left running when the module
// unloads must not be joined under the loader lock.
struct DeviceLocks {
    std::mutex lock;
    std::map<const CSlot*, std::shared_ptr<DeviceLockHolder>> holders;
    // One SKF_LockDev or SKF_UnlockDev of a slot at a time, so that its holder starts and stops whole; a lock that
    // waits for one slot keeps no other waiting.
    std::map<const CSlot*, std::unique_ptr<std::mutex>> changes;
};

DeviceLocks& Locks() {
    static DeviceLocks* locks = new DeviceLocks;
    return *locks;
}

std::shared_ptr<DeviceLockHolder> HolderOf(const CSlot& slot) {
    DeviceLocks& locks = Locks();
    const std::lock_guard hold(locks.lock);
    const auto found = locks.holders.find(&slot);
    return found == locks.holders.end() ? nullptr : found->second;
}

std::mutex& ChangesOf(const CSlot& slot) {
    DeviceLocks& locks = Locks();
    const std::lock_guard hold(locks.lock);
    std::unique_ptr<std::mutex>& changes = locks.changes[&slot];
    if (!changes)
        changes = std::make_unique<std::mutex>();
    return *changes;
}

// Before the environments go at unload. The holders stay where they are: a thread may still be leaving one.
void ReleaseDeviceLocks() {
    DeviceLocks& locks = Locks();
    const std::lock_guard hold(locks.lock);
    for (const auto& [slot, holder] : locks.holders)
        holder->Release();
}

[[gnu::used]] const bool kDeviceLocksReleasedAtUnload = (RunBeforeUnload(&ReleaseDeviceLocks), true);

} // namespace

ULONG UnderSlotLock(CSlot& slot, const std::function<ULONG()>& work) {
    if (const std::shared_ptr<DeviceLockHolder> holder = HolderOf(slot))
        if (const std::optional<ULONG> result = holder->Run(work))
            return *result;
    if (slot.Lock() != CKR_OK)
        return SAR_UNKNOWNERR;
    const LockSlotHolder unlock(&slot);
    return work();
}

ULONG BeginDeviceLock(CSlot& slot) {
    DeviceLocks& locks = Locks();
    const std::lock_guard change(ChangesOf(slot));
    if (const std::shared_ptr<DeviceLockHolder> holder = HolderOf(slot))
        return holder->Nest();
    auto holder = std::make_shared<DeviceLockHolder>(slot);
    RETURN_IF_FAILED(holder->Start());
    const std::lock_guard hold(locks.lock);
    locks.holders.emplace(&slot, std::move(holder));
    return SAR_OK;
}

ULONG EndDeviceLock(CSlot& slot) {
    DeviceLocks& locks = Locks();
    const std::lock_guard change(ChangesOf(slot));
    const std::shared_ptr<DeviceLockHolder> holder = HolderOf(slot);
    if (!holder)
        return SAR_FAIL;
    bool last = false;
    const ULONG result = holder->Unnest(last);
    if (last) {
        {
            const std::lock_guard hold(locks.lock);
            locks.holders.erase(&slot);
        }
        holder->Stop();
    }
    return result;
}

// ---- Prologues ----

ULONG OnDevice(DEVHANDLE device, const std::function<ULONG(DeviceCall&)>& work) {
    if (!device)
        return SAR_INVALIDPARAMERR;
    KSCSP11Env& env = *GetKSCSP11Env();
    CSlot* slot = FindDevice(env, device);
    if (!slot)
        return SAR_INVALIDHANDLEERR;
    if (!slot->IsTokenPresent())
        return SAR_DEVICE_REMOVED;
    return UnderSlotLock(*slot, [&]() -> ULONG {
        if (!slot->GetToken())
            return SAR_DEVICE_REMOVED;
        DeviceCall call{env, *slot};
        return work(call);
    });
}

ULONG OnApplication(HAPPLICATION application, const std::function<ULONG(ApplicationCall&)>& work) {
    KSCSP11Env& env = *GetKSCSP11Env();
    const std::optional<uint32_t> handle = SessionHandleOf(application);
    CP11Session* session = handle ? env.m_sessionMgr.Find(*handle) : nullptr;
    if (!session)
        return SAR_OBJERR;
    CSlot* slot = env.m_slotMgr.GetSlot(session->m_slotId);
    if (!slot)
        return SAR_DEVICE_REMOVED;
    return UnderSlotLock(*slot, [&]() -> ULONG {
        // The application may have been closed while this call waited for the lock.
        if (env.m_sessionMgr.Find(*handle) != session)
            return SAR_OBJERR;
        KSApplication* entry = slot->Applications().First();
        while (entry && entry->slotId != session->m_slotId)
            entry = slot->Applications().Next(entry);
        if (!entry)
            return SAR_INVALIDHANDLEERR;
        ApplicationCall call{env, *slot, *session, *entry, slot->SelectApplication(entry)};
        return work(call);
    });
}

namespace {

// Steps 2 to 5 of the object-handle prologue: the slot of the handle, its lock, the login, the object.
ULONG OnObject(HANDLE handle, LoginNeed login, ULONG missing,
               const std::function<ULONG(KSCSP11Env&, CSlot&, uint32_t object)>& work) {
    if (!handle)
        return SAR_INVALIDPARAMERR;
    KSCSP11Env& env = *GetKSCSP11Env();
    const ObjectHandleParts parts = SplitObjectHandle(handle);
    CSlot* slot = env.m_slotMgr.GetSlot(parts.slotId);
    if (!slot)
        return SAR_DEVICE_REMOVED;
    return UnderSlotLock(*slot, [&]() -> ULONG {
        if (login == LoginNeed::kUser && slot->GetLoginState() != LOGIN_USER)
            return SAR_USER_NOT_LOGGED_IN;
        slot->CheckUpdate();
        if (parts.object == 0 || !slot->GetObject(parts.object))
            return missing;
        return work(env, *slot, parts.object);
    });
}

} // namespace

CP11Obj_Container* ContainerOf(CSlot& slot, uint32_t handle) {
    CP11ObjBase* object = slot.GetObject(handle);
    if (!object || object->GetUlong(CKA_CLASS) != CKO_CONTAINER)
        return nullptr;
    return dynamic_cast<CP11Obj_Container*>(object);
}

ULONG OnContainer(HCONTAINER container, LoginNeed login, const std::function<ULONG(ContainerCall&)>& work) {
    return OnObject(container, login, SAR_OBJERR, [&](KSCSP11Env& env, CSlot& slot, uint32_t handle) -> ULONG {
        CP11Obj_Container* found = ContainerOf(slot, handle);
        if (!found)
            return SAR_OBJERR;
        KSApplication* application = slot.FindApplication(slot.GetObjAppHandle(found));
        if (!application)
            return SAR_APPLICATION_NOT_EXISTS;
        RETURN_IF_FAILED(slot.SelectApplication(application));
        // A refresh may replace the slot's objects: the container is looked up again.
        slot.CheckUpdate();
        found = ContainerOf(slot, handle);
        if (!found)
            return SAR_OBJERR;
        ContainerCall call{env, slot, *found, *application};
        return work(call);
    });
}

ULONG OnSessionKey(HANDLE key, LoginNeed login, const std::function<ULONG(SessionKeyCall&)>& work) {
    return OnObject(key, login, SAR_INVALIDHANDLEERR, [&](KSCSP11Env& env, CSlot& slot, uint32_t handle) -> ULONG {
        CP11ObjBase* found = slot.GetObject(handle);
        if (!found || found->GetUlong(CKA_CLASS) != CKO_SECRET_KEY)
            return SAR_INVALIDHANDLEERR;
        SessionKeyCall call{env, slot, *found};
        return work(call);
    });
}

// ---- Text and lists ----

std::string NarrowName(const std::wstring& name) {
    return WStringToString(name, 0);
}

std::wstring WideName(const char* name) {
    return name ? StringToWString(name, 0) : std::wstring();
}

ULONG PutNameList(const std::vector<std::string>& names, char* list, ULONG* size) {
    if (!size)
        return SAR_INVALIDPARAMERR;
    size_t needed = 1;
    for (const std::string& name : names)
        needed += name.size() + 1;
    if (!list || *size < needed) {
        *size = static_cast<ULONG>(needed);
        return list ? SAR_BUFFER_TOO_SMALL : SAR_OK;
    }
    char* at = list;
    for (const std::string& name : names) {
        at = std::copy(name.begin(), name.end(), at);
        *at++ = '\0';
    }
    *at = '\0';
    *size = static_cast<ULONG>(needed);
    return SAR_OK;
}

} // namespace useal
