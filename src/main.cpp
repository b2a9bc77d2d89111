#include <cstdio>

int main() {
  std::puts("sorvin-worker: start-up is not built yet");
  return 0;
}
