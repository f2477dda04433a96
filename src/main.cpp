#include <malloc.h>

#include "app/lib.h"

int main() {
  // One heap for all threads, set before the first one starts. glibc would give each thread an
  // arena of its own, and the short-lived tasks (a ping after each sign-in) left freed pages
  // behind in them, so resident memory crept up with every one.
  mallopt(M_ARENA_MAX, 1);
  tolvin::run();
}
