// What the object store's tests share: a ready token whose slot is locked for the test, the store as its class, the
// card's store files read back through the driver, and the store-file commands that reached the card.
#pragma once

#include "simulator/control/control.h"
#include "slot_fixture.h"
#include "slots/buddy_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <vector>

namespace useal::test {

// The card's identifiers of the store files and the instructions that read and write them, as the card knows them.
inline constexpr uint16_t kCardInfoFile = 0xA001;
inline constexpr uint16_t kCardPublicFile = 0xA002;
inline constexpr uint16_t kCardPrivateFile = 0xA003;
inline constexpr uint8_t kInsSelect = 0xA4;
inline constexpr uint8_t kInsReadBinary = 0xB0;
inline constexpr uint8_t kInsUpdateBinary = 0xD6;

// One read or write of a transparent file: the file selected last, the offset and the length.
struct FileAccess {
    uint16_t fid;
    uint32_t offset;
    uint32_t length;
    bool operator==(const FileAccess&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const FileAccess& access) {
    return out << std::hex << access.fid << std::dec << " at " << access.offset << ", " << access.length << " bytes";
}

// The reads or writes (by instruction) of the token's command log, in order.
inline std::vector<FileAccess> FileAccesses(uint8_t instruction, unsigned token = 0) {
    std::vector<FileAccess> accesses;
    uint16_t selected = 0;
    for (const simulator::Exchange& exchange : simulator::CommandLog(token)) {
        const Bytes& command = exchange.command;
        if (command.size() < 5)
            continue;
        if (command[1] == kInsSelect && command.size() >= 7 && command[4] == 2)
            selected = static_cast<uint16_t>(command[5] << 8 | command[6]);
        else if (command[1] == instruction) {
            const uint32_t offset = static_cast<uint32_t>(command[2] << 8 | command[3]);
            // Le in one byte (0 for 256), or in two after a zero byte.
            uint32_t length = command[4];
            if (instruction == kInsReadBinary && command.size() == 7 && command[4] == 0)
                length = static_cast<uint32_t>(command[5] << 8 | command[6]);
            else if (instruction == kInsReadBinary && length == 0)
                length = 256;
            // A long read travels in pieces: one access.
            if (instruction == kInsReadBinary && !accesses.empty() && accesses.back().fid == selected &&
                accesses.back().offset + accesses.back().length == offset)
                accesses.back().length += length;
            else
                accesses.push_back({selected, offset, length});
        }
    }
    return accesses;
}

// A ready token (slot 1 on token 0), locked for the whole test, as every caller of the store holds the slot lock.
class StoreTest : public testing::Test {
protected:
    void SetUp() override {
        simulator::StartCardService();
        slot = MakeReadySlot();
        ASSERT_TRUE(slot && slot->GetStore());
        ASSERT_EQ(slot->Lock(), CKR_OK);
        locked = true;
    }
    void TearDown() override {
        if (locked)
            slot->Unlock();
    }

    CBuddyStore& Store() { return static_cast<CBuddyStore&>(*slot->GetStore()); }
    CTokenBase& Token() { return *slot->GetToken(); }

    Bytes ReadCard(uint16_t fid, uint32_t offset, uint32_t length) {
        Bytes bytes(length);
        EXPECT_EQ(Token().cmdSelectFile(fid), CKR_OK);
        EXPECT_EQ(Token().cmdReadBinary(fid, bytes.data(), offset, length), CKR_OK);
        return bytes;
    }
    void WriteCard(uint16_t fid, uint32_t offset, ByteView bytes) {
        ASSERT_EQ(Token().cmdSelectFile(fid), CKR_OK);
        ASSERT_EQ(Token().cmdWriteBinary(fid, offset, bytes.data(), static_cast<uint32_t>(bytes.size())), CKR_OK);
    }
    // The card's record, as the store would take it in.
    TokenInfoRecord CardRecord() {
        TokenInfoRecord record{};
        const Bytes bytes = ReadCard(kCardInfoFile, 0, sizeof record);
        std::memcpy(&record, bytes.data(), sizeof record);
        return record;
    }

    TestObjectSlots objectSlots;
    std::unique_ptr<CSlot> slot;
    bool locked = false;
};

} // namespace useal::test
