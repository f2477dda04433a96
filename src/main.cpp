#include "app/lib.h"

int main() {
  tolvin::run();
}
