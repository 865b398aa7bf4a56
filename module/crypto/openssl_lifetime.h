// OpenSSL's own state lives as long as the module, not as long as the process. Left to itself, OpenSSL hands its
// cleanup to the C runtime's _onexit, which belongs to the whole process with this compiler's runtime: a host that
// unloads the module would call into unmapped code when it exits.
#pragma once

namespace useal {

// Before any other OpenSSL call of the module: keeps OpenSSL from registering its exit handler. False when OpenSSL
// cannot start.
bool StartOpenSsl();
// When the module unloads while its process goes on; OpenSSL is not used again.
void StopOpenSsl();

} // namespace useal
