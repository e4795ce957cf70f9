#include <cstdio>

int main() {
  std::fputs("mirl-p2p-node: start-up is not complete in this build\n", stderr);
  return 2;
}
