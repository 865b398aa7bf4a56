// The SKF applications of a slot's token: the list that the token keeps under its MF, the name that the processes
// of the session share through the shared slot table, the id of a new application and its selection on the card.
#include "objects/object_base.h"
#include "slots/slot.h"
#include "slots/slot_manager.h"
#include "token/application_left.h"
#include "token/card_commands.h"

#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace useal {
namespace {

// SAR_APPLICATION_EXISTS, the code that the SKF layer hands on when an application cannot be selected.
constexpr uint32_t kSarApplicationExists = 0x0A00002C;

// The token's application list, EF 2FEE under the MF: three entries of an id byte (0 for a free place) and a name
// field of 33 bytes.
constexpr size_t kAppListEntries = 3;
constexpr size_t kAppListEntrySize = 1 + kApplicationNameSize;
constexpr uint32_t kAppListSize = kAppListEntries * kAppListEntrySize;
constexpr size_t kMaxAppNameLength = kApplicationNameSize - 1;
// The card names an application's directory with its first 16 bytes, zero-padded.
constexpr size_t kDfNameSize = 16;

// One entry of the token's application list: id 0 for a free place.
struct TokenApplication {
    uint8_t id = 0;
    std::array<char, kApplicationNameSize> name{};
};

// A name field of 33 bytes as zero-terminated text, however the field ends.
std::array<char, kApplicationNameSize> NameOf(const void* field) {
    std::array<char, kApplicationNameSize> name{};
    std::memcpy(name.data(), field, kMaxAppNameLength);
    return name;
}

void SetName(char* to, const std::array<char, kApplicationNameSize>& name) {
    std::memcpy(to, name.data(), kApplicationNameSize);
}

// The token's list, read under the MF; nothing when it cannot be read.
std::optional<std::vector<TokenApplication>> ReadTokenApplications(CTokenBase& token) {
    if (token.cmdSelectFile(FID_MF) != CKR_OK)
        return std::nullopt;
    // The card has now left the application, and with it the user's login there.
    g_needReLogin = true;
    std::array<uint8_t, kAppListSize> list{};
    if (token.cmdSelectFile(FID_APP_LIST) != CKR_OK ||
        token.cmdReadBinary(FID_APP_LIST, list.data(), 0, kAppListSize) != CKR_OK)
        return std::nullopt;
    std::vector<TokenApplication> applications;
    for (size_t i = 0; i < kAppListEntries; ++i) {
        const uint8_t* entry = list.data() + i * kAppListEntrySize;
        TokenApplication application{.id = entry[0]};
        if (application.id != 0)
            application.name = NameOf(entry + 1);
        applications.push_back(application);
    }
    return applications;
}

// The shared slot table, when some process of the session has made it.
class SharedSlotTableView {
public:
    SharedSlotTableView() { m_open = m_memory.Open(SharedSlotTableName(), false) == kIpcOk; }

    // The first application name that a table entry of the slot holds, read under the table's lock.
    std::optional<std::array<char, kApplicationNameSize>> ApplicationName(uint32_t slotId) {
        std::optional<std::array<char, kApplicationNameSize>> found;
        _Locked([&](SharedSlotTable& table) {
            for (const SharedSlotItem& item : table.items) {
                if (item.slotId != slotId)
                    continue;
                const auto name = NameOf(item.applicationName);
                if (name[0] != '\0') {
                    found = name;
                    return false;
                }
            }
            return false;
        });
        return found;
    }

    // Gives every entry of the slot the name and lets the other sessions' copies follow.
    void SetApplicationName(uint32_t slotId, const std::array<char, kApplicationNameSize>& name) {
        _Locked([&](SharedSlotTable& table) {
            for (SharedSlotItem& item : table.items)
                if (item.slotId == slotId)
                    SetName(item.applicationName, name);
            return true;
        });
    }

private:
    // `work` answers whether it changed the table.
    template <class Work>
    void _Locked(Work work) {
        if (!m_open || m_memory.Lock() != kIpcOk)
            return;
        if (SharedSlotTable* table = m_memory.PayloadAs<SharedSlotTable>(); table && work(*table))
            m_memory.IncreaseVersion();
        m_memory.Unlock();
    }

    CShareMemory m_memory;
    bool m_open = false;
};

// Builds the list from the token's list, sharing the names through the table; the number of named applications.
uint32_t FillFromToken(CSlot& slot, CTokenBase* token, SharedSlotTableView& table, char* applicationName) {
    if (!token)
        return 0;
    const auto applications = ReadTokenApplications(*token);
    if (!applications)
        return 0;
    uint32_t count = 0;
    for (const TokenApplication& application : *applications) {
        auto element = std::make_unique<KSApplication>();
        if (application.id != 0) {
            SetName(element->name, application.name);
            element->handle = application.id;
            element->slotId = slot.GetSlotID();
            table.SetApplicationName(slot.GetSlotID(), application.name);
            SetName(applicationName, application.name);
            ++count;
        }
        slot.Applications().Append(std::move(element));
    }
    return count;
}

} // namespace

void CSlot::ClearApplications() {
    m_applications.Clear();
}

uint32_t CSlot::GetApplicationList() {
    ClearApplications();
    SharedSlotTableView table;
    // Another process of the session found the application already.
    if (const auto name = table.ApplicationName(m_slotId)) {
        auto element = std::make_unique<KSApplication>();
        SetName(element->name, *name);
        element->handle = 1;
        element->slotId = m_slotId;
        m_applications.Append(std::move(element));
        SetName(m_skfApplicationName, *name);
        return 1;
    }
    return FillFromToken(*this, m_pToken.get(), table, m_skfApplicationName);
}

uint32_t CSlot::ReloadApplicationList() {
    ClearApplications();
    SharedSlotTableView table;
    const uint32_t count = FillFromToken(*this, m_pToken.get(), table, m_skfApplicationName);
    if (count == 0)
        table.SetApplicationName(m_slotId, {});
    return count;
}

KSApplication* CSlot::GetApplication(const char* name) {
    if (name) {
        for (KSApplication* element = m_applications.First(); element; element = m_applications.Next(element))
            if (strncmp(element->name, name, kApplicationNameSize) == 0)
                return element;
        return nullptr;
    }
    // A free place gets the lowest id that no application of the list holds, so that two applications never share
    // an id, and with it a directory on the card.
    KSApplication* free = nullptr;
    std::array<bool, kAppListEntries + 1> taken{};
    for (KSApplication* element = m_applications.First(); element; element = m_applications.Next(element)) {
        if (element->handle == 0 && !free)
            free = element;
        else if (element->handle < taken.size())
            taken[element->handle] = true;
    }
    if (!free)
        return nullptr;
    for (uint32_t id = 1; id < taken.size(); ++id) {
        if (!taken[id]) {
            free->handle = id;
            return free;
        }
    }
    return nullptr;
}

KSApplication* CSlot::FindApplication(uint32_t handle) {
    for (KSApplication* element = m_applications.First(); element; element = m_applications.Next(element))
        if (element->handle == handle)
            return element;
    return nullptr;
}

uint32_t CSlot::SelectApplication(const KSApplication* application) {
    if (!application || application->handle == 0 || !m_pToken)
        return kSarApplicationExists;
    // The card names the directory after the application's first 16 bytes.
    std::array<uint8_t, kDfNameSize> dfName{};
    std::memcpy(dfName.data(), application->name, strnlen(application->name, kDfNameSize));
    if (m_pToken->SelectPKIApp(dfName.data(), kDfNameSize) != CKR_OK)
        return kSarApplicationExists;
    return 0;
}

uint32_t CSlot::GetObjAppHandle(const CP11ObjBase* object) const {
    if (!object)
        return 0;
    return object->GetUlong(CKA_APP_HANDLE).value_or(0);
}

} // namespace useal
