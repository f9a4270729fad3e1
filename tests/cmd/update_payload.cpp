// Stands in for a newly installed agent: answers `version` as release v9.9.9
// and otherwise tells how it was started.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("Wexlam Dev Agent v9.9.9\n");
    return 0;
  }
  std::printf("new version running:");
  for (int i = 1; i < argc; ++i) std::printf(" %s", argv[i]);
  std::printf("\n");
  return 0;
}
