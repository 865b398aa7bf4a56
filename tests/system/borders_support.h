// What the tests of the DLL's borders share: a seed and a round count that a long run raises, buffers that end where
// the process may no longer read or write, the DLL's two function lists, a ready token, and the process's threads
// and handles as the platform counts them.
#pragma once

#include "foundation/bytes.h"
#include "foundation/cryptoki.h"

#include <useal_pkcs11.h>

#include <windows.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace useal::test {

// USEAL_BORDER_ROUNDS when it is set, for a long run; else `rounds`.
unsigned BorderRounds(unsigned rounds);
// USEAL_BORDER_SEED when it is set, else one from the clock. Printed, so that a failing run can be repeated.
std::mt19937 SeededRandom();
Bytes RandomBytes(std::mt19937& random, size_t size);

// Two pages, the second of which the process may not touch: a buffer taken with `Tail` ends flush against it, so
// that a call that reads or writes one byte past what it was given faults.
class GuardedPages {
public:
    GuardedPages();
    ~GuardedPages();
    GuardedPages(const GuardedPages&) = delete;
    GuardedPages& operator=(const GuardedPages&) = delete;

    // The last `size` bytes before the guard, filled with `fill`.
    uint8_t* Tail(size_t size, uint8_t fill = 0x5A);
    template <class T>
    T* TailOf() {
        return reinterpret_cast<T*>(Tail(sizeof(T)));
    }

private:
    uint8_t* m_base;
};

// The DLL's lists, from the DLL loaded by name for the rest of the process; a failed test when there are none.
const CK_FUNCTION_LIST& P11List();
const AUX_FUNCTION_LIST& AuxList();

// A 1024-bit RSA signing pair generated on the token, in a logged-in read-write session of `p11`.
CK_RV GenerateSigningPair(const CK_FUNCTION_LIST& p11, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* privateKey);

// A started service with one token that another process has initialised at low level with the build's defaults.
void StartReadyToken();

// The threads and the handles of this process.
size_t ThreadCount();
DWORD HandleCount();
// Where each thread of this process started: its module's name, for a message about threads that stayed.
std::string ThreadOrigins();

// The content of every trace file that the module may write: the daily files in the trace folder and the wide file.
std::string AllTraceFiles();

// None of the forms in which `secret` could be dumped is in `text`: its bytes, and hexadecimal in upper and lower
// case, with and without spaces between the bytes.
void ExpectSecretAbsent(const std::string& text, ByteView secret, const std::string& what);

} // namespace useal::test
