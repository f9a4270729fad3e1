// Stands in for a newly installed agent: tells how it was started.
#include <cstdio>

int main(int argc, char** argv) {
  std::printf("new version running:");
  for (int i = 1; i < argc; ++i) std::printf(" %s", argv[i]);
  std::printf("\n");
  return 0;
}
