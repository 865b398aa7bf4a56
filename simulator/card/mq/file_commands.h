// The file system's commands: SELECT, READ and UPDATE BINARY, CREATE and DELETE FILE.
#pragma once

#include "simulator/card/mq/dispatch.h"

namespace useal::simulator::mq {

namespace ins {
inline constexpr uint8_t kSelect = 0xA4;
inline constexpr uint8_t kReadBinary = 0xB0;
inline constexpr uint8_t kUpdateBinary = 0xD6;
inline constexpr uint8_t kCreateFile = 0xE0;
inline constexpr uint8_t kDeleteFile = 0xEE;
} // namespace ins

Response Select(CardState& card, const Command& command);
Response ReadBinary(CardState& card, const Command& command);
Response UpdateBinary(CardState& card, const Command& command);
Response CreateFile(CardState& card, const Command& command);
Response DeleteFile(CardState& card, const Command& command);

inline constexpr CommandRule kFileCommands[] = {
    {0x00, ins::kSelect, Select},
    {0x00, ins::kReadBinary, ReadBinary},
    {0x80, ins::kReadBinary, ReadBinary},
    {0x00, ins::kUpdateBinary, UpdateBinary},
    {0x80, ins::kUpdateBinary, UpdateBinary},
    {0x84, ins::kCreateFile, CreateFile, LengthForm::Iso, Protection::Mac, SmKey::CardForMfElseFileManagement},
    {0x84, ins::kDeleteFile, DeleteFile, LengthForm::Iso, Protection::Mac, SmKey::CardForMfElseFileManagement},
};

} // namespace useal::simulator::mq
