/*
 * Gives the QUIC code one table of C function pointers, generated from a single list of names. The
 * list is a macro that takes another macro X and applies it to each name, so the struct below, the
 * address table of the linked build and the symbol lookups of the loaded build all grow from the
 * same entries and cannot drift apart. Control runs in a fixed order: load_quic_library() has to
 * report success first, and after that quic() hands out the same table on each call. The table is
 * read through a const reference, so callers share it without changing it.
 */
#pragma once
// Every function of the QUIC stack's libraries (ngtcp2, its GnuTLS crypto helpers and GnuTLS) that
// the QUIC code calls, called through one table: `quic().ngtcp2_conn_del(conn)`. The libraries'
// own macros (ngtcp2's versioned calls) apply to the members as they do to the functions. On Linux
// the libraries are loaded from the system's library folder the first time QUIC is tried
// (quic_library_loaded.cpp), so a run that never tries it, as over TLS, does not map them; on
// Windows they are linked in (quic_library_linked.cpp).
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "common/error.h"
#include "common/result.h"

// The functions by their symbols' names, which the table's members carry.
#define ZAV_QUIC_FUNCTIONS(X)                                                                                  \
  X(gnutls_alert_get_name)                                                                                      \
  X(gnutls_alpn_get_selected_protocol)                                                                          \
  X(gnutls_alpn_set_protocols)                                                                                  \
  X(gnutls_certificate_allocate_credentials)                                                                    \
  X(gnutls_certificate_free_credentials)                                                                        \
  X(gnutls_certificate_set_x509_key_file)                                                                       \
  X(gnutls_certificate_set_x509_trust_mem)                                                                      \
  X(gnutls_credentials_set)                                                                                     \
  X(gnutls_deinit)                                                                                              \
  X(gnutls_init)                                                                                                \
  X(gnutls_prf_rfc5705)                                                                                         \
  X(gnutls_priority_set_direct)                                                                                 \
  X(gnutls_rnd)                                                                                                 \
  X(gnutls_server_name_set)                                                                                     \
  X(gnutls_session_set_ptr)                                                                                     \
  X(gnutls_session_set_verify_cert)                                                                             \
  X(gnutls_strerror)                                                                                            \
  X(ngtcp2_accept)                                                                                              \
  X(ngtcp2_conn_client_new_versioned)                                                                           \
  X(ngtcp2_conn_del)                                                                                            \
  X(ngtcp2_conn_extend_max_offset)                                                                              \
  X(ngtcp2_conn_extend_max_stream_offset)                                                                       \
  X(ngtcp2_conn_extend_max_streams_bidi)                                                                        \
  X(ngtcp2_conn_get_connection_close_error)                                                                     \
  X(ngtcp2_conn_get_expiry)                                                                                     \
  X(ngtcp2_conn_get_path_max_tx_udp_payload_size)                                                               \
  X(ngtcp2_conn_get_remote_transport_params)                                                                    \
  X(ngtcp2_conn_get_tls_alert)                                                                                  \
  X(ngtcp2_conn_handle_expiry)                                                                                  \
  X(ngtcp2_conn_is_local_stream)                                                                                \
  X(ngtcp2_conn_is_server)                                                                                      \
  X(ngtcp2_conn_open_bidi_stream)                                                                               \
  X(ngtcp2_conn_read_pkt_versioned)                                                                             \
  X(ngtcp2_conn_server_new_versioned)                                                                           \
  X(ngtcp2_conn_set_tls_native_handle)                                                                          \
  X(ngtcp2_conn_shutdown_stream)                                                                                \
  X(ngtcp2_conn_update_pkt_tx_time)                                                                             \
  X(ngtcp2_conn_write_connection_close_versioned)                                                               \
  X(ngtcp2_conn_writev_datagram_versioned)                                                                      \
  X(ngtcp2_conn_writev_stream_versioned)                                                                        \
  X(ngtcp2_connection_close_error_set_application_error)                                                        \
  X(ngtcp2_connection_close_error_set_transport_error)                                                          \
  X(ngtcp2_connection_close_error_set_transport_error_liberr)                                                   \
  X(ngtcp2_connection_close_error_set_transport_error_tls_alert)                                                \
  X(ngtcp2_crypto_client_initial_cb)                                                                            \
  X(ngtcp2_crypto_decrypt_cb)                                                                                   \
  X(ngtcp2_crypto_delete_crypto_aead_ctx_cb)                                                                    \
  X(ngtcp2_crypto_delete_crypto_cipher_ctx_cb)                                                                  \
  X(ngtcp2_crypto_encrypt_cb)                                                                                   \
  X(ngtcp2_crypto_get_path_challenge_data_cb)                                                                   \
  X(ngtcp2_crypto_gnutls_configure_client_session)                                                              \
  X(ngtcp2_crypto_gnutls_configure_server_session)                                                              \
  X(ngtcp2_crypto_hp_mask_cb)                                                                                   \
  X(ngtcp2_crypto_recv_client_initial_cb)                                                                       \
  X(ngtcp2_crypto_recv_crypto_data_cb)                                                                          \
  X(ngtcp2_crypto_recv_retry_cb)                                                                                \
  X(ngtcp2_crypto_update_key_cb)                                                                                \
  X(ngtcp2_crypto_version_negotiation_cb)                                                                       \
  X(ngtcp2_is_bidi_stream)                                                                                      \
  X(ngtcp2_path_storage_zero)                                                                                   \
  X(ngtcp2_pkt_decode_version_cid)                                                                              \
  X(ngtcp2_settings_default_versioned)                                                                          \
  X(ngtcp2_strerror)                                                                                            \
  X(ngtcp2_transport_params_default_versioned)

namespace zav::transport {

// A plain aggregate with no constructor and no default values, and the two builds fill it in
// different ways. The linked build lists the addresses by position, which is right because members
// and addresses are expanded from the same list in the same order. The loaded build starts from
// value-initialised members, which are null pointers, and then assigns each one by name. A member
// written by hand ahead of the expansion would shift the positional list, so new functions belong
// in ZAV_QUIC_FUNCTIONS. In the loaded build a table with a gap is deleted, so quic() never
// returns one that is half filled.
struct QuicLibrary {
// Takes the member's type from the library's own header, so a changed signature shows up when
// compiling and not as a wrong call at run time. For example, gnutls_deinit becomes a member
// gnutls_deinit whose type is a pointer to a function taking a gnutls_session_t and returning
// nothing. The leading :: is needed because the member has the same name as the global function.
// The operand of decltype is not evaluated, so naming the function here creates no reference for
// the linker to resolve, and the loaded build can include this header without linking the
// libraries.
#define ZAV_QUIC_MEMBER(name) decltype(&::name) name;
  // One entry in the list is enough to add a function: it gets its member here, its address in the
  // linked build and its lookup in the loaded one. The entry must be the real symbol, not a
  // convenience macro. ngtcp2_settings_default(&s), for instance, is a macro that expands to
  // ngtcp2_settings_default_versioned with a version number added, so the list carries the longer
  // name, and the short spelling still works after quic() and a dot. Each entry is also a
  // requirement: if the loaded build misses even one symbol, loading fails as a whole, including
  // for callers that never use that function.
  ZAV_QUIC_FUNCTIONS(ZAV_QUIC_MEMBER)
#undef ZAV_QUIC_MEMBER
};

// Makes the table ready; the first call loads the libraries and every later one returns its
// outcome. Failure: "QUIC library unavailable" with the loader's text as its cause. Every way
// into QUIC (the credentials both roles build first) calls it.
Result<void, ErrorSource> load_quic_library();

// The table, once load_quic_library() has succeeded.
const QuicLibrary& quic();

}  // namespace zav::transport
