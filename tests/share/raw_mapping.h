// A block's mapping opened directly, as any process of the session may open and write it: a low-integrity one too.
#pragma once

#include "share/source/share_memory.h"

#include <windows.h>

#include <string>

namespace useal::test {

struct RawMapping {
    explicit RawMapping(const std::wstring& name)
        : mapping(OpenFileMappingW(FILE_MAP_WRITE, FALSE, name.c_str())),
          view(mapping ? MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0) : nullptr) {}

    ShareMemoryHeader& Header() const { return *static_cast<ShareMemoryHeader*>(view.get()); }
    // All that may be read and written, as the platform reports it.
    ByteSpan Region() const {
        MEMORY_BASIC_INFORMATION region{};
        VirtualQuery(view.get(), &region, sizeof region);
        return {static_cast<uint8_t*>(view.get()), region.RegionSize};
    }
    ByteSpan AfterHeader() const { return Region().subspan(sizeof(ShareMemoryHeader)); }

    OwnedHandle mapping;
    OwnedView view;
};

} // namespace useal::test
