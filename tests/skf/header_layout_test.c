/* The public header as a C caller compiles it: the size assertions inside it run under C11 too. */
#include <useal_skf.h>

#include <stddef.h>

_Static_assert(offsetof(DEVINFO, Label) == 130, "DEVINFO.Label");
_Static_assert(offsetof(DEVINFO, FirmwareVersion) == 196, "DEVINFO.FirmwareVersion");
_Static_assert(offsetof(DEVINFO, Reserved) == 230, "DEVINFO.Reserved");
_Static_assert(offsetof(RSAPRIVATEKEYBLOB, Coefficient) == 1036, "RSAPRIVATEKEYBLOB.Coefficient");
_Static_assert(offsetof(ECCCIPHERBLOB, CipherLen) == 160, "ECCCIPHERBLOB.CipherLen");
_Static_assert(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob) == 208, "ENVELOPEDKEYBLOB.ECCCipherBlob");
_Static_assert(offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob.CipherLen) == 368, "ENVELOPEDKEYBLOB CipherLen");
_Static_assert(offsetof(FILEATTRIBUTE, WriteRights) == 40, "FILEATTRIBUTE.WriteRights");
