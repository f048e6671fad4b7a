/* An in-memory ProtocolStateStorageProvider written against velkor.h alone:
 * records under (category, key id) in one process-wide table, the callback
 * table that serves them, and a switch that makes every call fail the way a
 * broken host does. Single-threaded. */
#ifndef VELKOR_DEMO_MEMORY_STATE_PROVIDER_H
#define VELKOR_DEMO_MEMORY_STATE_PROVIDER_H

#include <stddef.h>

#include "velkor/velkor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The table to register with
 * bind_velkor_bind_fn_init_callback_vtable_protocolstatestorageprovider. */
const ProtocolStateStorageProviderVTable* memory_state_provider_table(void);

/* Nonzero: every call fails with status 2 (not a declared StorageError). */
void memory_state_provider_set_broken(int broken);

/* Drops every record. */
void memory_state_provider_clear(void);

/* How many records are held. */
size_t memory_state_provider_count(void);

#ifdef __cplusplus
}
#endif

#endif
