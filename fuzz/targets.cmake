# One line per target: the target's source is targets/<name>.cpp, its seeds
# corpus/<name>/, its fixed crashes reproducers/<name>/.
velkor_fuzz_target(codecs DEPS velkor_platform_codec)
velkor_fuzz_target(json_reader DEPS velkor_platform_json)
velkor_fuzz_target(wire_message DEPS velkor_core)
velkor_fuzz_target(columnar DEPS velkor_docengine_columnar velkor_docengine_version)
velkor_fuzz_target(sstable_import DEPS velkor_docengine_kv_store)
velkor_fuzz_target(records DEPS
  velkor_file_transfer velkor_reliability_custody velkor_protocol_decryption_queue velkor_mls)
velkor_fuzz_target(sealed_envelope DEPS velkor_sealed)
velkor_fuzz_target(control_payloads DEPS velkor_engine)
velkor_fuzz_target(nip44 DEPS velkor_transport_nostr)
velkor_fuzz_target(nostr_event DEPS velkor_transport_nostr velkor_platform_text)
velkor_fuzz_target(nostr_link DEPS velkor_transport velkor_transport_nostr velkor_core)
velkor_fuzz_target(ble_reassembly DEPS velkor_transport_ble)
velkor_fuzz_target(change_block DEPS velkor_docengine_encoding)
velkor_fuzz_target(mls_structures DEPS velkor_platform_mls)
velkor_fuzz_target(mls_group DEPS velkor_platform_mls)
target_include_directories(fuzz_mls_group PRIVATE ${PROJECT_SOURCE_DIR}/tests)  # the MLS tests' storage
velkor_fuzz_target(version_vector DEPS velkor_docengine_version)
velkor_fuzz_target(change_store DEPS velkor_docengine_change_store)
velkor_fuzz_target(richtext_state DEPS velkor_docengine_container_richtext)
velkor_fuzz_target(list_states DEPS velkor_docengine_state velkor_docengine_container_list_state)
velkor_fuzz_target(tree_state DEPS velkor_docengine_container_tree)
velkor_fuzz_target(rich_payload DEPS velkor_protocol)
velkor_fuzz_target(group_payloads DEPS velkor_group_mesh)
velkor_fuzz_target(doc_import DEPS velkor_docengine_doc)
target_include_directories(fuzz_doc_import PRIVATE ${PROJECT_SOURCE_DIR}/tests)  # the document tests' value comparison
velkor_fuzz_target(media_chunk DEPS velkor_file_transfer)
velkor_fuzz_target(snapshot_import DEPS velkor_docengine_doc)
target_include_directories(fuzz_snapshot_import PRIVATE ${PROJECT_SOURCE_DIR}/tests)  # the document tests' value comparison
velkor_fuzz_target(sync_frames DEPS velkor_data_sync velkor_datastore velkor_protocol velkor_protocol_storage
  velkor_docengine_doc velkor_platform_json velkor_platform_log)
target_include_directories(fuzz_sync_frames PRIVATE ${PROJECT_SOURCE_DIR}/tests)  # the sync tests' replicas
