#!/usr/bin/env bash
# verify_sm2_signature.sh COMMAND [ARGS]
#
# Runs the command (the SM2 demo program, in its prefix), shows what it prints, and has the build machine's OpenSSL
# verify the SM2 signature that it printed, with the printed public key, identity and message. As a check that the
# verification can fail, OpenSSL must also refuse the signature for the message with its last character changed.
# Exits with 0 only when the program succeeded and both checks came out so.
set -u

output=$("$@")
status=$?
printf '%s\n' "$output"
[ "$status" = 0 ] || { echo "The program failed ($status)." >&2; exit 1; }

# Wine's console writes CR LF.
field() { printf '%s\n' "$output" | tr -d '\r' | sed -n "s/^$1: //p" | head -n 1; }
point=$(field "public key")
identity=$(field identity)
message=$(field message)
signature=$(field signature)
hex64='^[0-9A-F]{128}$'
[[ $point =~ $hex64 && $signature =~ $hex64 && -n $identity && -n $message ]] ||
    { echo "The program did not print a public key, identity, message and signature." >&2; exit 1; }

# A DER INTEGER of a big-endian hexadecimal number: no leading zero bytes, one zero byte when the sign bit is set.
der_integer() {
    local value=$1
    while [ "${value:0:2}" = 00 ] && [ ${#value} -gt 2 ]; do value=${value:2}; done
    [[ ${value:0:1} =~ [89A-F] ]] && value=00$value
    printf '02%02X%s' $((${#value} / 2)) "$value"
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# SubjectPublicKeyInfo of an SM2 key: id-ecPublicKey on the SM2 curve, then the uncompressed point.
printf '3059301306072A8648CE3D020106082A811CCF5501822D03420004%s' "$point" | xxd -r -p >"$scratch/key.der"
integers=$(der_integer "${signature:0:64}")$(der_integer "${signature:64:64}")
printf '30%02X%s' $((${#integers} / 2)) "$integers" | xxd -r -p >"$scratch/signature.der"
printf '%s' "$message" >"$scratch/message"
[ "${message: -1}" = . ] && last='!' || last=.
printf '%s' "${message%?}$last" >"$scratch/changed"

verify() {
    openssl dgst -sm3 -verify "$scratch/key.der" -keyform DER -sigopt "distid:$identity" \
        -signature "$scratch/signature.der" "$1" >/dev/null 2>&1
}
verify "$scratch/message" || { echo "OpenSSL: the SM2 signature does NOT verify." >&2; exit 1; }
! verify "$scratch/changed" || { echo "OpenSSL accepts the signature for another message too." >&2; exit 1; }
echo "OpenSSL: the SM2 signature verifies with the printed public key and identity."
