// Anchors libvelkor.so; the exported C interface is linked in from src/ffi.
namespace velkor {
extern const char kLibraryVersion[] = "0.1.0";
}  // namespace velkor
