/* An in-memory storage provider written against velkor.h alone: records
 * under (handle, category, key id) in one process-wide table, so every
 * handle names a store of its own that outlives the engines using it; the
 * callback table that serves them (for a ProtocolStateStorageProvider or an
 * MlsStorageProvider alike), and a switch that makes every call fail the
 * way a broken host does. Single-threaded. */
#ifndef VELKOR_DEMO_MEMORY_STATE_PROVIDER_H
#define VELKOR_DEMO_MEMORY_STATE_PROVIDER_H

#include <stddef.h>
#include <stdint.h>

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

/* How many records are held, in all stores. */
size_t memory_state_provider_count(void);

/* How many provider calls the engine has made so far. */
size_t memory_state_provider_calls(void);

/* Calls `visit` for each record of the store behind `store`. */
typedef void (*MemoryRecordVisitor)(void* context, const uint8_t* category, size_t category_len,
                                    const uint8_t* value, size_t value_len);
void memory_state_provider_visit(uint64_t store, MemoryRecordVisitor visit, void* context);

#ifdef __cplusplus
}
#endif

#endif
