// Certificate chain repair: when a server presents its leaf without the intermediates, the
// missing issuers are fetched through the certificates' CA Issuers links (RFC 5280), checked to
// complete a path to a trusted root, and kept in a process-wide bundle that later connections
// add to their CA certificates (never as trust anchors).
#pragma once

#include <cstddef>
#include <cstdint>

#include "velnor/common.h"
#include "velnor/log.h"

struct x509_store_st;

// Called once by velnor_lib_init.
VelnorErrorCode velnor_aia_init();

struct VelnorAiaContext {
    bool (*cancel)(void *user);  // true when the work must stop
    void *user;
    uint64_t deadline_ms;  // monotonic; 0 = none
    void *curl;            // the connection being repaired (its CA settings name the trust store)
};

bool velnor_aia_should_stop(const VelnorAiaContext *context);
// The safety options of every download: time limit, no proxy, IPv4, http(s) only and the socket
// guard (public addresses only); the download itself runs through velnor_transfer_perform with
// velnor_aia_should_stop as its stop check. False when the context already says stop.
bool velnor_aia_configure_transfer(void *curl, VelnorAiaContext *context);
// The socket guard's address check (host order IPv4).
bool velnor_aia_address_allowed(uint32_t ipv4);

// The blob: PEM text, its length, a generation counter; any thread.
bool velnor_aia_blob_add_pem(const char *text, size_t length);
// A heap copy of file + newline + blob (or of the blob alone without a file); null when the blob
// is empty or on failure. The caller frees it.
char *velnor_aia_blob_with_ca(const char *file, size_t *out_length);
size_t velnor_aia_blob_len();
uint32_t velnor_aia_blob_generation();
// Tests: empties the blob.
void velnor_aia_blob_clear();

// The certificate a host serves (https://host/, no verification), as DER (heap, caller frees).
bool velnor_aia_peek_leaf(const char *host, uint8_t **out_der, size_t *out_size, VelnorLog *log,
                          VelnorAiaContext *context);
// Walks the issuer links from the leaf: success with a PEM bundle of the missing intermediates
// (null and 0 when the chain already verifies); VELNOR_ERR_INVALID_DATA when it cannot complete.
VelnorErrorCode velnor_aia_recover(const uint8_t *leaf, size_t size, char **out_pem, size_t *out_length,
                                   VelnorLog *log, VelnorAiaContext *context);
// The first CA Issuers URI of a certificate (heap), or null.
char *velnor_aia_issuer_url(const uint8_t *der, size_t size);
// A store loaded from the handle's CA file and path (or OpenSSL's default file).
x509_store_st *velnor_aia_trust_store(void *curl);
void velnor_aia_trust_store_free(x509_store_st *store);
bool velnor_aia_pem_to_der(const char *text, size_t length, uint8_t **out_der, size_t *out_size);
// "subject (issued by issuer)", heap.
char *velnor_aia_cert_describe(const uint8_t *der, size_t size);
