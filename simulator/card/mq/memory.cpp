#include "simulator/card/mq/memory.h"

#include <algorithm>

namespace useal::simulator::mq {
namespace {

constexpr std::string_view kImageMagic = "6200MQ memory";
constexpr uint8_t kImageVersion = 1;
// The MF and the application DFs under it: a card of this kind nests no deeper.
constexpr int kDeepestDf = 2;

template <class Map, class Key>
auto* Find(Map& map, const Key& key) {
    const auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
}

void SaveDf(ImageWriter& out, const Df& df) {
    out.Raw(df.attributes);
    out.Raw(df.name);
    out.Field(df.fileManagementKey);
    out.Number(static_cast<uint32_t>(df.files.size()));
    for (const auto& [fid, ef] : df.files) {
        out.Number(fid);
        out.Raw(ef.attributes.bytes);
        out.Byte(ef.written ? 1 : 0);
        out.Field(ef.content);
    }
    out.Number(static_cast<uint32_t>(df.keys.size()));
    for (const auto& [name, key] : df.keys) {
        out.Byte(name.id);
        out.Raw(key.header);
        out.Field(key.body);
    }
    out.Number(static_cast<uint32_t>(df.children.size()));
    for (const auto& [fid, child] : df.children) {
        out.Number(fid);
        SaveDf(out, child);
    }
}

uint16_t ReadFid(ImageReader& in) {
    const uint32_t fid = in.Number();
    if (fid > 0xFFFF)
        in.Fail();
    return static_cast<uint16_t>(fid);
}

// Counts are bounded by what the rest of the image could hold, so a damaged count cannot make the loop run long.
bool ReadCount(ImageReader& in, uint32_t& count) {
    count = in.Number();
    return in.Ok() && count <= kMemorySize;
}

bool LoadDf(ImageReader& in, Df& df, int depth) {
    df.attributes = in.Array<7>();
    df.name = in.Array<16>();
    df.fileManagementKey = ToSecret(in.Field(16));
    uint32_t count = 0;
    if (!ReadCount(in, count))
        return false;
    for (uint32_t i = 0; i < count && in.Ok(); ++i) {
        const uint16_t fid = ReadFid(in);
        Ef ef;
        ef.attributes.bytes = in.Array<15>();
        ef.written = in.Byte() != 0;
        ef.content = ToBytes(in.Field(0xFFFF));
        if (!df.files.emplace(fid, std::move(ef)).second)
            return false;
    }
    if (!ReadCount(in, count))
        return false;
    for (uint32_t i = 0; i < count && in.Ok(); ++i) {
        const uint8_t id = in.Byte();
        KeyRecord key;
        key.header = in.Array<9>();
        key.body = ToSecret(in.Field(kMaxKeyBody));
        if (!df.keys.emplace(KeyName{id, key.Type()}, std::move(key)).second)
            return false;
    }
    if (!ReadCount(in, count) || (count != 0 && depth >= kDeepestDf))
        return false;
    for (uint32_t i = 0; i < count && in.Ok(); ++i) {
        const uint16_t fid = ReadFid(in);
        Df child;
        if (!LoadDf(in, child, depth + 1) || child.fileManagementKey.size() != 16 ||
            !df.children.emplace(fid, std::move(child)).second)
            return false;
    }
    return in.Ok();
}

} // namespace

const KeyRights& RightsOf(uint8_t type) {
    static constexpr KeyRights kUnlisted{0, 3, 0xFF, 0xFF};
    const auto found = std::ranges::find(kKeyRights, type, &KeyRights::type);
    return found == std::end(kKeyRights) ? kUnlisted : *found;
}

const Ef* Df::File(uint16_t fid) const {
    return Find(files, fid);
}
Ef* Df::File(uint16_t fid) {
    return Find(files, fid);
}
const KeyRecord* Df::Key(KeyName name) const {
    return Find(keys, name);
}
KeyRecord* Df::Key(KeyName name) {
    return Find(keys, name);
}

bool Df::HasKeyFile() const {
    return std::ranges::any_of(files,
                               [](const auto& file) { return file.second.attributes.Type() == file_type::kKeyFile; });
}

size_t MemoryUseOf(const Ef& ef) {
    return kEfOverhead + ef.content.size();
}
size_t MemoryUseOf(const KeyRecord& key) {
    return kKeyOverhead + key.header.size() + key.body.size();
}

size_t MemoryUseOf(const Df& df) {
    size_t use = kDfOverhead;
    for (const auto& [fid, ef] : df.files)
        use += MemoryUseOf(ef);
    for (const auto& [name, key] : df.keys)
        use += MemoryUseOf(key);
    for (const auto& [fid, child] : df.children)
        use += MemoryUseOf(child);
    return use;
}

size_t CardMemory::MemoryUse() const {
    return mf ? MemoryUseOf(*mf) : 0;
}

Bytes CardMemory::Save() const {
    ImageWriter out;
    out.Raw({reinterpret_cast<const uint8_t*>(kImageMagic.data()), kImageMagic.size()});
    out.Byte(kImageVersion);
    out.Raw(deviceId);
    out.Byte(cosVersion);
    out.Field(secureMessagingKey);
    out.Raw(label);
    out.Byte(mf ? 1 : 0);
    if (mf)
        SaveDf(out, *mf);
    return out.Take();
}

std::optional<CardMemory> CardMemory::Load(ByteView image) {
    ImageReader in(image);
    const ByteView magic = in.Take(kImageMagic.size());
    if (!in.Ok() || !std::ranges::equal(magic, kImageMagic, {}, {}, [](char c) { return static_cast<uint8_t>(c); }) ||
        in.Byte() != kImageVersion)
        return std::nullopt;
    CardMemory memory;
    memory.deviceId = in.Array<4>();
    memory.cosVersion = in.Byte();
    memory.secureMessagingKey = ToSecret(in.Field(8));
    memory.label = in.Array<32>();
    const uint8_t hasMf = in.Byte();
    if (hasMf > 1 || memory.secureMessagingKey.size() != 8)
        return std::nullopt;
    if (hasMf && (!LoadDf(in, memory.mf.emplace(), 0) || memory.mf->fileManagementKey.size() != 16))
        return std::nullopt;
    if (!in.Ok() || !in.AtEnd() || memory.MemoryUse() > kMemorySize)
        return std::nullopt;
    return memory;
}

} // namespace useal::simulator::mq
