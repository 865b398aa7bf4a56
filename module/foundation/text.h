// Text and byte helpers shared by every layer: code-page conversions, hexadecimal text, byte reversal, the strength
// of a new PIN and the wipe of PIN text.
#pragma once

#include "foundation/cryptoki.h"

#include <cstdint>
#include <string>

namespace useal {

// Code page 0 is the system ANSI code page, 65001 UTF-8. Every failure gives the empty string.
std::string WStringToString(const std::wstring& text, uint32_t codePage);
std::wstring StringToWString(const std::string& text, uint32_t codePage);
std::string ConvertCodePage(const std::string& text, uint32_t from, uint32_t to);

// -1 weak, 0 medium, 1 strong.
int32_t RatePinStrength(const wchar_t* pin, int32_t length);

// Overwrites the text with random printable characters in its own storage, then empties it.
void WipeStringW(std::wstring& text);

// The provider's blobs are little-endian where the token is big-endian.
void ReverseBytes(void* buffer, uint32_t count);

class CGenUtil {
public:
    // Two upper-case hex digits per byte and a zero; `text` holds 2 * count + 1. Returns 2 * count.
    static int BinToHex(char* text, const void* data, int32_t count);
    // False, nothing written, for a null pointer or a size below 2 * count + 1; else the size becomes 2 * count.
    static bool BinToHexStrA(const void* data, uint32_t count, char* text, int32_t* size);
    static void ReverseBytesInPlace(void* buffer, uint32_t count);

    // One line to the debugger output, never to the trace file.
    static void DebugTrace(int32_t indent, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static void DebugTraceNull(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // Blank-padded for aligned columns; "No Exsit" when the type has no row.
    static const char* GetAttrName(CK_ATTRIBUTE_TYPE type);
    // Never shows the value of an attribute that can hold key material.
    static void DumpTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count);
};

} // namespace useal
