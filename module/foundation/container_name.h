// The provider's container names. A caller may name a container alone, or a reader and a container as
// "\\.\READER\CONTAINER".
#pragma once

#include <string>

namespace useal {

// Both outputs are emptied first. A name without the "\\.\" prefix is a container name alone; "\\.\READER" names the
// reader with no container. False, with both outputs empty, when the reader name holds a backslash (the name has
// "\\.\\"), and false when the container name has 260 characters or more, which the platform's names cannot take.
bool SplitReaderContainerName(const wchar_t* fullName, std::wstring& reader, std::wstring& container);

} // namespace useal
