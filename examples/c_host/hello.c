/* The smallest C host: checks that the library speaks the calling
 * conventions this header describes, then derives the address of an
 * Ed25519 public key and prints it. Build it against an installed library
 * with pkg-config, recording the library's directory as the run path (or
 * the program starts only with LD_LIBRARY_PATH naming it):
 *   cc hello.c $(pkg-config --cflags --libs velkor) \
 *     -Wl,-rpath,$(pkg-config --variable=libdir velkor) -o hello
 * or with CMake (see CMakeLists.txt next to this file). */
#include <stdio.h>
#include <string.h>

#include <velkor/velkor.h>

/* The calling conventions velkor.h documents. */
#define EXPECTED_CONTRACT_VERSION 30u

/* The RFC 8032 test key 1 and the address it derives to. */
static const char kExpectedAddress[] = "vel1qysluvwl5922yctzd0u9gpr06gn3k7ldfvs0xn4g";
static const uint8_t kPublicKey[32] = {
    0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe, 0xd3, 0xc9, 0x64, 0x07, 0x3a,
    0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6, 0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a,
};

int main(void) {
  const uint32_t contract = ffi_velkor_bind_bind_contract_version();
  if (contract != EXPECTED_CONTRACT_VERSION) {
    fprintf(stderr, "library speaks contract %u, this host expects %u\n", contract, EXPECTED_CONTRACT_VERSION);
    return 1;
  }

  /* A byte-string argument is its i32 count (big-endian), then the bytes. */
  uint8_t lowered[4 + sizeof kPublicKey] = {0, 0, 0, (uint8_t)sizeof kPublicKey};
  memcpy(lowered + 4, kPublicKey, sizeof kPublicKey);
  CallStatus status = {0};
  ForeignBytes key = {(int32_t)sizeof lowered, lowered};
  ByteBuffer argument = ffi_velkor_bind_buffer_from_bytes(key, &status);
  if (status.code != VELKOR_CALL_SUCCESS) return 1;

  /* The argument buffer now belongs to the library; the result is ours. */
  ByteBuffer address = bind_velkor_bind_fn_func_derive_address(argument, &status);
  if (status.code != VELKOR_CALL_SUCCESS) {
    /* A panic's message is raw UTF-8; an error's is a lowered VelkorError. */
    fprintf(stderr, "derive_address failed (status %d): %.*s\n", status.code, (int)status.error_buf.len,
            status.error_buf.len > 0 ? (const char*)status.error_buf.data : "");
    ffi_velkor_bind_buffer_free(status.error_buf, &(CallStatus){0});
    return 1;
  }
  printf("address %.*s\n", (int)address.len, (const char*)address.data);
  const int expected =
      address.len == strlen(kExpectedAddress) && memcmp(address.data, kExpectedAddress, address.len) == 0;
  ffi_velkor_bind_buffer_free(address, &status);
  return expected ? 0 : 1;
}
