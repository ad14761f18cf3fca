// Remote-play key derivation and the payload cipher of the control channel and of pairing.
// Keys come from the nonce and the paired console's key material (or the PIN while pairing),
// mixed with fixed tables from the protocol-constants file.
#pragma once

#include "velnor/common.h"

constexpr size_t VELNOR_RPCRYPT_KEY_SIZE = 16;
constexpr size_t VELNOR_RPCRYPT_REGIST_COLUMNS = 32;

// Filled once by one of the init functions, read-only afterwards: the control-channel thread
// and the stream thread may encrypt and decrypt with the same instance at once.
struct VelnorRPCrypt {
    VelnorTarget target;
    uint8_t bright[VELNOR_RPCRYPT_KEY_SIZE];      // AES-128 key
    uint8_t ambassador[VELNOR_RPCRYPT_KEY_SIZE];  // HMAC input that makes each message's IV
    // The IV key of this target, loaded together with the keys so that encrypt and decrypt
    // never go back to the constants file.
    uint8_t hmac_key[VELNOR_RPCRYPT_KEY_SIZE];
    bool ready;  // false after a failed init: encrypt and decrypt then refuse to run
};

// Any thread. Session keys for a target: VELNOR_ERR_INVALID_DATA (outputs untouched) for a
// target none of the three branches covers; a missing constant gives the loader's error.
VelnorErrorCode velnor_rpcrypt_bright_ambassador(VelnorTarget target, uint8_t bright_out[16], uint8_t ambassador_out[16],
                                                 const uint8_t nonce[16], const uint8_t morning[16]);

// Session thread, after the session request. Every init wipes the instance when it fails.
VelnorErrorCode velnor_rpcrypt_init_auth(VelnorRPCrypt *rpcrypt, VelnorTarget target, const uint8_t nonce[16],
                                         const uint8_t morning[16]);
// Registration thread. PS4 below 10.0: the target becomes 900.
VelnorErrorCode velnor_rpcrypt_init_regist_ps4_pre10(VelnorRPCrypt *rpcrypt, const uint8_t ambassador[16], uint32_t pin);
// Registration thread. Protocol 10.0 and later; VELNOR_ERR_INVALID_DATA for a target below 1000
// or a column above 31.
VelnorErrorCode velnor_rpcrypt_init_regist(VelnorRPCrypt *rpcrypt, VelnorTarget target, const uint8_t ambassador[16],
                                           size_t column, uint32_t pin);
// Registration thread, internet route: keyed from the account service's three values.
VelnorErrorCode velnor_rpcrypt_init_regist_psn(VelnorRPCrypt *rpcrypt, VelnorTarget target,
                                               const uint8_t ambassador[16], size_t column,
                                               const uint8_t custom_data1[16], const uint8_t data1[16],
                                               const uint8_t data2[16]);

// Registration thread: the value the request carries so that the console recovers `ambassador`.
// The table-based two give VELNOR_ERR_INVALID_DATA for a target below 1000 or a column above 31.
VelnorErrorCode velnor_rpcrypt_aeropause_ps4_pre10(uint8_t out[16], const uint8_t ambassador[16]);
VelnorErrorCode velnor_rpcrypt_aeropause(VelnorTarget target, size_t column, uint8_t out[16],
                                         const uint8_t ambassador[16]);
VelnorErrorCode velnor_rpcrypt_aeropause_psn(VelnorTarget target, size_t column, uint8_t out[16],
                                             const uint8_t ambassador[16]);

// Any thread. AES-128-CFB under `bright` with an IV made from `ambassador` and the counter;
// in and out may be the same buffer; a 0-byte payload succeeds. VELNOR_ERR_UNINITIALIZED
// for an instance whose init failed, VELNOR_ERR_UNKNOWN when the cipher fails.
VelnorErrorCode velnor_rpcrypt_encrypt(const VelnorRPCrypt *rpcrypt, uint64_t counter, const uint8_t *in, uint8_t *out,
                                       size_t size);
VelnorErrorCode velnor_rpcrypt_decrypt(const VelnorRPCrypt *rpcrypt, uint64_t counter, const uint8_t *in, uint8_t *out,
                                       size_t size);
