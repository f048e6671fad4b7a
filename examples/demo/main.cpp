// Example host for libvelkor.so.
#include <cstdio>

int main() {
  std::puts("velkor demo: library loaded");
  return 0;
}
