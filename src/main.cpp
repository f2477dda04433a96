#include <cstdio>

int main() {
  std::fputs("tolvin-pellarine: the application shell is not built yet; the program cannot run.\n", stderr);
  return 1;
}
