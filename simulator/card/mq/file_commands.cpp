#include "simulator/card/mq/file_commands.h"

#include <algorithm>
#include <variant>

namespace useal::simulator::mq {
namespace {

constexpr uint8_t kKindEf = 0x01;
constexpr uint8_t kKindDf = 0x38;

// What CREATE FILE's P1 names.
constexpr uint8_t kCreateMf = 0x00, kCreateDf = 0x01, kCreateEf = 0x02;
constexpr uint8_t kMfCreationP2 = 0x84;
constexpr size_t kDfCreationSize = 41, kEfCreationSize = 19;

std::array<uint8_t, 16> PaddedName(ByteView name) {
    std::array<uint8_t, 16> padded{};
    std::copy(name.begin(), name.end(), padded.begin());
    return padded;
}

Response DfAnswer(uint16_t fid, const Df& df) {
    Bytes answer;
    AppendBigEndian16(answer, fid);
    answer.push_back(kKindDf);
    Append(answer, df.name);
    return Response::Ok(std::move(answer));
}

Response EfAnswer(uint16_t fid, const Ef& ef) {
    Bytes answer;
    AppendBigEndian16(answer, fid);
    answer.push_back(kKindEf);
    answer.push_back(ef.attributes.Type());
    answer.push_back(ef.attributes.ReadCode());
    answer.push_back(ef.attributes.WriteCode());
    AppendBigEndian16(answer, static_cast<uint32_t>(ef.content.size()));
    return Response::Ok(std::move(answer));
}

Response EnterDf(CardState& card, std::vector<uint16_t> path) {
    card.EnterDf(std::move(path));
    return DfAnswer(card.session.dfPath.back(), *card.CurrentDf());
}

// Looks in `df` (at `path`) for the file: the DF itself, one of its EFs, one of its DFs.
std::optional<Response> SelectIn(CardState& card, std::vector<uint16_t> path, Df& df, uint16_t fid) {
    if (fid == path.back())
        return EnterDf(card, std::move(path));
    if (const Ef* ef = df.File(fid)) {
        card.EnterDf(std::move(path));
        card.session.currentEf = fid;
        return EfAnswer(fid, *ef);
    }
    if (df.children.contains(fid)) {
        path.push_back(fid);
        return EnterDf(card, std::move(path));
    }
    return std::nullopt;
}

Response SelectByFid(CardState& card, uint16_t fid) {
    if (!card.memory.mf)
        return Response::Status(sw::kFileNotFound);
    if (fid == kMfId)
        return EnterDf(card, {kMfId});
    std::vector<uint16_t> path = card.session.dfPath;
    if (Df* current = card.CurrentDf())
        if (std::optional<Response> found = SelectIn(card, path, *current, fid))
            return *found;
    if (Df* parent = card.ParentDf()) {
        path.pop_back();
        if (std::optional<Response> found = SelectIn(card, path, *parent, fid))
            return *found;
    }
    return Response::Status(sw::kFileNotFound);
}

Response SelectByName(CardState& card, ByteView name) {
    if (!card.memory.mf)
        return Response::Status(sw::kFileNotFound);
    const std::array<uint8_t, 16> wanted = PaddedName(name);
    if (card.memory.mf->name == wanted)
        return EnterDf(card, {kMfId});
    for (const auto& [fid, df] : card.memory.mf->children)
        if (df.name == wanted)
            return EnterDf(card, {kMfId, fid});
    return Response::Status(sw::kFileNotFound);
}

// The current EF for READ and UPDATE BINARY, or the status that says why there is none to use.
std::variant<Ef*, uint16_t> BinaryFile(CardState& card) {
    Ef* ef = card.CurrentEf();
    if (ef == nullptr)
        return sw::kSelectFileAgain;
    if (ef->attributes.Type() != file_type::kBinary)
        return sw::kIncompatibleFile;
    return ef;
}

bool FidIsFree(const Df& df, uint16_t fid) {
    return fid != kMfId && fid != 0xFFFF && !df.files.contains(fid) && !df.children.contains(fid);
}

Df NewDf(ByteView data) {
    Df df;
    std::copy_n(data.begin() + 2, df.attributes.size(), df.attributes.begin());
    std::copy_n(data.begin() + 9, df.name.size(), df.name.begin());
    df.fileManagementKey = ToSecret(data.subspan(25, 16));
    return df;
}

Response CreateMf(CardState& card, const Command& command) {
    if (command.p2 != kMfCreationP2)
        return Response::Status(sw::kWrongP1P2);
    if (command.data.size() != kDfCreationSize)
        return Response::Status(sw::kWrongLength);
    if (BigEndian16(command.data) != kMfId)
        return Response::Status(sw::kWrongData);
    if (card.memory.mf)
        return Response::Status(sw::kFileExists);
    card.memory.mf = NewDf(command.data);
    card.memory.label = {};
    card.EnterDf({kMfId});
    return Response::Ok();
}

// P2 00 and creation data of the size that the kind of file has.
std::optional<Response> RefusedCreation(const Command& command, size_t size) {
    if (command.p2 != 0)
        return Response::Status(sw::kWrongP1P2);
    if (command.data.size() != size)
        return Response::Status(sw::kWrongLength);
    return std::nullopt;
}

Response CreateDf(CardState& card, const Command& command) {
    if (std::optional<Response> refused = RefusedCreation(command, kDfCreationSize))
        return *refused;
    if (!card.InMf())
        return Response::Status(sw::kConditionsNotSatisfied);
    Df& mf = *card.memory.mf;
    const uint16_t fid = BigEndian16(command.data);
    Df df = NewDf(command.data);
    const bool nameTaken = df.name == mf.name || std::ranges::any_of(mf.children, [&](const auto& child) {
                               return child.second.name == df.name;
                           });
    if (!FidIsFree(mf, fid) || nameTaken)
        return Response::Status(sw::kFileExists);
    if (!card.Fits(MemoryUseOf(df)))
        return Response::Status(sw::kNoSpace);
    mf.children.emplace(fid, std::move(df));
    card.EnterDf({kMfId, fid});
    return Response::Ok();
}

Response CreateEf(CardState& card, const Command& command) {
    if (std::optional<Response> refused = RefusedCreation(command, kEfCreationSize))
        return *refused;
    Df* df = card.CurrentDf();
    if (df == nullptr)
        return Response::Status(sw::kFileNotFound);
    const uint16_t fid = BigEndian16(command.data);
    Ef ef;
    std::copy_n(command.data.begin() + 4, ef.attributes.bytes.size(), ef.attributes.bytes.begin());
    ef.content.assign(BigEndian16(ByteView(command.data).subspan(2)), 0);
    const uint8_t type = ef.attributes.Type();
    if (type != file_type::kBinary && type != file_type::kKeyFile)
        return Response::Status(sw::kWrongData);
    if (!FidIsFree(*df, fid) || (type == file_type::kKeyFile && df->HasKeyFile()))
        return Response::Status(sw::kFileExists);
    if (!card.Fits(MemoryUseOf(ef)))
        return Response::Status(sw::kNoSpace);
    df->files.emplace(fid, std::move(ef));
    card.session.currentEf = fid;
    return Response::Ok();
}

} // namespace

Response Select(CardState& card, const Command& command) {
    if (command.p2 != 0 || (command.p1 != 0x00 && command.p1 != 0x04))
        return Response::Status(sw::kWrongP1P2);
    if (command.p1 == 0x00) {
        if (command.data.size() != 2)
            return Response::Status(sw::kWrongLength);
        return SelectByFid(card, BigEndian16(command.data));
    }
    if (command.data.empty() || command.data.size() > 16)
        return Response::Status(sw::kWrongLength);
    return SelectByName(card, command.data);
}

Response ReadBinary(CardState& card, const Command& command) {
    if (!command.data.empty() || !command.le)
        return Response::Status(sw::kWrongLength);
    const std::variant<Ef*, uint16_t> file = BinaryFile(card);
    if (const uint16_t* refused = std::get_if<uint16_t>(&file))
        return Response::Status(*refused);
    const Ef& ef = *std::get<Ef*>(file);
    if (!card.Allows(ef.attributes.ReadCode()))
        return Response::Status(sw::kSecurityNotSatisfied);
    const size_t offset = uint32_t(command.p1) << 8 | command.p2;
    if (offset > ef.content.size())
        return Response::Status(sw::kWrongOffset);
    const size_t there = ef.content.size() - offset;
    const size_t wanted = *command.le == 0 ? std::min(there, kMaxDataSize) : *command.le;
    const size_t given = std::min(wanted, there);
    Response response = Response::Ok(Bytes(ef.content.begin() + offset, ef.content.begin() + offset + given));
    if (given < wanted)
        response.status = sw::kEndOfFile;
    return response;
}

Response UpdateBinary(CardState& card, const Command& command) {
    if (command.data.empty() || command.le)
        return Response::Status(sw::kWrongLength);
    const std::variant<Ef*, uint16_t> file = BinaryFile(card);
    if (const uint16_t* refused = std::get_if<uint16_t>(&file))
        return Response::Status(*refused);
    Ef& ef = *std::get<Ef*>(file);
    const bool firstLoad = ef.attributes.WriteOnce() && !ef.written;
    if (!firstLoad && !card.Allows(ef.attributes.WriteCode()))
        return Response::Status(sw::kSecurityNotSatisfied);
    const size_t offset = uint32_t(command.p1) << 8 | command.p2;
    if (offset > ef.content.size())
        return Response::Status(sw::kWrongOffset);
    if (command.data.size() > ef.content.size() - offset)
        return Response::Status(sw::kWrongLength);
    std::ranges::copy(command.data, ef.content.begin() + offset);
    ef.written = true;
    return Response::Ok();
}

Response CreateFile(CardState& card, const Command& command) {
    switch (command.p1) {
    case kCreateMf:
        return CreateMf(card, command);
    case kCreateDf:
        return CreateDf(card, command);
    case kCreateEf:
        return CreateEf(card, command);
    default:
        return Response::Status(sw::kWrongP1P2);
    }
}

Response DeleteFile(CardState& card, const Command& command) {
    if (command.p2 != 0 || command.p1 > kCreateEf)
        return Response::Status(sw::kWrongP1P2);
    if (command.data.size() != 2)
        return Response::Status(sw::kWrongLength);
    const uint16_t fid = BigEndian16(command.data);
    if (command.p1 == kCreateMf) {
        if (fid != kMfId)
            return Response::Status(sw::kWrongData);
        if (!card.memory.mf)
            return Response::Status(sw::kFileNotFound);
        card.memory.mf.reset();
        card.memory.label = {};
        card.ForgetSelection();
        return Response::Ok();
    }
    Df* df = card.CurrentDf();
    if (df == nullptr)
        return Response::Status(sw::kFileNotFound);
    if (command.p1 == kCreateDf ? df->children.erase(fid) == 0 : df->files.erase(fid) == 0)
        return Response::Status(sw::kFileNotFound);
    if (command.p1 == kCreateEf && card.session.currentEf == fid)
        card.session.currentEf.reset();
    return Response::Ok();
}

} // namespace useal::simulator::mq
