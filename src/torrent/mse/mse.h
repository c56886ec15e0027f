// Message stream encryption handshake for peer connections: Diffie-Hellman key agreement,
// proof of the wanted torrent, and the choice between plaintext and RC4 for the stream.
// A byte-driven state machine without socket or clock: the caller feeds what it receives,
// sends what is queued, and when it finishes takes the method, the RC4 states and (as the
// accepting side) the initial payload.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "torrent/mse/rc4.h"

struct qm_mse_ctx;

// crypto_provide / crypto_select bits.
inline constexpr uint32_t QM_MSE_PLAINTEXT = 1;
inline constexpr uint32_t QM_MSE_RC4 = 2;

// qm_mse_input results.
inline constexpr int QM_MSE_MORE = 0;
inline constexpr int QM_MSE_FINISHED = 1;
inline constexpr int QM_MSE_FAILED = 2;

inline constexpr size_t QM_MSE_MAX_PAYLOAD = 4096;

// Connecting side. `skey` is the 20-byte info hash; `payload` (up to 4096 bytes) travels
// encrypted inside the handshake. Output already holds Ya and PadA. NULL on bad arguments,
// key generation failure or lack of memory.
qm_mse_ctx* qm_mse_initiator(const unsigned char* skey, uint32_t crypto_provide,
                             const unsigned char* payload, size_t payload_len);
// Accepting side: `hashes` holds `count` 20-byte info hashes the initiator may prove.
qm_mse_ctx* qm_mse_responder(const unsigned char* hashes, size_t count, uint32_t accept);

// Feeds received bytes: QM_MSE_MORE, QM_MSE_FINISHED or QM_MSE_FAILED. Bytes after the end
// of the handshake are not consumed; `consumed` (may be NULL) tells how many were.
int qm_mse_input(qm_mse_ctx* ctx, const unsigned char* bytes, size_t len, size_t* consumed);
// Queued output bytes and where they are; qm_mse_output_done marks `count` of them sent.
size_t qm_mse_output(qm_mse_ctx* ctx, const unsigned char** out);
void qm_mse_output_done(qm_mse_ctx* ctx, size_t count);

// QM_MSE_PLAINTEXT or QM_MSE_RC4 once finished, else 0.
uint32_t qm_mse_selected(const qm_mse_ctx* ctx);
// Copies the send and receive keystreams (either pointer may be NULL); they continue from
// where the handshake left them.
void qm_mse_ciphers(const qm_mse_ctx* ctx, qm_rc4_state* send, qm_rc4_state* recv);
// Finished responder: the initial payload and its length. Otherwise 0 and NULL.
size_t qm_mse_initial_payload(const qm_mse_ctx* ctx, const unsigned char** out);
// Index of the info hash the initiator proved (initiator: 0); all ones while unknown.
uint32_t qm_mse_skey_index(const qm_mse_ctx* ctx);
// Wipes and frees; NULL is allowed.
void qm_mse_free(qm_mse_ctx* ctx);

// Random source for keys and padding: fills `buf`, returns 1 on success. Tests install a
// deterministic or failing source; NULL restores the cryptographic generator. Returns the
// previous source (NULL for the default).
using qm_mse_random_fn = int (*)(unsigned char* buf, size_t len);
qm_mse_random_fn qm_mse_set_random(qm_mse_random_fn fn);
